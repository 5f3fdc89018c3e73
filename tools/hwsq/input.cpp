#include "input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "exit_status.h"

namespace hwsq {

namespace {

bool hasHexPrefix(const std::string& text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

int hexValue(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    return std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10;
}

bool isHex(char ch) {
    return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
}
bool isDecimal(char ch) {
    return ch >= '0' && ch <= '9';
}

// Reads `fd` to its end; false with errno set when a read fails.
bool readAll(int fd, Bytes& out) {
    unsigned char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.insert(out.end(), chunk, chunk + n);
    }
}

Bytes readFile(const std::string& path, const std::string& what) {
    Bytes out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !readAll(fd, out)) {
        const std::string reason = std::strerror(errno);
        if (fd >= 0)
            close(fd);
        throw UsageError(what + ": cannot read '" + path + "': " + reason);
    }
    close(fd);
    return out;
}

}  // namespace

uint32_t parseNumber(const std::string& text, uint32_t max, const std::string& what) {
    const bool hex = hasHexPrefix(text);
    const std::string digits = hex ? text.substr(2) : text;
    const auto bad = [&](const std::string& why) {
        return UsageError(what + ": '" + text + "' " + why);
    };
    if (digits.empty())
        throw bad("is not a number (write decimal or 0x-hex)");
    for (char ch : digits)
        if (!(hex ? isHex(ch) : isDecimal(ch)))
            throw bad("is not a number (write decimal or 0x-hex)");
    if (!hex && digits.size() > 1 && digits[0] == '0') {
        const std::string bare =
            digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
        throw bad("has a leading zero, which other tools read as octal; write " + bare + " or 0x" +
                  bare);
    }
    uint64_t value = 0;
    for (char ch : digits) {
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(hexValue(ch));
        if (value > max)
            break;
    }
    if (value > max)
        throw bad("is out of range (0 to " + std::to_string(max) + ")");
    return static_cast<uint32_t>(value);
}

int parseCode(const std::string& text, const std::string& what) {
    if (!text.empty() && text[0] == '-') {
        const uint32_t magnitude = parseNumber(text.substr(1), 0x80000000u, what);
        return static_cast<int>(-static_cast<int64_t>(magnitude));
    }
    return static_cast<int>(parseNumber(text, 0xFFFFFFFFu, what));
}

Bytes parseHexBytes(const std::string& text, const std::string& what) {
    Bytes out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(" \t\n,", at);
        if (start == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t\n,", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string token = text.substr(start, end - start);
        const std::string digits = hasHexPrefix(token) ? token.substr(2) : token;
        const auto bad = [&](const std::string& why) {
            return UsageError(what + ": '" + token + "' " + why);
        };
        if (digits.empty())
            throw bad("has no hex digits");
        for (char ch : digits)
            if (!isHex(ch))
                throw bad("is not hex (write bytes as 0a0b, 0a 0b or 0x0a,0x0b)");
        if (digits.size() % 2 != 0)
            throw bad("has an odd number of hex digits");
        for (size_t i = 0; i < digits.size(); i += 2)
            out.push_back(
                static_cast<unsigned char>(hexValue(digits[i]) * 16 + hexValue(digits[i + 1])));
        at = end;
    }
    return out;
}

Bytes readByteData(const std::vector<std::string>& words, const std::string& what) {
    const bool special = words.size() == 1 && (words[0] == "-" || words[0].rfind('@', 0) == 0);
    if (special && words[0] == "-") {
        Bytes out;
        if (!readAll(STDIN_FILENO, out))
            throw UsageError(what + ": cannot read standard input: " + std::strerror(errno));
        return out;
    }
    if (special)
        return readFile(words[0].substr(1), what);
    std::string joined;
    for (const std::string& word : words) {
        if (word == "-" || word.rfind('@', 0) == 0)
            throw UsageError(what + ": '" + word + "' must be the only data argument");
        joined += word + " ";
    }
    return parseHexBytes(joined, what);
}

Bytes readByteData(const std::vector<std::string>& words, const std::string& what, size_t limit,
                   const std::string& carrier) {
    Bytes data = readByteData(words, what);
    if (data.size() > limit)
        throw UsageError(what + ": " + std::to_string(data.size()) + " bytes are more than " +
                         carrier + " can carry (" + std::to_string(limit) + ")");
    return data;
}

}  // namespace hwsq
