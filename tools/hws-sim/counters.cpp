#include "counters.h"

namespace {

nlohmann::ordered_json tallyJson(const Tally& tally) {
    return {{"requests", tally.requests},
            {"answers", tally.answers},
            {"faults", tally.faults},
            {"misses", tally.misses}};
}

}  // namespace

Tally& Tally::operator+=(const Tally& other) {
    requests += other.requests;
    answers += other.answers;
    faults += other.faults;
    misses += other.misses;
    exchanges += other.exchanges;
    answered += other.answered;
    applied += other.applied;
    return *this;
}

Tally ConnectionCounts::tally() const {
    Tally tally;
    tally.requests = get(requests_);
    tally.answers = get(answers_);
    tally.faults = get(faults_);
    tally.misses = get(misses_);
    tally.exchanges = get(exchanges_);
    tally.answered = get(answered_);
    tally.applied = get(applied_);
    return tally;
}

std::shared_ptr<ConnectionCounts> Counters::opened(uint64_t connection, const std::string& peer) {
    ++connections_;
    ++open_;
    auto counts = std::make_shared<ConnectionCounts>();
    shown_[connection] = {peer, counts, true};
    return counts;
}

void Counters::closed(uint64_t connection) {
    const auto found = shown_.find(connection);
    if (found == shown_.end() || !found->second.open)
        return;
    found->second.open = false;
    --open_;
    closed_all_ += found->second.counts->tally();
    closed_.push_back(connection);
    if (closed_.size() > KEPT_CLOSED) {
        shown_.erase(closed_.front());
        closed_.pop_front();
    }
}

Tally Counters::all() const {
    Tally all = closed_all_;
    for (const auto& entry : shown_) {
        if (entry.second.open)
            all += entry.second.counts->tally();
    }
    return all;
}

nlohmann::ordered_json Counters::json() const {
    nlohmann::ordered_json result = tallyJson(all());
    result["connections"] = connections_;
    result["open"] = open_;
    nlohmann::ordered_json each = nlohmann::ordered_json::array();
    for (const auto& [number, connection] : shown_) {
        nlohmann::ordered_json entry{{"connection", number}, {"peer", connection.peer}};
        entry.update(tallyJson(connection.counts->tally()));
        entry["open"] = connection.open;
        each.push_back(std::move(entry));
    }
    result["per_connection"] = std::move(each);
    return result;
}
