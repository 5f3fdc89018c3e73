// hwsclient::Client: the protocol core's requests and checks, sent and read within a
// deadline per call, on a connection that a failure of unknown effect closes.
#include "hwsclient/client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "answer_text.h"
#include "client_connect.h"
#include "hs_constants.h"
#include "io.h"
#include "pipeline.h"
#include "request.h"

namespace hwsclient {

namespace {

using hws::Clock;
using hws::Deadline;
using Bytes = std::vector<std::uint8_t>;

const std::chrono::milliseconds kShortestTimeout{1};
// A receive timeout in force may outlast the deadline by this much before it is set again.
const Clock::duration kReceiveSlack = std::chrono::milliseconds(1);

}  // namespace

struct Client::State {
    Options options;
    int fd = -1;
    std::int32_t sequence = 0;
    // Kept between calls: a header and the longest payload, read into together.
    Bytes in;
    // The receive timeout in force on the socket; zero when none is.
    Clock::duration receive_limit{};

    ~State() { disconnect(); }

    void disconnect() {
        if (fd >= 0)
            close(fd);
        fd = -1;
        receive_limit = {};
    }

    Error closing(int code, std::string message) {
        disconnect();
        return Error(code, std::move(message));
    }

    std::string peer() const { return hws::endpointText(options.host, options.port); }

    Error timedOut(const std::string& what) const {
        return Error(1206, what + " within " + std::to_string(options.timeout.count()) + " ms");
    }

    Result<int> connectBy(Deadline deadline) {
        disconnect();
        if (in.empty())
            in.resize(HS_HEADER_SIZE + hws::MAX_PAYLOAD);
        Result<int> socket =
            hws::connectSocket(options.host, options.port, deadline, options.connect_timeout);
        if (socket)
            fd = socket.value();
        return socket;
    }

    // Each blocking read waits no longer than what is left until the deadline: the socket's
    // receive timeout is set again only when the one in force would outlast it.
    bool limitReceive(Clock::duration left) {
        if (receive_limit != Clock::duration::zero() && receive_limit <= left + kReceiveSlack &&
            receive_limit * 2 >= left)
            return true;
        const auto us = std::chrono::ceil<std::chrono::microseconds>(left).count();
        const timeval limit{static_cast<time_t>(us / 1000000),
                            static_cast<suseconds_t>(us % 1000000)};
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
            return false;
        receive_limit = left;
        return true;
    }

    // Waits for bytes and reads them, blocking no longer than to `deadline`: what recv gives,
    // or -1 with ETIMEDOUT once the deadline has passed.
    ssize_t receiveBy(void* data, std::size_t size, Deadline deadline) {
        for (;;) {
            const Clock::duration left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                errno = ETIMEDOUT;
                return -1;
            }
            if (!limitReceive(left))
                return -1;
            const ssize_t got = recv(fd, data, size, 0);
            if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return got;
        }
    }

    // Reads one answer to `request` into `in`: its payload length, or the error.
    Result<std::size_t> receive(const hws::Request& request, const unsigned char* correlator,
                                Deadline deadline) {
        const hws::ExpectedAnswer expected = request.expected(correlator);
        size_t have = 0;
        size_t need = HS_HEADER_SIZE;
        bool checked = false;
        hws::HeaderVerdict verdict{};
        while (have < need) {
            const Clock::duration left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                disconnect();
                if (have < HS_HEADER_SIZE)
                    return timedOut("no answer header");
                return timedOut("answer incomplete: " + std::to_string(have) + " of " +
                                std::to_string(need) + " bytes arrived");
            }
            if (!limitReceive(left))
                return closing(1202, "read from " + peer() + ": " + strerror(errno));
            // Until the header is checked, whatever has arrived is taken at once.
            const size_t room = (checked ? need : in.size()) - have;
            const ssize_t got = recv(fd, in.data() + have, room, 0);
            if (got == 0)
                return closing(1205, "connection closed by " + peer() + " after " +
                                         std::to_string(have) + " of " + std::to_string(need) +
                                         " answer bytes");
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                    continue;
                return closing(1202, "read from " + peer() + ": " + strerror(errno));
            }
            have += static_cast<size_t>(got);
            if (!checked && have >= HS_HEADER_SIZE) {
                checked = true;
                verdict = hws::checkResponseHeader(in.data(), expected);
                if (verdict.fault != hws::HeaderFault::none)
                    return closing(1202, hws::rejection(verdict, in.data(), expected));
                need = HS_HEADER_SIZE + verdict.announced;
            }
        }
        // Bytes beyond the answer belong to nothing that was asked: the stream is out of step.
        if (have > need)
            disconnect();
        if (verdict.failure_answer) {
            const int code = hws::failureReturnCode(in.data() + HS_HEADER_SIZE);
            if (hws::failureResult(code) != code)
                return closing(1202, hws::zeroReturnCode(in[5]));
            return hws::failureAnswer(code);
        }
        return verdict.announced;
    }

    // One exchange within the call's timeout: the answer's payload is in `in` behind its
    // header, as long as the result says.
    Result<std::size_t> exchange(const hws::Request& request) {
        const Deadline deadline = Clock::now() + options.timeout;
        // Every call takes its correlator first, as the legacy face's do, so that both faces
        // number their requests alike whatever fails.
        unsigned char correlator[HS_CORRELATOR_SIZE];
        hws::takeCorrelator(&sequence, correlator);
        if (request.tooLong())
            return Error(1204, "request of " + std::to_string(request.payloadLength()) +
                                   " payload bytes: the header's length field holds at most " +
                                   std::to_string(hws::MAX_PAYLOAD));
        if (fd < 0) {
            // Connecting again takes the connect timeout, within what the call has left.
            const Deadline by = std::min(deadline, Clock::now() + options.connect_timeout);
            Result<int> socket = connectBy(by);
            if (!socket)
                return socket.error();
        }
        unsigned char header[HS_HEADER_SIZE];
        hws::encodeHeader(header, request.major, request.minor,
                          static_cast<uint16_t>(request.payloadLength()), request.port,
                          request.cage, 0, correlator);
        iovec out[3] = {{header, sizeof header}, {}, {}};
        const int entries = 1 + request.body(out + 1);
        const size_t total = sizeof header + request.payloadLength();
        int write_errno = 0;
        size_t sent = 0;
        const hws::SendResult result =
            hws::sendVector(fd, out, entries, deadline, &write_errno, &sent);
        if (result != hws::SendResult::sent) {
            disconnect();
            if (write_errno == ETIMEDOUT)
                return timedOut("request not written: " + std::to_string(sent) + " of " +
                                std::to_string(total) + " bytes sent");
            return Error(1204, "write to " + peer() + ": " + strerror(write_errno) + " after " +
                                   std::to_string(sent) + " of " + std::to_string(total) +
                                   " bytes");
        }
        return receive(request, correlator, deadline);
    }

    // Runs `call` on the instance's state; allocation failure becomes 1203.
    template <class T, class Call>
    static Result<T> guarded(const std::unique_ptr<State>& state, Call call) noexcept {
        if (!state)
            return Error(1201, "no connection: the client was moved from");
        try {
            return call(*state);
        } catch (const std::bad_alloc&) {
            return Error(1203, std::string());
        } catch (...) {
            return Error(1202, "unexpected failure");
        }
    }

    Result<Bytes> payload(const hws::Request& request) {
        Result<std::size_t> length = exchange(request);
        if (!length)
            return length.error();
        const std::uint8_t* at = in.data() + HS_HEADER_SIZE;
        return Bytes(at, at + length.value());
    }
};

Client::Client(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Client::Client(Client&& other) noexcept = default;
Client& Client::operator=(Client&& other) noexcept = default;
Client::~Client() = default;

Result<Client> Client::connect(const Options& options) {
    try {
        std::unique_ptr<State> state(new State);
        state->options = options;
        state->options.timeout = std::max(options.timeout, kShortestTimeout);
        Result<int> socket = state->connectBy(Clock::now() + options.connect_timeout);
        if (!socket)
            return socket.error();
        return Client(std::move(state));
    } catch (const std::bad_alloc&) {
        return Error(1203, std::string());
    }
}

Result<Bytes> Client::bpaList() {
    return State::guarded<Bytes>(state_, [](State& s) { return s.payload(hws::bpaListRequest()); });
}

Result<Bytes> Client::vkBpaList(std::uint32_t connection_manager) {
    return State::guarded<Bytes>(
        state_, [&](State& s) { return s.payload(hws::vkBpaListRequest(connection_manager)); });
}

Result<Bytes> Client::fspList(std::uint32_t connection_manager) {
    return State::guarded<Bytes>(
        state_, [&](State& s) { return s.payload(hws::fspListRequest(connection_manager)); });
}

Result<Bytes> Client::query(std::uint8_t request, std::uint8_t response, std::uint8_t failure,
                            const std::uint8_t* data, std::size_t size) {
    return State::guarded<Bytes>(state_, [&](State& s) {
        return s.payload(hws::queryRequest(request, response, failure, data, size));
    });
}

Result<PassThruReply> Client::passThrough(const PassThru& command) {
    return State::guarded<PassThruReply>(state_, [&](State& s) -> Result<PassThruReply> {
        const hws::Request request = hws::passThroughRequest(
            command.port, command.cage, command.data_expected, command.newer, command.dca,
            command.command.data(), command.command.size());
        Result<std::size_t> length = s.exchange(request);
        if (!length)
            return length.error();
        if (!hws::holdsStatus(request, length.value()))
            return s.closing(1202, hws::statusMissing(request, length.value()));
        const std::uint8_t* payload = s.in.data() + HS_HEADER_SIZE;
        const std::uint8_t* status = payload + request.status_at;
        return PassThruReply{*status, Bytes(status + 2, payload + length.value())};
    });
}

std::vector<Result<Reply>> Client::pipeline(const std::vector<Request>& requests,
                                            std::size_t depth) {
    std::vector<Result<Reply>> failed;
    Result<int> ready = State::guarded<int>(state_, [&](State& s) -> Result<int> {
        hws::PipelineLink link{&s.fd,
                               [&s](Deadline by) { return s.connectBy(by); },
                               [&s] { s.disconnect(); },
                               [&s](void* data, std::size_t size, Deadline deadline) {
                                   return s.receiveBy(data, size, deadline);
                               },
                               s.peer(),
                               s.options.timeout,
                               s.options.connect_timeout,
                               &s.sequence};
        failed = hws::runPipeline(link, requests, depth);
        return 0;
    });
    if (!ready)
        failed.assign(requests.size(), ready.error());
    return failed;
}

void Client::setTimeout(std::chrono::milliseconds timeout) {
    if (state_)
        state_->options.timeout = std::max(timeout, kShortestTimeout);
}

int Client::nativeHandle() const {
    return state_ ? state_->fd : -1;
}

}  // namespace hwsclient
