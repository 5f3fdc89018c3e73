// What the sessions of a run share, under one lock: the fault rules in force and the counters,
// which the control socket reads and changes too, the run's totals for its last line, and the
// --exit-after count that ends it.
#ifndef HWS_SIM_RUN_STATE_H
#define HWS_SIM_RUN_STATE_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "counters.h"
#include "rule_book.h"

class RunState {
  public:
    // The rules of `config` in force; `exit_after` 0 means no limit; `seed` decides the
    // rules' draws.
    RunState(const SimConfig& config, uint64_t exit_after, uint64_t seed);

    // For the control socket: the rules and the counters, both under lock().
    RuleBook& rules() { return rules_; }
    Counters& counters() { return counters_; }
    std::mutex& lock() { return mutex_; }

    // No more requests are admitted; false when the run was stopping already.
    bool stop();
    void opened(uint64_t connection, const std::string& peer);
    void closed(uint64_t connection);
    // A request's header has come: counts it and returns the rules that hit it, or nothing
    // when the run is stopping (no more answers go out).
    std::optional<std::vector<FaultRule>> admit(const Header& request, uint64_t connection,
                                                uint64_t nth);
    // `count` answers of `connection` went out whole.
    void answered(uint64_t connection, uint64_t count);

    struct ExchangeEnd {
        bool keep_answer;  // sessions keep their last answer, for a rule that reads it
        bool last;         // the last exchange --exit-after allows: the run ends
    };
    // One exchange of `connection` is over: `count` answers went out whole, whether the
    // answer did, and how many fault rules applied.
    ExchangeEnd exchangeDone(uint64_t connection, uint64_t count, bool answered, size_t faults);
    // With --replay: a request of `connection`, described by `what`, matched no recorded one.
    void missed(uint64_t connection, const std::string& what);

    uint64_t exitAfter() const { return exit_after_; }
    // Once the sessions are done: the requests that matched no recorded one, the first of
    // them, and "N request(s), N answer(s), N fault(s) applied", the misses after them when
    // `with_misses`.
    uint64_t misses() const { return misses_; }
    const std::string& firstMiss() const { return first_miss_; }
    std::string totals(bool with_misses) const;

  private:
    std::mutex mutex_;
    RuleBook rules_;
    Counters counters_;
    const uint64_t exit_after_;
    bool stopping_ = false;
    uint64_t admitted_ = 0;
    uint64_t exchanges_ = 0;
    uint64_t answers_ = 0;
    uint64_t faults_applied_ = 0;
    uint64_t misses_ = 0;
    std::string first_miss_;
};

#endif  // HWS_SIM_RUN_STATE_H
