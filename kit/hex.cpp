#include "hwskit/hex.h"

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

}  // namespace hwskit
