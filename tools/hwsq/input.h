// Numbers and byte data as a person types them on the command line.
#ifndef HWSQ_INPUT_H
#define HWSQ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "request.h"

namespace hwsq {

using Bytes = std::vector<unsigned char>;

// A number in decimal or 0x-hex, from `min` to `max`. `what` names the argument in the
// UsageError. A leading zero before more digits is refused: others read such numbers as octal.
uint32_t parseNumber(const std::string& text, uint32_t max, const std::string& what,
                     uint32_t min = 0);

// A result code: a 32-bit number as above, or a negative decimal (the caller's int).
int parseCode(const std::string& text, const std::string& what);

// Seconds in decimal, a fraction allowed, from `min` to `max`.
double parseSeconds(const std::string& text, double min, double max, const std::string& what);

// Hex bytes: "0a0b0c", "0a 0b 0c", "0x0a,0x0b". Tokens are split at blanks and commas,
// each holds an even number of hex digits after an optional 0x. An empty text is no bytes.
Bytes parseHexBytes(const std::string& text, const std::string& what);

// The most byte data that any message carries.
const size_t kMaxData = hws::MAX_PAYLOAD;

// Byte data from its arguments: "@FILE" for a file's bytes, "-" for standard input, or hex
// (the arguments joined with blanks; no bytes at all is refused). Refused when longer than
// `limit`, the most that `carrier` ("a query") can carry; a file or standard input is read no
// further than one byte past it.
Bytes readByteData(const std::vector<std::string>& words, const std::string& what, size_t limit,
                   const std::string& carrier);
// The same with the limit of any message.
Bytes readByteData(const std::vector<std::string>& words, const std::string& what);

// --connect HOST[:PORT]: a name, an IPv4 literal or a bracketed IPv6 literal, and a port,
// 8877 when none is given.
struct Endpoint {
    std::string host;
    uint16_t port = 0;
};
// Throws UsageError naming --connect when `text` is none of those.
Endpoint parseEndpoint(const std::string& text);

}  // namespace hwsq

#endif  // HWSQ_INPUT_H
