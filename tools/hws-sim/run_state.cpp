/*
 * Serializes what sessions on several threads report about their requests and answers. A request
 * passes through admit() when its header arrives and through exchangeDone() when its exchange is
 * over, and the two keep separate counts. The first bounds how many requests get in, the second
 * tells when the last of them has finished.
 */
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return false;
    stopping_ = true;
    return true;
}

void RunState::opened(uint64_t connection, const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_.opened(connection, peer);
}

void RunState::closed(uint64_t connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_.closed(connection);
}

std::optional<std::vector<FaultRule>> RunState::admit(const Header& request, uint64_t connection,
                                                      uint64_t nth) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once as many requests as --exit-after allows are in, no more are answered.
    if (stopping_ || (exit_after_ > 0 && admitted_ >= exit_after_))
        return std::nullopt;
    ++admitted_;
    // Matching also updates the rules' applied counts, so it comes after the refusal above: a
    // refused request leaves no trace in rules or counters.
    std::vector<FaultRule> hits = rules_.match(request, connection, nth);
    counters_.request(connection);
    counters_.faults(connection, hits.size());
    return hits;
}

void RunState::answered(uint64_t connection, uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_.answers(connection, count);
}

RunState::ExchangeEnd RunState::exchangeDone(uint64_t connection, uint64_t count, bool answered,
                                             size_t faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_.answers(connection, count);
    answers_ += answered;
    faults_applied_ += faults;
    // True for one exchange at most. With exit_after_ 0 it is never true, because the count is at
    // least 1 once incremented.
    const bool last = ++exchanges_ == exit_after_;
    return {rules_.keepsPrevious(), last};
}

void RunState::missed(uint64_t connection, const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first miss keeps its text; later ones are just counted.
    if (misses_++ == 0)
        first_miss_ = what;
    counters_.miss(connection);
}

std::string RunState::totals(bool with_misses) const {
    return std::to_string(exchanges_) + " request(s), " + std::to_string(answers_) +
           " answer(s), " + std::to_string(faults_applied_) + " fault(s) applied" +
           (with_misses ? ", " + std::to_string(misses_) + " request(s) matching no recorded one"
                        : "");
}
