#include "input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exit_status.h"
#include "hwskit/parse.h"
#include "hwskit/read.h"

namespace hwsq {

namespace {

Bytes readBounded(const std::string& word, const std::string& what, size_t limit,
                  const std::string& carrier) {
    Bytes out;
    const bool from_stdin = word == "-";
    const hwskit::ReadResult result = from_stdin
                                          ? hwskit::readBounded(STDIN_FILENO, limit, out)
                                          : hwskit::readFileBounded(word.substr(1), limit, out);
    if (result == hwskit::ReadResult::too_long)
        throw UsageError(what + ": more than " + std::to_string(limit) + " bytes, the most " +
                         carrier + " can carry");
    if (result == hwskit::ReadResult::failed)
        throw UsageError(what + ": cannot read " +
                         (from_stdin ? "standard input" : "'" + word.substr(1) + "'") + ": " +
                         std::strerror(errno));
    return out;
}

}  // namespace

uint32_t parseNumber(const std::string& text, uint32_t max, const std::string& what) {
    return hwskit::parseNamed<UsageError>(
        what, [&] { return static_cast<uint32_t>(hwskit::parseNumber(text, max)); });
}

int parseCode(const std::string& text, const std::string& what) {
    return hwskit::parseNamed<UsageError>(
        what, [&] { return static_cast<int>(hwskit::parseCode(text)); });
}

double parseSeconds(const std::string& text, double min, double max, const std::string& what) {
    return hwskit::parseNamed<UsageError>(what,
                                          [&] { return hwskit::parseSeconds(text, min, max); });
}

Bytes parseHexBytes(const std::string& text, const std::string& what) {
    return hwskit::parseNamed<UsageError>(what, [&] { return hwskit::parseHexBytes(text); });
}

Bytes readByteData(const std::vector<std::string>& words, const std::string& what, size_t limit,
                   const std::string& carrier) {
    if (words.size() == 1 && (words[0] == "-" || words[0].rfind('@', 0) == 0))
        return readBounded(words[0], what, limit, carrier);
    std::string joined;
    for (const std::string& word : words) {
        if (word == "-" || word.rfind('@', 0) == 0)
            throw UsageError(what + ": '" + word + "' must be the only data argument");
        joined += word + " ";
    }
    Bytes data = parseHexBytes(joined, what);
    // An unset shell variable must not become an empty command; an empty one is asked for
    // with @/dev/null or an empty standard input.
    if (data.empty())
        throw UsageError(what + ": no bytes given; an empty one is written @/dev/null");
    if (data.size() > limit)
        throw UsageError(what + ": " + std::to_string(data.size()) + " bytes are more than " +
                         carrier + " can carry (" + std::to_string(limit) + ")");
    return data;
}

Bytes readByteData(const std::vector<std::string>& words, const std::string& what) {
    return readByteData(words, what, kMaxData, "a message");
}

}  // namespace hwsq
