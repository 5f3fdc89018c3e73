// What the sessions of a run share: the fault rules in force and the counters, which the
// control socket reads and changes too, the run's totals for its last line, and the
// --exit-after count that ends it. The rules and the counters' list of connections are under
// one lock; a request that no rule can hit, and the end of an exchange, take none.
#ifndef HWS_SIM_RUN_STATE_H
#define HWS_SIM_RUN_STATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
    // A new connection: the counts its session keeps.
    std::shared_ptr<ConnectionCounts> opened(uint64_t connection, const std::string& peer);
    void closed(uint64_t connection);

    // A request's header has come: counts the `nth` request of `connection` in `counts`,
    // puts the rules that hit it in `hits` and says in `keep_answer` whether its answer is to
    // be kept for a rule that reads a connection's previous one. False when the run is
    // stopping (no more answers go out).
    bool admit(const Header& request, uint64_t connection, uint64_t nth, ConnectionCounts& counts,
               std::vector<FaultRule>& hits, bool& keep_answer);
    // One exchange is over; whether it is the last that --exit-after allows, so that the run
    // ends.
    bool exchangeDone();
    // With --replay: a request of `connection`, described by `what`, matched no recorded one.
    void missed(const std::string& what, ConnectionCounts& counts);

    uint64_t exitAfter() const { return exit_after_; }
    // Once the sessions are done: the requests that matched no recorded one, the first of
    // them, and "N request(s), N answer(s), N fault(s) applied", the misses after them when
    // `with_misses`.
    uint64_t misses() const;
    const std::string& firstMiss() const { return first_miss_; }
    std::string totals(bool with_misses) const;

  private:
    mutable std::mutex mutex_;
    RuleBook rules_;
    Counters counters_;
    const uint64_t exit_after_;
    std::atomic<bool> stopping_{false};
    // Counted only with --exit-after.
    std::atomic<uint64_t> admitted_{0};
    std::atomic<uint64_t> exchanges_{0};
    std::string first_miss_;
};

#endif  // HWS_SIM_RUN_STATE_H
