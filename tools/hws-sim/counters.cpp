/*
 * Keeps running totals beside a tally for each connection shown. Counts go to both, while closed
 * connections stay listed until newer closures push them out. Nothing locks here, so callers must
 * share a lock.
 */
#include "counters.h"

namespace {

nlohmann::ordered_json tallyJson(const Tally& tally) {
    return {{"requests", tally.requests},
            {"answers", tally.answers},
            {"faults", tally.faults},
            {"misses", tally.misses}};
}

}  // namespace

void Counters::opened(uint64_t connection, const std::string& peer) {
    ++connections_;
    ++open_;
    shown_[connection] = {peer, {}, true};
}

void Counters::closed(uint64_t connection) {
    const auto found = shown_.find(connection);
    // An unknown number or a second close is ignored, so open_ falls once per connection.
    if (found == shown_.end() || !found->second.open)
        return;
    found->second.open = false;
    --open_;
    closed_.push_back(connection);
    // The 17th closed connection drops the one closed first.
    if (closed_.size() > KEPT_CLOSED) {
        shown_.erase(closed_.front());
        closed_.pop_front();
    }
}

void Counters::add(uint64_t connection, uint64_t Tally::*counter, uint64_t count) {
    // The total grows even for a connection no longer shown, so it can exceed the sum of the
    // entries.
    all_.*counter += count;
    const auto found = shown_.find(connection);
    if (found != shown_.end())
        found->second.tally.*counter += count;
}

nlohmann::ordered_json Counters::json() const {
    nlohmann::ordered_json result = tallyJson(all_);
    result["connections"] = connections_;
    result["open"] = open_;
    nlohmann::ordered_json each = nlohmann::ordered_json::array();
    for (const auto& [number, connection] : shown_) {
        nlohmann::ordered_json entry{{"connection", number}, {"peer", connection.peer}};
        entry.update(tallyJson(connection.tally));
        entry["open"] = connection.open;
        each.push_back(std::move(entry));
    }
    result["per_connection"] = std::move(each);
    return result;
}
