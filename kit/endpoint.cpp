/*
 * Splits HOST:PORT text by finding the one colon that parts host from port, then checks the two
 * sides, with parseNumber reading the port. A refusal goes through refused, which keeps the fields
 * read so far. The first fault ends the reading.
 */
#include "hwskit/endpoint.h"

#include "hwskit/parse.h"

namespace hwskit {

namespace {

HostPort refused(EndpointFault fault, HostPort reading) {
    reading.fault = fault;
    return reading;
}

}  // namespace

HostPort readHostPort(const std::string& text, const EndpointRules& rules) {
    HostPort reading;
    reading.bracketed = !text.empty() && text[0] == '[';
    size_t colon = std::string::npos;
    if (reading.bracketed) {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return refused(EndpointFault::no_closing_bracket, reading);
        if (close + 1 < text.size() && text[close + 1] != ':')
            return refused(EndpointFault::after_bracket, reading);
        // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters "::1" and
        // the colon is at 5.
        reading.host = text.substr(1, close - 1);
        if (close + 1 < text.size())
            colon = close + 1;
    } else {
        colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos)
            return refused(EndpointFault::unbracketed_ipv6, reading);
        // Without a colon, npos takes the whole text.
        reading.host = text.substr(0, colon);
    }
    if (reading.host.empty())
        return refused(EndpointFault::no_host, reading);
    if (colon == std::string::npos) {
        if (!rules.default_port)
            return refused(EndpointFault::no_port, reading);
        // A default of 0 is taken even when port_zero is false; that check is for a written port.
        reading.port = *rules.default_port;
        return reading;
    }
    try {
        // An empty port, as in "host:", is refused here too; the limit makes the cast lossless.
        reading.port = static_cast<uint16_t>(parseNumber(text.substr(colon + 1), 0xFFFF));
    } catch (const ParseError& e) {
        reading.why = e.what();
        return refused(EndpointFault::bad_port, reading);
    }
    if (reading.port == 0 && !rules.port_zero)
        return refused(EndpointFault::port_zero, reading);
    return reading;
}

}  // namespace hwskit
