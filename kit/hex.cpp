/*
 * Formats bytes digit by digit, the high half of each first, and whole numbers through snprintf.
 */
#include "hwskit/hex.h"

#include <cstdio>

namespace hwskit {

std::string toHex(const unsigned char* data, size_t size, const char* between) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        if (i > 0)
            text += between;
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

std::string hexNumber(uint64_t value) {
    // 0x, at most 16 digits and the closing null need 19 characters.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace hwskit
