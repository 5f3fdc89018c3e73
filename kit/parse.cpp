#include "hwskit/parse.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace hwskit {

namespace {

bool hasHexPrefix(const std::string& text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

bool isHex(char ch) {
    return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
}

bool isDecimal(char ch) {
    return ch >= '0' && ch <= '9';
}

// Precondition: ch has passed isHex. 'F' gives 'f' - 'a' + 10 = 15.
unsigned hexValue(char ch) {
    return isDecimal(ch)
               ? static_cast<unsigned>(ch - '0')
               : static_cast<unsigned>(std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10);
}

ParseError bad(const std::string& text, const std::string& why) {
    return ParseError("'" + text + "' " + why);
}

const char* const kNotANumber = "is not a number (write decimal or 0x-hex)";

// A number below the least allowed is a number all the same: the refusal says what is allowed.
ParseError below(const std::string& text, const std::string& least) {
    return bad(text, "must be " + least + " or more");
}

}  // namespace

uint64_t parseNumber(const std::string& text, uint64_t max, uint64_t min) {
    if (!text.empty() && text[0] == '-') {
        try {
            parseNumber(text.substr(1), UINT64_MAX);
        } catch (const ParseError&) {
            throw bad(text, kNotANumber);
        }
        throw below(text, std::to_string(min));
    }
    const bool hex = hasHexPrefix(text);
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), hex ? isHex : isDecimal))
        throw bad(text, kNotANumber);
    if (!hex && digits.size() > 1 && digits[0] == '0') {
        const std::string bare =
            digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
        throw bad(text, "has a leading zero, which other tools read as octal; write " + bare +
                            " or 0x" + bare);
    }
    const uint64_t base = hex ? 16 : 10;
    uint64_t value = 0;
    for (char ch : digits) {
        if (value > (max - hexValue(ch)) / base)
            throw bad(text, "is out of range (" + std::to_string(min) + " to " +
                                std::to_string(max) + ")");
        value = value * base + hexValue(ch);
    }
    if (value < min)
        throw below(text, std::to_string(min));
    return value;
}

uint32_t parseCode(const std::string& text) {
    try {
        // The magnitude may reach 0x80000000. Unsigned subtraction from 0 gives the two's
        // complement: "-1" becomes 0xFFFFFFFF and "-2147483648" becomes 0x80000000.
        if (!text.empty() && text[0] == '-')
            return static_cast<uint32_t>(
                0u - static_cast<uint32_t>(parseNumber(text.substr(1), 0x80000000u)));
        return static_cast<uint32_t>(parseNumber(text, 0xFFFFFFFFu));
    } catch (const ParseError& e) {
        // The message quotes the whole text, the sign included.
        const std::string why = e.what();
        // The kind of refusal is told by phrases in parseNumber's text; a change of wording there
        // must be made here too.
        if (why.find("out of range") != std::string::npos)
            throw bad(text, "is out of range (-2147483648 to 4294967295)");
        if (why.find("leading zero") != std::string::npos)
            throw bad(text, why.substr(why.find("' ") + 2));
        throw bad(text, kNotANumber);
    }
}

double parseSeconds(const std::string& text, double min, double max) {
    char least[32];
    std::snprintf(least, sizeof least, "%g seconds", min);
    if (!text.empty() && text[0] == '-') {
        try {
            parseSeconds(text.substr(1), 0, HUGE_VAL);
        } catch (const ParseError&) {
            throw bad(text, "is not a number of seconds (write 2 or 0.5)");
        }
        throw below(text, least);
    }
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    const bool digits_only = std::all_of(whole.begin(), whole.end(), isDecimal) &&
                             std::all_of(fraction.begin(), fraction.end(), isDecimal);
    if (!digits_only || whole.empty() || (point != std::string::npos && fraction.empty()) ||
        whole.size() > 12)
        throw bad(text, "is not a number of seconds (write 2 or 0.5)");
    const double seconds = std::strtod(text.c_str(), nullptr);
    if (!(seconds >= min && seconds <= max)) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", min, max);
        throw bad(text, std::string("is out of range (") + range + " seconds)");
    }
    return seconds;
}

std::vector<unsigned char> parseHexBytes(const std::string& text) {
    static const char* const kBetween = " \t\n,";
    std::vector<unsigned char> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(kBetween, at);
        if (start == std::string::npos)
            break;
        // At the last token find_first_of gives npos, which min cuts to the text's end.
        const size_t end = std::min(text.find_first_of(kBetween, start), text.size());
        const std::string token = text.substr(start, end - start);
        const std::string digits = hasHexPrefix(token) ? token.substr(2) : token;
        if (digits.empty())
            throw bad(token, "has no hex digits");
        const auto wrong =
            std::find_if(digits.begin(), digits.end(), [](char ch) { return !isHex(ch); });
        if (wrong != digits.end())
            throw bad(token, std::string("is not hex: '") + *wrong +
                                 "' is not a hex digit (write bytes as 0a0b, 0a 0b or 0x0a,0x0b)");
        // Counted for each token, so "0a0 b" is refused and not joined across the blank.
        if (digits.size() % 2 != 0)
            throw bad(token, "has an odd number of hex digits");
        for (size_t i = 0; i < digits.size(); i += 2)
            out.push_back(
                static_cast<unsigned char>(hexValue(digits[i]) * 16 + hexValue(digits[i + 1])));
        at = end;
    }
    return out;
}

}  // namespace hwskit
