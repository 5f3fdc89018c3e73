// Fuzz target of hws-sim's --fault parser: any text is either a rule, its description led by
// its kind, or one ConfigError; nothing else escapes.
//
//   input := the text of one --fault
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "faults.h"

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
    } catch (const ConfigError&) {
    }
    return 0;
}
