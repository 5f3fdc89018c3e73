// The Client's way to a hardware server: resolving the host and connecting, within a deadline.
#ifndef HWS_CLIENT_CONNECT_H
#define HWS_CLIENT_CONNECT_H

#include <string>

#include "hwsclient/client.h"
#include "io.h"

namespace hws {

// A connected socket in blocking mode with TCP_NODELAY set, to the first address of `host`
// (a literal is not given to the resolver) that accepts by `deadline`; `timeout` is the span
// that the deadline's error names. Errors 1200, 1201, 1203 or 1206.
hwsclient::Result<int> connectSocket(const std::string& host, uint16_t port, Deadline deadline,
                                     std::chrono::milliseconds timeout);

// "HOST:PORT", with an IPv6 literal in brackets.
std::string endpointText(const std::string& host, uint16_t port);

}  // namespace hws

#endif  // HWS_CLIENT_CONNECT_H
