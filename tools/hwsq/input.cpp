#include "input.h"

#include <hwsclient/client.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exit_status.h"
#include "hwskit/endpoint.h"
#include "hwskit/parse.h"
#include "hwskit/read.h"

namespace hwsq {

namespace {

// Expects `word` to be "-" or to begin with '@', as readByteData has checked: the first character
// is dropped unseen to get the path. So "@-" reads a file called "-", not standard input.
Bytes readBounded(const std::string& word, const std::string& what, size_t limit,
                  const std::string& carrier) {
    Bytes out;
    const bool from_stdin = word == "-";
    const hwskit::ReadResult result = from_stdin
                                          ? hwskit::readBounded(STDIN_FILENO, limit, out)
                                          : hwskit::readFileBounded(word.substr(1), limit, out);
    // Kept apart from `failed` because only a failed read has an errno worth quoting.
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

uint32_t parseNumber(const std::string& text, uint32_t max, const std::string& what, uint32_t min) {
    return hwskit::parseNamed<UsageError>(
        what, [&] { return static_cast<uint32_t>(hwskit::parseNumber(text, max, min)); });
}

int parseCode(const std::string& text, const std::string& what) {
    // A code above 0x7fffffff comes out negative, the form in which the result table holds it:
    // 0xffffffff becomes -1.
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
        // With several words a source is refused instead of being mixed with hex: "@f 0a" is an
        // error.
        if (word == "-" || word.rfind('@', 0) == 0)
            throw UsageError(what + ": '" + word + "' must be the only data argument");
        // The blank keeps words apart as tokens: "0a" "0b0c" gives three bytes, while "0" "a"
        // stays two odd tokens and is refused, not merged into 0a.
        joined += word + " ";
    }
    Bytes data = parseHexBytes(joined, what);
    // An unset shell variable must not become an empty command; an empty one is asked for
    // with @/dev/null or an empty standard input.
    if (data.empty())
        throw UsageError(what + ": no bytes given; an empty one is written @/dev/null");
    // Hex can be measured only after parsing, since blanks, commas and 0x take up text but no
    // bytes.
    if (data.size() > limit)
        throw UsageError(what + ": " + std::to_string(data.size()) + " bytes are more than " +
                         carrier + " can carry (" + std::to_string(limit) + ")");
    return data;
}

Bytes readByteData(const std::vector<std::string>& words, const std::string& what) {
    return readByteData(words, what, kMaxData, "a message");
}

Endpoint parseEndpoint(const std::string& text) {
    hwskit::EndpointRules rules;
    rules.default_port = hwsclient::Options().port;  // the hardware server's own
    const hwskit::HostPort endpoint = hwskit::readHostPort(text, rules);
    const char* why = "";
    // `bad_port` throws at once because the parser supplies its own reason; the other faults set
    // `why` for the shared message below. A new fault needs a case here, or that message gives no
    // reason.
    switch (endpoint.fault) {
        case hwskit::EndpointFault::none:
            return {endpoint.host, endpoint.port};
        case hwskit::EndpointFault::bad_port:
            throw UsageError("--connect's port: " + endpoint.why);
        case hwskit::EndpointFault::no_closing_bracket:
            why = "has no closing bracket";
            break;
        case hwskit::EndpointFault::after_bracket:
            why = "has no ':' between the bracket and the port";
            break;
        case hwskit::EndpointFault::unbracketed_ipv6:
            why = "needs brackets around an IPv6 address";
            break;
        case hwskit::EndpointFault::no_host:
        case hwskit::EndpointFault::no_port:  // not with a default port
            why = "has no host";
            break;
        case hwskit::EndpointFault::port_zero:
            why = "has port 0";
            break;
    }
    throw UsageError("--connect: '" + text + "' " + why +
                     "; give HOST or HOST:PORT, a name or an IPv4 literal, or [IPv6]:PORT");
}

}  // namespace hwsq
