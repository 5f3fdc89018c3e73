// The connection of a command's exchanges through either face: opened, replaced when lost,
// its connections counted and its correlators followed.
#include "connection.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "HwServrComm.h"
#include "connections.h"
#include "deadline.h"

namespace hwsq {

namespace {

// The local port of the connection on `fd`, which tells one connection from the next even
// where they get the same descriptor; 0 when there is none.
unsigned localPort(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

// The Client's time for a connection or call: `seconds`, or its default for none.
std::chrono::milliseconds clientTime(double seconds, std::chrono::milliseconds fallback) {
    if (seconds <= 0)
        return fallback;
    return std::chrono::milliseconds(std::max(1LL, std::llround(std::ceil(seconds * 1000))));
}

bool lostByIo(const Answer& answer) {
    return !answer.completed && answer.rc >= HWS_RC_BAD_RESPONSE &&
           answer.rc <= HWS_RC_CONNECTION_CLOSED;
}

// A call of the Client that had to connect first made a connection when it left one open, or
// failed past connecting: in the write, the answer or its checks.
bool connected(const Answer& answer, int descriptor_after) {
    if (answer.completed || descriptor_after >= 0)
        return true;
    return !answer.during_connect && answer.rc != HWS_RC_NO_HOSTNAME &&
           answer.rc != HWS_RC_NO_CONNECTION;
}

}  // namespace

ConnectionKeeper::ConnectionKeeper(std::optional<Endpoint> endpoint)
    : endpoint_(std::move(endpoint)) {}

ConnectionKeeper::~ConnectionKeeper() = default;

bool ConnectionKeeper::open(Answer& failed_answer, double seconds) {
    if (connection_)
        return true;
    if (!endpoint_) {
        try {
            connection_ = connectLegacy();
            calls_ = 0;
            ++connections_;
        } catch (int code) {
            failed_answer = Answer();
            failed_answer.rc = code;
        }
        return connection_ != nullptr;
    }
    hwsclient::Options options;
    options.host = endpoint_->host;
    options.port = endpoint_->port;
    options.connect_timeout = clientTime(seconds, options.connect_timeout);
    options.timeout = clientTime(seconds, options.timeout);
    auto client = hwsclient::Client::connect(options);
    if (!client) {
        failed_answer = failed(client.error());
        return false;
    }
    connection_ = std::make_unique<ClientConnection>(std::move(client).value());
    calls_ = 0;
    ++connections_;
    return true;
}

Answer ConnectionKeeper::call(const Call& call, double seconds) {
    const int before = connection_->descriptor();
    const unsigned port_before = endpoint_ ? localPort(before) : 0;  // the Client's reconnects
    if (endpoint_)
        static_cast<ClientConnection&>(*connection_)
            .setTimeout(clientTime(seconds, hwsclient::Options().timeout));
    // The Client keeps its own deadline; the legacy face's call is ended by the guard.
    guardCall(before, endpoint_ ? 0 : seconds);
    Answer answer = call(*connection_);
    const bool cut = endGuard();
    ++calls_;
    if (endpoint_) {
        // The Client connects again by itself, in the call after a lost connection or where
        // it finds its connection closed.
        const int after = connection_->descriptor();
        if (before < 0 ? connected(answer, after) : after >= 0 && localPort(after) != port_before)
            ++connections_;
        return answer;
    }
    answer.cut = cut && lostByIo(answer);
    if (cut || interrupted() || lostByIo(answer))
        connection_.reset();
    return answer;
}

std::vector<Answer> ConnectionKeeper::pipeline(const Call& call, unsigned long count,
                                               unsigned depth, double seconds) {
    auto& client = static_cast<ClientConnection&>(*connection_);
    client.setTimeout(clientTime(seconds, hwsclient::Options().timeout));
    const unsigned port_before = localPort(connection_->descriptor());
    std::vector<Answer> answers = client.pipeline(call, count, depth);
    calls_ += count;
    // A batch that a failure of the stream broke goes on on a new connection.
    const int after = connection_->descriptor();
    if (after >= 0 && localPort(after) != port_before)
        ++connections_;
    return answers;
}

bool ConnectionKeeper::lost() const {
    return !connection_ || connection_->closed();
}

}  // namespace hwsq
