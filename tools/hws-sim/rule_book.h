// The fault rules in force: those of the start-up, and those a test adds and clears while the
// simulator runs. Which requests a rule with a probability hits, and the jitter of its delay,
// are drawn from the seed, the connection's number, the request's number and the rule's id,
// so that a run with the same seed and the same traffic misbehaves the same way.
#ifndef HWS_SIM_RULE_BOOK_H
#define HWS_SIM_RULE_BOOK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "faults.h"

// Where a rule came from: the configuration file, a --fault option, or the control socket.
enum class RuleSource { config, option, control };

// The name of `source` as the control socket lists it: "--config", "--fault" or "control".
const char* sourceName(RuleSource source);

struct BookRule {
    uint64_t id;  // counted from 1 in the order the rules were added
    FaultRule rule;
    RuleSource source;
    uint64_t applied = 0;  // requests the rule has hit
};

class RuleBook {
  public:
    explicit RuleBook(uint64_t seed) : seed_(seed) {}

    // Adds `rule` after the others; returns its id.
    uint64_t add(FaultRule rule, RuleSource source);
    // Removes the rule with `id` and returns it; none when there is no such rule.
    std::optional<BookRule> remove(uint64_t id);
    // Removes every rule; returns how many there were.
    size_t clear();
    const std::vector<BookRule>& rules() const { return rules_; }
    uint64_t seed() const { return seed_; }
    // Whether a rule in force reads a connection's previous answer, so that connections keep
    // their last one.
    bool keepsPrevious() const { return keeps_previous_.load(std::memory_order_acquire); }
    // Whether any rule is in force. Both this and keepsPrevious() may be asked without the
    // lock that guards the rest, so that a request no rule can hit takes no lock.
    bool anyRule() const { return any_.load(std::memory_order_acquire); }

    // The rules that hit the `nth` request of `connection`, in order, each with its shift
    // drawn; counts them as applied.
    std::vector<FaultRule> match(const Header& request, uint64_t connection, uint64_t nth);

  private:
    // After every change: what anyRule() and keepsPrevious() say.
    void changed();

    uint64_t seed_;
    uint64_t next_id_ = 1;
    std::vector<BookRule> rules_;
    std::atomic<bool> any_{false};
    std::atomic<bool> keeps_previous_{false};
};

#endif  // HWS_SIM_RULE_BOOK_H
