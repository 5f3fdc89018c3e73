// HOST:PORT as a person writes an endpoint on a command line: a name or an IPv4 literal, or an
// IPv6 literal in brackets, then a colon and a port. The one reading that the tools share; the
// rules where they differ are parameters, and a refusal says what is wrong as a value, so that
// each tool words it in its own way.
#ifndef HWSKIT_ENDPOINT_H
#define HWSKIT_ENDPOINT_H

#include <cstdint>
#include <optional>
#include <string>

namespace hwskit {

struct EndpointRules {
    std::optional<uint16_t> default_port;  // for a HOST alone; none: the port is required
    bool port_zero = false;                // port 0 is taken (a listener's any free port)
};

enum class EndpointFault {
    none,
    no_port,             // HOST alone, and the rules require a port
    no_closing_bracket,  // "[" without "]"
    after_bracket,       // "]" followed by something other than ":PORT"
    unbracketed_ipv6,    // more than one ':' outside brackets
    no_host,             // nothing before the ':' or between the brackets
    bad_port,            // the port is not a number up to 65535: `why` says how
    port_zero,           // port 0, which the rules refuse
};

struct HostPort {
    EndpointFault fault = EndpointFault::none;
    std::string host;  // without its brackets
    uint16_t port = 0;
    bool bracketed = false;
    std::string why;  // bad_port: the number reading's refusal ("'x' is not a number")
};

// The checks run in the order of the faults above, after the brackets; the first that fails
// is the one returned.
HostPort readHostPort(const std::string& text, const EndpointRules& rules);

}  // namespace hwskit

#endif  // HWSKIT_ENDPOINT_H
