// One call of the client library, from a connection to the answer it brought: through the
// legacy face (HwServrComm on localhost:8877, its 120-second budget) or, with --connect,
// through hwsclient::Client at any endpoint with --timeout as its deadline.
#ifndef HWSQ_CALL_H
#define HWSQ_CALL_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "input.h"
#include "queries.h"

namespace hwsq {

// The longest payload each form can announce in the header's 16-bit length field; the newer
// pass-through puts a 24-byte inner header before the command.
const size_t kMaxPayload = 0xFFFF;
const size_t kMaxNewerCommand = kMaxPayload - 24;

struct Answer {
    int rc = 0;              // the library's result code; for a pass-through, the status value
    bool completed = false;  // the exchange succeeded (a pass-through whatever its status)
    bool status = false;     // rc of a completed answer is a pass-through's status value
    Bytes bytes;             // the payload, or the pass-through's answer data
    std::string detail;      // the Client's message of a failure; empty from the legacy face
};

struct PassThruCommand {
    uint32_t port = 0;
    unsigned char cage = 0;
    bool data_expected = true;
    bool newer = false;
    bool dca = false;
    Bytes command;
};

// The methods of the library, on a connected instance of either face, their answers copied
// out.
class Face {
  public:
    virtual ~Face() = default;
    virtual Answer bpaList() = 0;
    virtual Answer vkBpaList(uint32_t connection_manager) = 0;
    virtual Answer fspList(uint32_t connection_manager) = 0;
    virtual Answer query(const QueryCodes& codes, const Bytes& payload) = 0;
    virtual Answer passThrough(const PassThruCommand& command) = 0;
};

using Call = std::function<Answer(Face&)>;

// --connect HOST:PORT: a name, an IPv4 literal or a bracketed IPv6 literal, and a port.
struct Endpoint {
    std::string host;
    uint16_t port = 0;
};
// Throws UsageError naming --connect when `text` is none of those.
Endpoint parseEndpoint(const std::string& text);

// Connects and makes the call: through the legacy face without `endpoint`, else through the
// Client, connect and call together within `timeout_seconds` (0: the Client's defaults). A
// failed connection is an answer with its result code.
Answer perform(const Call& call, const std::optional<Endpoint>& endpoint, double timeout_seconds);

}  // namespace hwsq

#endif  // HWSQ_CALL_H
