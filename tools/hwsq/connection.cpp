#include "connection.h"

#include <dirent.h>
#include <hwsclient/client.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "HwServrComm.h"
#include "deadline.h"
#include "exit_status.h"

namespace hwsq {

namespace {

// The payload bytes of a pass-through answer before its data: the status byte and the byte
// skipped after it, behind the newer form's inner header.
size_t beforeData(bool newer) {
    return hws::passThroughRequest(0, 0, true, newer, false, nullptr, 0).status_at + 2;
}

Answer payloadAnswer(HwServrComm& comm, int rc, const unsigned char* result) {
    Answer answer;
    answer.rc = rc;
    answer.completed = rc == 0;
    if (answer.completed)
        answer.length = comm.getPayloadLength();
    if (answer.completed && result != nullptr)
        answer.bytes.assign(result, result + comm.getPayloadLength());
    return answer;
}

// The socket descriptors that the process holds.
std::set<int> sockets() {
    std::set<int> found;
    DIR* const listing = opendir("/proc/self/fd");
    if (listing == nullptr)
        return found;
    while (const dirent* entry = readdir(listing)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        struct stat info {};
        if (entry->d_name[0] != '.' && *end == 0 && fstat(static_cast<int>(fd), &info) == 0 &&
            S_ISSOCK(info.st_mode))
            found.insert(static_cast<int>(fd));
    }
    closedir(listing);
    return found;
}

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

class LegacyConnection final : public Connection {
  public:
    // Connects to localhost:8877 or throws the library's code. The instance keeps its
    // socket to itself; hwsq finds it as the one socket that the construction opened, to shut
    // it down when a call has to end before the library's budget does.
    static std::unique_ptr<LegacyConnection> connect() {
        const std::set<int> before = sockets();
        auto connection = std::make_unique<LegacyConnection>();
        for (const int fd : sockets())
            if (before.count(fd) == 0)
                connection->fd_ = fd;
        return connection;
    }

    Answer bpaList() override {
        int rc = 0;
        unsigned char* list = comm_.retriveBpaList(&rc);
        return payloadAnswer(comm_, rc, list);
    }
    Answer vkBpaList(uint32_t manager) override {
        int rc = 0;
        unsigned char* list = comm_.retriveBpaList_VK(&rc, manager);
        return payloadAnswer(comm_, rc, list);
    }
    Answer fspList(uint32_t manager) override {
        int rc = 0;
        unsigned char* list = comm_.retriveFspList(&rc, manager);
        return payloadAnswer(comm_, rc, list);
    }
    Answer query(const QueryCodes& q, const Bytes& payload) override {
        Bytes request = payload;
        int rc = 0;
        unsigned char* answer =
            comm_.retriveHSQuery(&rc, q.request, q.response, q.failure, request.data(),
                                 static_cast<unsigned short>(request.size()));
        return payloadAnswer(comm_, rc, answer);
    }
    Answer passThrough(const PassThruCommand& c) override {
        Bytes command = c.command;
        Answer answer;
        unsigned char* result = comm_.retriveBpaPassThruCmd(
            &answer.rc, c.port, c.cage, c.data_expected, command.data(),
            static_cast<unsigned short>(command.size()), c.newer, c.dca);
        answer.completed = result != nullptr;
        answer.status = answer.completed;
        if (answer.completed) {
            answer.length = comm_.getPayloadLength();
            answer.bytes.assign(result, result + (*answer.length - beforeData(c.newer)));
        }
        return answer;
    }
    // An instance never reconnects; ConnectionKeeper replaces it after a lost connection.
    bool closed() const override { return false; }
    int descriptor() const override { return fd_; }

  private:
    HwServrComm comm_;
    int fd_ = -1;
};

Answer failed(const hwsclient::Error& error) {
    Answer answer;
    answer.rc = error.code();
    answer.detail = error.message();
    answer.answered = *error.request().method != 0;
    answer.rejection = error.rejection();
    return answer;
}

Answer listAnswer(const hwsclient::Result<std::vector<std::uint8_t>>& result) {
    if (!result)
        return failed(result.error());
    Answer answer;
    answer.completed = true;
    answer.bytes = result.value();
    answer.length = answer.bytes.size();
    return answer;
}

hwsclient::PassThru clientCommand(const PassThruCommand& c) {
    hwsclient::PassThru command;
    command.port = c.port;
    command.cage = c.cage;
    command.data_expected = c.data_expected;
    command.newer = c.newer;
    command.dca = c.dca;
    command.command = c.command;
    return command;
}

// A pass-through's status and data, `skipped` bytes of its payload before the data.
Answer statusAnswer(int status, std::vector<std::uint8_t> data, size_t skipped) {
    Answer answer;
    answer.completed = true;
    answer.status = true;
    answer.rc = status;
    answer.bytes = std::move(data);
    answer.length = answer.bytes.size() + skipped;
    return answer;
}

// The Connection that makes no call: it takes down the request a call would send, as a value.
class RequestCapture final : public Connection {
  public:
    Answer bpaList() override { return take(hwsclient::Request::bpaList()); }
    Answer vkBpaList(uint32_t manager) override {
        return take(hwsclient::Request::vkBpaList(manager));
    }
    Answer fspList(uint32_t manager) override { return take(hwsclient::Request::fspList(manager)); }
    Answer query(const QueryCodes& q, const Bytes& payload) override {
        return take(hwsclient::Request::query(q.request, q.response, q.failure, payload));
    }
    Answer passThrough(const PassThruCommand& c) override {
        return take(hwsclient::Request::passThrough(clientCommand(c)));
    }
    bool closed() const override { return false; }
    int descriptor() const override { return -1; }
    hwsclient::Request request;

  private:
    Answer take(hwsclient::Request made) {
        request = std::move(made);
        return Answer();
    }
};

class ClientConnection final : public Connection {
  public:
    explicit ClientConnection(hwsclient::Client client) : client_(std::move(client)) {}
    void setTimeout(std::chrono::milliseconds timeout) { client_.setTimeout(timeout); }
    Answer bpaList() override { return listAnswer(client_.bpaList()); }
    Answer vkBpaList(uint32_t manager) override { return listAnswer(client_.vkBpaList(manager)); }
    Answer fspList(uint32_t manager) override { return listAnswer(client_.fspList(manager)); }
    Answer query(const QueryCodes& q, const Bytes& payload) override {
        return listAnswer(client_.query(q.request, q.response, q.failure, payload));
    }
    Answer passThrough(const PassThruCommand& c) override {
        auto reply = client_.passThrough(clientCommand(c));
        if (!reply)
            return failed(reply.error());
        return statusAnswer(reply.value().status, std::move(reply.value().data),
                            beforeData(c.newer));
    }
    // `count` times `request`, up to `depth` in flight; the answers in order.
    std::vector<Answer> pipeline(const hwsclient::Request& request, unsigned long count,
                                 unsigned depth) {
        const size_t skip = beforeData(request.command.newer);
        std::vector<Answer> answers;
        for (auto& result :
             client_.pipeline(std::vector<hwsclient::Request>(count, request), depth)) {
            if (!result)
                answers.push_back(failed(result.error()));
            else if (request.pass_through)
                answers.push_back(
                    statusAnswer(result.value().status, std::move(result.value().data), skip));
            else
                answers.push_back(listAnswer(std::move(result.value().data)));
        }
        return answers;
    }
    // It reconnects by itself in the next call.
    bool closed() const override { return client_.nativeHandle() < 0; }
    int descriptor() const override { return client_.nativeHandle(); }

  private:
    hwsclient::Client client_;
};

}  // namespace

ConnectionKeeper::ConnectionKeeper(std::optional<Endpoint> endpoint)
    : endpoint_(std::move(endpoint)) {
    restartCorrelators();
}

ConnectionKeeper::~ConnectionKeeper() = default;

namespace {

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
// failed past connecting: in the write, the answer or its checks. A call that timed out
// and closed its connection is taken for one that made none: the Error does not say in
// which step its time ran out.
bool connected(const Answer& answer, int descriptor_after) {
    if (answer.completed || descriptor_after >= 0)
        return true;
    return answer.rc != HWS_RC_NO_HOSTNAME && answer.rc != HWS_RC_NO_CONNECTION &&
           answer.rc != HWS_RC_TIMED_OUT;
}

}  // namespace

bool ConnectionKeeper::open(Answer& failed_answer, double seconds) {
    if (connection_)
        return true;
    if (!endpoint_) {
        try {
            connection_ = LegacyConnection::connect();
            restartCorrelators();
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
    restartCorrelators();
    ++connections_;
    return true;
}

Answer ConnectionKeeper::call(const Call& call, double seconds) {
    const int before = connection_->descriptor();
    const unsigned port_before = localPort(before);
    if (endpoint_)
        static_cast<ClientConnection&>(*connection_)
            .setTimeout(clientTime(seconds, hwsclient::Options().timeout));
    // The Client keeps its own deadline; the legacy face's call is ended by the guard.
    guardCall(before, endpoint_ ? 0 : seconds);
    Answer answer = call(*connection_);
    const bool cut = endGuard();
    count(1);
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
    RequestCapture capture;
    call(capture);
    auto& client = static_cast<ClientConnection&>(*connection_);
    client.setTimeout(clientTime(seconds, hwsclient::Options().timeout));
    const unsigned port_before = localPort(connection_->descriptor());
    std::vector<Answer> answers = client.pipeline(capture.request, count, depth);
    this->count(count);
    // A batch that a failure of the stream broke goes on on a new connection.
    const int after = connection_->descriptor();
    if (after >= 0 && localPort(after) != port_before)
        ++connections_;
    return answers;
}

void ConnectionKeeper::restartCorrelators() {
    correlator_sequence_ = 0;
    count(0);
}

void ConnectionKeeper::count(unsigned long calls) {
    for (unsigned long i = 0; i < calls; ++i)
        hws::takeCorrelator(&correlator_sequence_, next_correlator_);
    int32_t next = correlator_sequence_;
    hws::takeCorrelator(&next, next_correlator_);
}

bool ConnectionKeeper::lost() const {
    return !connection_ || connection_->closed();
}

}  // namespace hwsq
