/*
 * Serves recorded answers and reports how live traffic departs from them. Requests are grouped
 * under a key of the fields that count for a match; find looks a request up by that key, and
 * nearMiss goes through the whole recording to explain a miss. The free functions turn a recorded
 * or missing answer into one to send, work out its delay, and describe exchanges and differences
 * as text. Recorded messages are decoded without a length check in most places, so they must hold
 * at least a whole header.
 */
#include "replay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "responder.h"

namespace {

// The request's fields that a match compares, in one key.
Bytes keyOf(const Header& request, const unsigned char* payload) {
    // Seven fixed bytes, then the payload: major, minor, four for the virtual port, filled in on
    // the next line, and the cage. As the front part has a fixed size, different requests cannot
    // run together into the same key.
    Bytes key{request.major, request.minor, 0, 0, 0, 0, request.cage};
    putLe32(key.data() + 2, request.vport);
    key.insert(key.end(), payload, payload + request.length);
    return key;
}

struct Compared {
    const char* name;
    uint64_t recorded;
    uint64_t now;
};

// "payload: recorded 4 bytes, now 8, first different byte 2", or empty when they agree.
std::string payloadDifference(const unsigned char* recorded, size_t recorded_size,
                              const unsigned char* now, size_t now_size) {
    // Counted from 0. When one payload is the beginning of the other, this stops at the shorter
    // one's size: 4 bytes against 8 that start alike give "first different byte 4".
    size_t first = 0;
    while (first < recorded_size && first < now_size && recorded[first] == now[first]) ++first;
    if (first == recorded_size && first == now_size)
        return "";
    return "payload: recorded " + std::to_string(recorded_size) + " bytes, now " +
           std::to_string(now_size) + ", first different byte " + std::to_string(first);
}

std::vector<std::string> differences(const std::vector<Compared>& fields) {
    std::vector<std::string> found;
    for (const Compared& field : fields) {
        if (field.recorded != field.now) {
            found.push_back(std::string(field.name) + ": recorded " + hexNumber(field.recorded) +
                            ", now " + hexNumber(field.now));
        }
    }
    return found;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

}  // namespace

// Groups hold indexes into exchanges_, added in ascending order, which is what lets find answer
// repeats in recorded order.
Replay::Replay(std::vector<Exchange> exchanges) : exchanges_(std::move(exchanges)) {
    for (size_t i = 0; i < exchanges_.size(); ++i) {
        const Bytes& request = exchanges_[i].request;
        groups_[keyOf(decodeHeader(request.data()), request.data() + HS_HEADER_SIZE)]
            .exchanges.push_back(i);
    }
}

// Not const, since it moves the group's position on. With the same request recorded at indexes 2,
// 5 and 9, successive calls give 2, 5, 9, 9. A group is created only together with its first
// index, so it is never empty here. The pointer leads into exchanges_ and lasts as long as the
// Replay is left in place.
const Exchange* Replay::find(const Header& request, const unsigned char* payload) {
    const auto found = groups_.find(keyOf(request, payload));
    if (found == groups_.end())
        return nullptr;
    Group& group = found->second;
    const size_t index = group.exchanges[group.next];
    if (group.next + 1 < group.exchanges.size())
        ++group.next;
    return &exchanges_[index];
}

// Closeness is the number of differing fields, the payload counting as one however many of its
// bytes differ. A request that differs in vport alone (1) beats one that differs in major and
// payload (2). It leaves the groups' positions untouched.
std::string Replay::nearMiss(const Header& request, const unsigned char* payload) const {
    const Exchange* closest = nullptr;
    std::vector<std::string> closest_differences;
    for (const Exchange& exchange : exchanges_) {
        const Header recorded = decodeHeader(exchange.request.data());
        auto found = differences({{"major", recorded.major, request.major},
                                  {"minor", recorded.minor, request.minor},
                                  {"vport", recorded.vport, request.vport},
                                  {"cage", recorded.cage, request.cage}});
        const std::string payload_difference = payloadDifference(
            exchange.request.data() + HS_HEADER_SIZE, recorded.length, payload, request.length);
        if (!payload_difference.empty())
            found.push_back(payload_difference);
        // Strictly fewer, so that the earliest recorded of equally close requests is kept.
        if (!closest || found.size() < closest_differences.size()) {
            closest = &exchange;
            closest_differences = found;
        }
    }
    if (!closest)
        return "nothing recorded";
    return "closest recorded request " + closest->where + ": " + joined(closest_differences);
}

Answer wireAnswer(const Bytes& wire, const Header& request) {
    Answer answer;
    answer.header = decodeHeader(wire.data());
    answer.body = wire.data() + HS_HEADER_SIZE;
    // The size is unsigned: a `wire` shorter than a header would wrap to a huge body size.
    answer.body_size = wire.size() - HS_HEADER_SIZE;
    // As the responder's: the request's minor + 2, for faults that make a failure of it.
    answer.failure_minor = static_cast<unsigned char>(request.minor + 2);
    return answer;
}

Answer replayed(const Exchange& exchange, const Header& request) {
    Answer answer = wireAnswer(exchange.answer, request);
    // The match ignores the correlator, so the recorded one belongs to another request. Only the
    // answer's copy of the header changes, not the recording.
    std::memcpy(answer.header.corr, request.corr, HS_CORRELATOR_SIZE);
    return answer;
}

// For a request with minor 17 this is an answer with minor 19, whose payload is the four-byte
// return code.
Answer unrecorded(const Header& request) {
    const auto failure_minor = static_cast<unsigned char>(request.minor + 2);
    Answer answer = replyTo(request, failure_minor, failure_minor);
    makeFailure(answer, HS_INVALID_MINOR_OPCODE);
    return answer;
}

// Times are in seconds: 10.0 to 10.25 gives 250, and a gap of 90 seconds is held to 60000. The cap
// is applied before the cast, which keeps the value within an unsigned int.
unsigned int recordedDelayMs(const Exchange& exchange) {
    if (exchange.request_at <= 0 || exchange.answer_at <= exchange.request_at)
        return 0;
    return static_cast<unsigned int>(
        std::min(60000.0, (exchange.answer_at - exchange.request_at) * 1000));
}

std::vector<std::string> answerDifferences(const Bytes& recorded, const Bytes& now) {
    // Decoding and the size subtractions below need a whole header on both sides.
    if (recorded.size() < HS_HEADER_SIZE || now.size() < HS_HEADER_SIZE)
        return {"answer: recorded " + std::to_string(recorded.size()) + " bytes, now " +
                std::to_string(now.size())};
    const Header a = decodeHeader(recorded.data());
    const Header b = decodeHeader(now.data());
    // Unlike nearMiss this compares the length field as well, so a payload of another size usually
    // shows up twice, as "length" and as "payload".
    auto found = differences({{"mark", a.bop, b.bop},
                              {"major", a.major, b.major},
                              {"minor", a.minor, b.minor},
                              {"length", a.length, b.length},
                              {"vport", a.vport, b.vport},
                              {"cage", a.cage, b.cage},
                              {"trailer", a.trailer, b.trailer}});
    const std::string payload =
        payloadDifference(recorded.data() + HS_HEADER_SIZE, recorded.size() - HS_HEADER_SIZE,
                          now.data() + HS_HEADER_SIZE, now.size() - HS_HEADER_SIZE);
    if (!payload.empty())
        found.push_back(payload);
    return found;
}

std::string dumpLine(const Exchange& exchange) {
    const Header request = decodeHeader(exchange.request.data());
    const Header answer = decodeHeader(exchange.answer.data());
    std::string line = exchange.where + ": major=" + hexNumber(request.major) +
                       " minor=" + hexNumber(request.minor) + " vport=" + hexNumber(request.vport) +
                       " cage=" + hexNumber(request.cage) + " corr=" + correlatorText(request) +
                       " in=" + std::to_string(exchange.request.size()) +
                       " -> minor=" + hexNumber(answer.minor) +
                       " out=" + std::to_string(exchange.answer.size());
    // Left out when either time is unknown. The figure is the plain difference, without the cap of
    // recordedDelayMs: 10.0 to 10.25 prints " after=250.000ms".
    if (exchange.request_at > 0 && exchange.answer_at > 0) {
        char delay[32];
        std::snprintf(delay, sizeof delay, " after=%.3fms",
                      (exchange.answer_at - exchange.request_at) * 1000);
        line += delay;
    }
    return line;
}
