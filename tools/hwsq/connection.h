// The calls of the client library on one connection, from the connection to the answers it
// brought: through the legacy face (HwServrComm on localhost:8877, its 120-second budget) or,
// with --connect, through hwsclient::Client at any endpoint with --timeout as its deadline.
#ifndef HWSQ_CONNECTION_H
#define HWSQ_CONNECTION_H

#include <hwsclient/client.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hs_constants.h"
#include "input.h"
#include "queries.h"
#include "request.h"

namespace hwsq {

struct Answer {
    int rc = 0;              // the library's result code; for a pass-through, the status value
    bool completed = false;  // the exchange succeeded (a pass-through whatever its status)
    bool status = false;     // rc of a completed answer is a pass-through's status value
    Bytes bytes;             // the payload, or the pass-through's answer data
    std::string detail;      // the Client's message of a failure; empty from the legacy face
    std::string note;        // what a failure's answer header tells beyond its code
    std::optional<size_t> length;  // of a completed answer: its payload bytes
    bool cut = false;              // hwsq shut the connection down under the call: its time ran out
    // Through the Client: the failure is about an answer (its Error names the request), and
    // the header field it rejected, if any.
    bool about_answer = false;
    hwsclient::Rejection rejection;
    // Through the Client: the call failed while resolving or connecting.
    bool during_connect = false;
};

// A pass-through as the Client takes it; the legacy face is handed its fields.
using PassThruCommand = hwsclient::PassThru;

// The methods of the library, on a connected instance of either face, their answers copied
// out.
class Connection {
  public:
    virtual ~Connection() = default;
    virtual Answer bpaList() = 0;
    virtual Answer vkBpaList(uint32_t connection_manager) = 0;
    virtual Answer fspList(uint32_t connection_manager) = 0;
    virtual Answer query(const QueryCodes& codes, const Bytes& payload) = 0;
    virtual Answer passThrough(const PassThruCommand& command) = 0;
    // The last call left the connection closed: the next one needs a new connection.
    virtual bool closed() const = 0;
    // The connection's descriptor; -1 when there is none.
    virtual int descriptor() const = 0;
};

using Call = std::function<Answer(Connection&)>;

// The connection of a command's exchanges: through the legacy face without an endpoint, else
// through the Client. A connection lost on the way is replaced for the next exchange: the
// legacy face by a new instance, the Client by its own reconnect. Each connection and call is
// given `seconds` (0: the library's own budgets), after which it fails with
// HWS_RC_TIMED_OUT: the Client by its deadline, the legacy face by hwsq shutting the
// connection down under it.
class ConnectionKeeper {
  public:
    explicit ConnectionKeeper(std::optional<Endpoint> endpoint);
    ~ConnectionKeeper();
    // Connects unless connected; false, with the failure in `failure`, when that fails.
    bool open(Answer& failure, double seconds);
    // Makes `call` on the open connection.
    Answer call(const Call& call, double seconds);
    // Through the Client: makes `call` `count` times as one batch, up to `depth` written ahead
    // of their answers (Client::pipeline), each within `seconds` of its writing; the answers
    // in order.
    std::vector<Answer> pipeline(const Call& call, unsigned long count, unsigned depth,
                                 double seconds);
    // The next exchange makes a new connection.
    bool lost() const;
    // The correlator of the next call: a new legacy instance starts again at the first, the
    // Client counts on across its own reconnects.
    void nextCorrelator(unsigned char* out) const { hws::writeCorrelator(calls_, out); }
    // The connections made so far.
    unsigned long connections() const { return connections_; }

  private:
    std::optional<Endpoint> endpoint_;
    std::unique_ptr<Connection> connection_;
    uint64_t calls_ = 0;  // on the connection's face, which number its correlators
    unsigned long connections_ = 0;
};

}  // namespace hwsq

#endif  // HWSQ_CONNECTION_H
