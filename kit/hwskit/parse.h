// Numbers, result codes, seconds and hex bytes as a person writes them on a command line or in
// a configuration: the one reading that every tool shares. Each refusal throws ParseError
// whose text quotes the input and says what is wrong; the caller puts the argument's name
// before it.
#ifndef HWSKIT_PARSE_H
#define HWSKIT_PARSE_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace hwskit {

struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs `parse` (one of the readings below), its refusal turned into the caller's own `Error`
// with the text "WHAT: why", so that each tool reports it in its usual way.
template <class Error, class Parse>
auto parseNamed(const std::string& what, Parse parse) {
    try {
        return parse();
    } catch (const ParseError& e) {
        throw Error(what + ": " + e.what());
    }
}

// Decimal, or hex after 0x, from `min` to `max`. No blank or fraction; a negative number is
// refused as below `min`, and a leading zero before more decimal digits is refused, since
// other tools read such numbers as octal.
uint64_t parseNumber(const std::string& text, uint64_t max, uint64_t min = 0);

// A 32-bit return code: a number as above up to 0xFFFFFFFF, or a negative decimal down to
// -2147483648, the caller's int. The result is the code's 32 bits.
uint32_t parseCode(const std::string& text);

// Seconds in decimal, a fraction allowed ("0.5", "2"), from `min` to `max`. No blank,
// exponent, nan or inf; a negative number is refused as below `min`.
double parseSeconds(const std::string& text, double min, double max);

// Hex bytes: "0a0b0c", "0a 0b 0c", "0x0a,0x0b". Tokens are split at blanks and commas, each
// holds an even number of hex digits after an optional 0x. A text of no tokens is no bytes.
std::vector<unsigned char> parseHexBytes(const std::string& text);

}  // namespace hwskit

#endif  // HWSKIT_PARSE_H
