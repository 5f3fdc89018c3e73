// Fuzz target of the simulator's control protocol: the input's lines are commands, carried out
// one after the other against one set of rules and counters. Every reply must be one line of
// JSON with "ok", and a refused command must leave the rules as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control_protocol.h"

namespace {

void require(bool promise) {
    if (!promise)
        std::abort();
}

// The rules as the list command would show them, applied counts aside.
std::string shape(const RuleBook& rules) {
    std::string text;
    for (const BookRule& entry : rules.rules())
        text += std::to_string(entry.id) + " " + entry.rule.description + "\n";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RuleBook rules(1);
    Counters counters;
    counters.opened(1, "127.0.0.1:40000")->request(0);
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start <= input.size();) {
        const size_t end = std::min(input.find('\n', start), input.size());
        const std::string before = shape(rules);
        const nlohmann::ordered_json reply =
            controlReply(input.substr(start, end - start), rules, counters);
        require(reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean());
        if (!reply["ok"].get<bool>()) {
            require(reply["error"].is_string() && shape(rules) == before);
        }
        const std::string line = controlLine(reply);
        require(line.find('\n') == line.size() - 1);
        require(!nlohmann::json::parse(line, nullptr, false).is_discarded());
        start = end + 1;
    }
    return 0;
}
