#include "run_state.h"

RunState::RunState(const SimConfig& config, uint64_t exit_after, uint64_t seed)
    : rules_(seed), exit_after_(exit_after) {
    for (size_t i = 0; i < config.faults.size(); ++i) {
        // The option faults are the tail of the list: with 5 faults of which 2 are options,
        // indexes 0 to 2 count as config and 3 and 4 as option.
        rules_.add(config.faults[i], i + config.option_faults < config.faults.size()
                                         ? RuleSource::config
                                         : RuleSource::option);
    }
}

bool RunState::stop() {
    return !stopping_.exchange(true);
}

std::shared_ptr<ConnectionCounts> RunState::opened(uint64_t connection, const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_.opened(connection, peer);
}

void RunState::closed(uint64_t connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_.closed(connection);
}

bool RunState::admit(const Header& request, uint64_t connection, uint64_t nth,
                     ConnectionCounts& counts, std::vector<FaultRule>& hits, bool& keep_answer) {
    // Once as many requests as --exit-after allows are in, no more are answered.
    if (stopping_.load(std::memory_order_acquire) ||
        (exit_after_ > 0 && admitted_.fetch_add(1) >= exit_after_))
        return false;
    hits.clear();
    keep_answer = false;
    if (rules_.anyRule()) {
        std::lock_guard<std::mutex> lock(mutex_);
        hits = rules_.match(request, connection, nth);
        keep_answer = rules_.keepsPrevious();
    }
    counts.request(hits.size());
    return true;
}

bool RunState::exchangeDone() {
    return exit_after_ > 0 && exchanges_.fetch_add(1) + 1 == exit_after_;
}

void RunState::missed(const std::string& what, ConnectionCounts& counts) {
    counts.miss();
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_miss_.empty())
        first_miss_ = what;
}

uint64_t RunState::misses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_.all().misses;
}

std::string RunState::totals(bool with_misses) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Tally all = counters_.all();
    return std::to_string(all.exchanges) + " request(s), " + std::to_string(all.answered) +
           " answer(s), " + std::to_string(all.applied) + " fault(s) applied" +
           (with_misses ? ", " + std::to_string(all.misses) + " request(s) matching no recorded one"
                        : "");
}
