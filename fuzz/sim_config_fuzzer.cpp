// Fuzz target of hws-sim's configuration parser: any document is either a configuration or
// one ConfigError naming the field; nothing else escapes, however deep, long or doubled.
// Relative file names lead nowhere: their base is a directory that does not exist.
//
//   input := the configuration text
#include <cstddef>
#include <cstdint>
#include <string>

#include "config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        parseConfig(std::string(reinterpret_cast<const char*>(data), size), "/nonexistent");
    } catch (const ConfigError&) {
    }
    return 0;
}
