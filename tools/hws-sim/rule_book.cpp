#include "rule_book.h"

namespace {

uint64_t mix(uint64_t value) {
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// A number in [0, 1) that depends on nothing but its arguments.
double draw(uint64_t seed, uint64_t connection, uint64_t nth, uint64_t id, uint64_t what) {
    // Mixing after each argument makes its position count, so connection 1, request 2 draws
    // differently from connection 2, request 1. The top 53 bits fit a double exactly, which keeps
    // the result below 1.
    const uint64_t bits = mix(mix(mix(mix(mix(seed) ^ connection) ^ nth) ^ id) ^ what);
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

}  // namespace

const char* sourceName(RuleSource source) {
    switch (source) {
        case RuleSource::config:
            return "--config";
        case RuleSource::option:
            return "--fault";
        case RuleSource::control:
            break;
    }
    return "control";
}

uint64_t RuleBook::add(FaultRule rule, RuleSource source) {
    rules_.push_back({next_id_, std::move(rule), source});
    changed();
    return next_id_++;
}

std::optional<BookRule> RuleBook::remove(uint64_t id) {
    for (size_t i = 0; i < rules_.size(); ++i) {
        if (rules_[i].id != id)
            continue;
        BookRule removed = std::move(rules_[i]);
        rules_.erase(rules_.begin() + static_cast<long>(i));
        changed();
        return removed;
    }
    return std::nullopt;
}

size_t RuleBook::clear() {
    const size_t count = rules_.size();
    rules_.clear();
    changed();
    return count;
}

void RuleBook::changed() {
    bool reads_previous = false;
    for (const BookRule& entry : rules_)
        reads_previous = reads_previous || entry.rule.effect.reads_previous;
    keeps_previous_.store(reads_previous, std::memory_order_release);
    any_.store(!rules_.empty(), std::memory_order_release);
}

std::vector<FaultRule> RuleBook::match(const Header& request, uint64_t connection, uint64_t nth) {
    std::vector<FaultRule> hits;
    for (BookRule& entry : rules_) {
        if (!entry.rule.matches(request, nth))
            continue;
        // With p at 1 or more no draw is made; with p at 0 the rule never hits, as a draw is at
        // least 0. The last argument, 0 here and 1 below, separates this draw from the shift's.
        if (entry.rule.p < 1 && draw(seed_, connection, nth, entry.id, 0) >= entry.rule.p)
            continue;
        ++entry.applied;
        hits.push_back(entry.rule);
        // Maps [0, 1) to [-1, 1): a draw of 0.75 becomes a shift of 0.5.
        hits.back().shift = 2 * draw(seed_, connection, nth, entry.id, 1) - 1;
    }
    return hits;
}
