// The control protocol: one JSON object a line in, one a line out (tools/hws-sim/control.md).
#ifndef HWS_SIM_CONTROL_PROTOCOL_H
#define HWS_SIM_CONTROL_PROTOCOL_H

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "counters.h"
#include "rule_book.h"

// The longest command line taken, newline aside: a rule with the largest payload in hex fits.
constexpr size_t CONTROL_MAX_LINE = 256 * 1024;
// The most rules that adding leaves in force.
constexpr size_t CONTROL_MAX_RULES = 1024;

// Whether `name` is a command; the key of the one argument it takes ("rule", "id") in
// `argument`, or null when it takes none.
bool controlCommand(const std::string& name, const char** argument);

// Carries out one command line and returns the reply: {"ok":true,...} or {"ok":false,
// "error":...}. A refused command changes nothing.
nlohmann::ordered_json controlReply(const std::string& line, RuleBook& rules,
                                    const Counters& counters);
// The reply as the line that goes out, newline included; bytes that are not UTF-8 are replaced.
std::string controlLine(const nlohmann::ordered_json& reply);

#endif  // HWS_SIM_CONTROL_PROTOCOL_H
