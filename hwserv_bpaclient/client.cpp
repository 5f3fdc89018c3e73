// hwsclient::Client: the protocol core's requests and checks, sent and read within a
// deadline per call, on a connection that a failure of unknown effect closes.
#include "hwsclient/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "client_connect.h"
#include "client_message.h"
#include "hs_constants.h"
#include "io.h"
#include "pipeline.h"
#include "request.h"
#include "result_codes.h"

namespace hwsclient {

namespace {

using hws::Clock;
using hws::Deadline;
using hws::kBpaList;
using hws::kFspList;
using hws::kPassThrough;
using hws::kQuery;
using hws::kVkBpaList;
using Bytes = std::vector<std::uint8_t>;

// The least wait: a timeout below it is taken as it.
const std::chrono::milliseconds kShortestTimeout{1};

std::chrono::milliseconds atLeastShortest(std::chrono::milliseconds timeout) {
    return std::max(timeout, kShortestTimeout);
}

}  // namespace

struct Client::State {
    Options options;
    int fd = -1;
    std::int32_t sequence = 0;
    // Kept between calls: a header and the longest payload, read into together.
    Bytes in;
    hws::Receiver receiver;
    // What interrupt() sees: the socket while it is open, -1 before its close, and how many
    // interrupt() calls are reading it, so that it never shuts a number that was reused.
    std::atomic<int> open_fd{-1};
    std::atomic<int> interrupting{0};
    std::atomic<bool> interrupted{false};

    ~State() { disconnect(); }

    void disconnect() {
        if (fd >= 0) {
            open_fd.store(-1);
            while (interrupting.load() > 0) {
            }
            close(fd);
        }
        fd = -1;
        receiver.reset();
    }

    void interrupt() noexcept {
        interrupted.store(true);
        ++interrupting;
        const int socket = open_fd.load();
        if (socket >= 0)
            shutdown(socket, SHUT_RDWR);
        --interrupting;
    }

    // The error of a call that interrupt() ended; `when` says how far it had come.
    Error interruptedWhen(const std::string& when) {
        disconnect();
        return Error(hws::HWS_RC_CANCELLED, "interrupted " + when);
    }

    static std::string bytesOf(std::size_t done, std::size_t total) {
        return std::to_string(done) + " of " + std::to_string(total);
    }

    Error closing(int code, std::string message) {
        disconnect();
        return Error(code, std::move(message));
    }

    std::string peer() const { return hws::endpointText(options.host, options.port); }

    Error timedOut(const std::string& what) const {
        return Error(hws::HWS_RC_TIMED_OUT,
                     what + " within " + std::to_string(options.timeout.count()) + " ms");
    }

    // Connects by the earlier of the connect timeout and `call_deadline` (the deadline of the
    // call that connects, or none), naming the span that ends it.
    Result<int> connectBy(Deadline call_deadline) {
        disconnect();
        if (interrupted.load())
            return interruptedWhen("before the request was written");
        if (in.empty())
            in.resize(HS_HEADER_SIZE + hws::MAX_PAYLOAD);
        const Deadline own = hws::deadlineIn(options.connect_timeout);
        const bool call_ends_first = call_deadline < own;
        Result<int> socket =
            hws::connectSocket(options.host, options.port, call_ends_first ? call_deadline : own,
                               call_ends_first ? options.timeout : options.connect_timeout);
        if (!socket)
            return socket;
        fd = socket.value();
        open_fd.store(fd);
        // Checked once the socket is in open_fd: an interrupt() after this shuts it down.
        if (interrupted.load())
            return interruptedWhen("before the request was written");
        return socket;
    }

    // An answer's error, with the request it answered.
    static Error answerError(hws::AnswerFacts facts, const hws::Request& request,
                             const char* method) {
        facts.request = {method, request.port, request.minor};
        return hws::answerError(facts);
    }

    // Reads one answer to `request` into `in`: its payload length, or the error.
    Result<std::size_t> receive(const hws::Request& request, const char* method,
                                const unsigned char* correlator, Deadline deadline) {
        const hws::ExpectedAnswer expected = request.expected(correlator);
        size_t have = 0;
        size_t need = HS_HEADER_SIZE;
        bool checked = false;
        hws::HeaderVerdict verdict{};
        while (have < need) {
            // Until the header is checked, whatever has arrived is taken at once.
            const size_t room = (checked ? need : in.size()) - have;
            const ssize_t got = receiver.receive(fd, in.data() + have, room, deadline);
            if (got > 0) {
                have += static_cast<size_t>(got);
                if (!checked && have >= HS_HEADER_SIZE) {
                    checked = true;
                    verdict = hws::checkResponseHeader(in.data(), expected);
                    if (verdict.fault != hws::HeaderFault::none) {
                        disconnect();
                        return answerError(hws::rejectionFacts(verdict, in.data(), expected),
                                           request, method);
                    }
                    need = HS_HEADER_SIZE + verdict.announced;
                }
                continue;
            }
            const int error = got < 0 ? errno : 0;
            if (interrupted.load())
                return interruptedWhen("after " + bytesOf(have, need) + " answer bytes");
            disconnect();
            if (error == ETIMEDOUT && Clock::now() >= deadline) {
                if (have < HS_HEADER_SIZE)
                    return timedOut("no answer header");
                return timedOut("answer incomplete: " + std::to_string(have) + " of " +
                                std::to_string(need) + " bytes arrived");
            }
            return hws::readFailure(
                error, peer(),
                " after " + std::to_string(have) + " of " + std::to_string(need) + " answer bytes");
        }
        // Bytes beyond the answer belong to nothing that was asked: the stream is out of step.
        if (have > need)
            disconnect();
        if (verdict.failure_answer) {
            hws::AnswerFacts facts;
            facts.form = hws::Form::failure;
            facts.received =
                static_cast<uint32_t>(hws::failureReturnCode(in.data() + HS_HEADER_SIZE));
            if (facts.received == 0) {
                disconnect();
                facts.form = hws::Form::zero_return_code;
                facts.received = in[5];
            }
            return answerError(facts, request, method);
        }
        return verdict.announced;
    }

    // One exchange within the call's timeout: the answer's payload is in `in` behind its
    // header, as long as the result says.
    Result<std::size_t> exchange(const hws::Request& request, const char* method) {
        const Deadline deadline = hws::deadlineIn(options.timeout);
        interrupted.store(false);
        // Every call takes its correlator first, as the legacy face's do, so that both faces
        // number their requests alike whatever fails.
        unsigned char correlator[HS_CORRELATOR_SIZE];
        hws::takeCorrelator(&sequence, correlator);
        if (request.tooLong())
            return hws::tooLongError(request);
        // Whatever an idle connection holds was not asked for by this request: bytes, or the
        // server's end of it, mean a new connection before anything is written.
        if (fd >= 0 && hws::idleState(fd) != hws::Idle::clean)
            disconnect();
        if (fd < 0) {
            Result<int> socket = connectBy(deadline);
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
            if (interrupted.load())
                return interruptedWhen("after " + bytesOf(sent, total) + " request bytes");
            disconnect();
            if (write_errno == ETIMEDOUT)
                return timedOut("request not written: " + std::to_string(sent) + " of " +
                                std::to_string(total) + " bytes sent");
            return Error(hws::HWS_RC_WRITE_FAILED,
                         "write to " + peer() + ": " + strerror(write_errno) + " after " +
                             std::to_string(sent) + " of " + std::to_string(total) + " bytes");
        }
        return receive(request, method, correlator, deadline);
    }

    // Runs `call` on the instance's state; allocation failure becomes 1203.
    template <class T, class Call>
    static Result<T> guarded(const std::unique_ptr<State>& state, Call call) noexcept {
        if (!state)
            return Error(hws::HWS_RC_NO_CONNECTION, "no connection: the client was moved from");
        try {
            return call(*state);
        } catch (const std::bad_alloc&) {
            return Error(hws::HWS_RC_NO_BUFFER, std::string());
        } catch (...) {
            return Error(hws::HWS_RC_BAD_RESPONSE, "unexpected failure");
        }
    }

    Result<Bytes> payload(const hws::Request& request, const char* method) {
        Result<std::size_t> length = exchange(request, method);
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
        state->options.timeout = atLeastShortest(options.timeout);
        state->options.connect_timeout = atLeastShortest(options.connect_timeout);
        Result<int> socket = state->connectBy(hws::NO_DEADLINE);
        if (!socket)
            return socket.error();
        return Client(std::move(state));
    } catch (const std::bad_alloc&) {
        return Error(hws::HWS_RC_NO_BUFFER, std::string());
    }
}

Result<Bytes> Client::bpaList() {
    return State::guarded<Bytes>(
        state_, [](State& s) { return s.payload(hws::bpaListRequest(), kBpaList); });
}

Result<Bytes> Client::vkBpaList(std::uint32_t connection_manager) {
    return State::guarded<Bytes>(state_, [&](State& s) {
        return s.payload(hws::vkBpaListRequest(connection_manager), kVkBpaList);
    });
}

Result<Bytes> Client::fspList(std::uint32_t connection_manager) {
    return State::guarded<Bytes>(state_, [&](State& s) {
        return s.payload(hws::fspListRequest(connection_manager), kFspList);
    });
}

Result<Bytes> Client::query(std::uint8_t request, std::uint8_t response, std::uint8_t failure,
                            const std::uint8_t* data, std::size_t size) {
    return State::guarded<Bytes>(state_, [&](State& s) {
        return s.payload(hws::queryRequest(request, response, failure, data, size), kQuery);
    });
}

Result<PassThruReply> Client::passThrough(const PassThru& command) {
    return State::guarded<PassThruReply>(state_, [&](State& s) -> Result<PassThruReply> {
        const hws::Request request = hws::passThroughRequest(
            command.port, command.cage, command.data_expected, command.newer, command.dca,
            command.command.data(), command.command.size());
        Result<std::size_t> length = s.exchange(request, kPassThrough);
        if (!length)
            return length.error();
        if (!hws::holdsStatus(request, length.value())) {
            hws::AnswerFacts facts;
            facts.form = hws::Form::no_status;
            facts.received = static_cast<uint32_t>(length.value());
            facts.expected = static_cast<uint32_t>(request.data_at);
            s.disconnect();
            return State::answerError(facts, request, kPassThrough);
        }
        const std::uint8_t* payload = s.in.data() + HS_HEADER_SIZE;
        return PassThruReply{payload[request.status_at],
                             Bytes(payload + request.data_at, payload + length.value())};
    });
}

std::vector<Result<Reply>> Client::pipeline(const std::vector<Request>& requests,
                                            std::size_t depth) {
    std::vector<Result<Reply>> results;
    pipeline(requests, depth, results);
    return results;
}

void Client::pipeline(const std::vector<Request>& requests, std::size_t depth,
                      std::vector<Result<Reply>>& results) {
    Result<int> ran = State::guarded<int>(state_, [&](State& s) -> Result<int> {
        s.interrupted.store(false);
        hws::PipelineLink link{&s.fd,
                               [&s](Deadline by) { return s.connectBy(by); },
                               [&s] { s.disconnect(); },
                               [&s](void* data, std::size_t size, Deadline deadline) {
                                   return s.receiver.receive(s.fd, data, size, deadline);
                               },
                               s.peer(),
                               s.options.timeout,
                               &s.sequence};
        hws::runPipeline(link, requests, depth, results);
        return 0;
    });
    if (!ran)
        results.assign(requests.size(), ran.error());
}

void Client::setTimeout(std::chrono::milliseconds timeout) {
    if (state_)
        state_->options.timeout = atLeastShortest(timeout);
}

int Client::nativeHandle() const {
    return state_ ? state_->fd : -1;
}

void Client::interrupt() noexcept {
    if (state_)
        state_->interrupt();
}

}  // namespace hwsclient
