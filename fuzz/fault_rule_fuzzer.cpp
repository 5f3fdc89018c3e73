// Fuzz target of hws-sim's --fault parser and of the kinds' effects: any text is either a
// rule, its description led by its kind, or one ConfigError; nothing else escapes. A rule is
// then applied to an answer: the bytes to send stay within the answer's copies, and each step
// of its sending moves on.
//
//   input := the text of one --fault
#include <strings.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "faults.h"

namespace {

void apply(const FaultRule& rule) {
    static const Bytes payload{'h', 'w', 's'};
    Header request;
    request.major = HS_QUERY;
    request.minor = QUERY_VERSION_REQUEST;
    Answer answer;
    answer.header = request;
    answer.header.minor = QUERY_VERSION_RESPONSE;
    answer.failure_minor = QUERY_VERSION_FAILURE;
    answer.body = payload.data();
    answer.body_size = payload.size();
    const Bytes previous = encodeHeader(answer.header);

    const std::vector<FaultRule> hits{rule};
    Delivery delivery = deliveryOf(hits);
    faultAnswer(hits, delivery, request, answer, &previous);
    const size_t end = delivery.end(answer.size());
    if (end > answer.size() * delivery.copies)
        abort();
    auto now = std::chrono::steady_clock::time_point();
    for (size_t sent = 0; sent < end;) {
        const Delivery::Step step = delivery.next(sent, end, now);
        if (step.until <= sent || step.until > end)
            abort();
        now += std::chrono::milliseconds(step.wait_ms);
        sent = step.until;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const FaultRule rule = parseFaultOption(text);
        const std::string kind = text.substr(0, text.find(','));
        const std::string described = rule.description.substr(0, rule.description.find(','));
        if (described.size() != kind.size() ||
            strncasecmp(described.c_str(), kind.c_str(), kind.size()) != 0)
            abort();
        apply(rule);
    } catch (const ConfigError&) {
    }
    return 0;
}
