// The readers of recorded traffic on bytes from outside: a capture (HWS_FUZZ_CAPTURE) or a
// record file. Either reads the traffic or refuses it with a TrafficError; nothing else.
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "traffic.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
#ifdef HWS_FUZZ_CAPTURE
        // fmemopen wants room for at least one byte.
        std::string bytes(reinterpret_cast<const char*>(data), size);
        FILE* file = fmemopen(bytes.data(), bytes.size() + 1, "rb");
        if (!file)
            return 0;
        readCapture(file, "capture");
#else
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        readRecording(in, "record");
#endif
    } catch (const TrafficError&) {
    }
    return 0;
}
