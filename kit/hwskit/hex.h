// Bytes as lowercase hex digits, for logs, records and test messages.
#ifndef HWSKIT_HEX_H
#define HWSKIT_HEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hwskit {

// Two digits a byte, with `between` between bytes: "abab10", or "ab ab 10" with " ".
std::string toHex(const unsigned char* data, size_t size, const char* between = "");
inline std::string toHex(const std::vector<unsigned char>& bytes, const char* between = "") {
    return toHex(bytes.data(), bytes.size(), between);
}

// A number as 0x and its lowercase hex digits: "0x1f".
std::string hexNumber(uint64_t value);

}  // namespace hwskit

#endif  // HWSKIT_HEX_H
