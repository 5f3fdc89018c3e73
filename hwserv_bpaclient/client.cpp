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
#include "engine_call.h"
#include "hs_constants.h"
#include "hwsclient/engine.h"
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

}  // namespace

struct Client::State {
    State() { hwsclient::EngineCall::singleCalls(engine); }

    Options options;
    int fd = -1;
    // The calls' protocol, one at a time; it numbers the correlators, a batch's too.
    Engine engine;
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
        EngineCall::closed(engine);
    }

    void interrupt() noexcept {
        interrupted.store(true);
        ++interrupting;
        const int socket = open_fd.load();
        if (socket >= 0)
            shutdown(socket, SHUT_RDWR);
        --interrupting;
    }

    // Connects by the earlier of the connect timeout and `call_deadline` (the deadline of the
    // call that connects, or none), naming the span that ends it; -1 when interrupt() came
    // first.
    Result<int> connectBy(Deadline call_deadline) {
        disconnect();
        if (interrupted.load())
            return -1;
        const Deadline own = hws::deadlineIn(options.connect_timeout);
        const bool call_ends_first = call_deadline < own;
        Result<int> socket =
            hws::connectSocket(options.host, options.port, call_ends_first ? call_deadline : own,
                               call_ends_first ? options.timeout : options.connect_timeout);
        if (!socket)
            return socket;
        fd = socket.value();
        open_fd.store(fd);
        engine.connected();
        // Checked once the socket is in open_fd: an interrupt() after this shuts it down.
        return interrupted.load() ? -1 : socket;
    }

    // Writes the request the engine holds, by `deadline`; false when the call ended.
    bool write(Deadline deadline) {
        iovec out[2];
        const int entries = EngineCall::output(engine, out);
        int write_errno = 0;
        std::size_t sent = 0;
        const hws::SendResult result =
            hws::sendVector(fd, out, entries, deadline, &write_errno, &sent);
        engine.written(sent);
        if (result == hws::SendResult::sent)
            return true;
        ended(write_errno, true);
        return false;
    }

    // The call's connection ended with `error` in a write or a read: interrupted, timed out,
    // or lost.
    void ended(int error, bool writing) {
        if (interrupted.load())
            EngineCall::interrupted(engine);
        else if (error == ETIMEDOUT && (writing || Clock::now() >= engine.nextDeadline()))
            engine.tick(Engine::Clock::time_point::max());
        else if (writing)
            engine.writeFailed(error);
        else
            engine.readFailed(error);
        disconnect();
    }

    // One exchange within the call's timeout, through the engine: its reply, or why not.
    Result<Reply> exchange(const hws::Request& request, const char* method) {
        const Clock::time_point start = Clock::now();
        const Deadline deadline = hws::deadlineFrom(start, options.timeout);
        interrupted.store(false);
        // Whatever an idle connection holds was not asked for by this request: bytes, or the
        // server's end of it, mean a new connection before anything is written.
        if (fd >= 0 && hws::idleState(fd) != hws::Idle::clean)
            disconnect();
        EngineCall::submit(engine, request, method, options.timeout, start);
        if (engine.queued() + engine.inFlight() > 0) {
            Result<int> socket = fd >= 0 ? Result<int>(fd) : connectBy(deadline);
            if (!socket)
                engine.fail(socket.error());
            else if (socket.value() < 0)
                EngineCall::interrupted(engine);
            else if (write(deadline))
                read();
        }
        std::optional<Engine::Completion> done = engine.completed();
        if (!done)
            return Error(hws::HWS_RC_BAD_RESPONSE, "unexpected failure");
        return std::move(done->result);
    }

    // Reads the answer of the request written, into the engine, until it completes.
    void read() {
        while (engine.inFlight() > 0) {
            const auto [room, free] = engine.input();
            const ssize_t got = receiver.receive(fd, room, free, engine.nextDeadline());
            if (got <= 0)
                return ended(got < 0 ? errno : 0, false);
            engine.received(static_cast<std::size_t>(got));
        }
        // An answer rejected, or bytes beyond the answer (out of step): the stream ended.
        if (!engine.open())
            disconnect();
    }

    // Runs `call` on the instance's state; allocation failure becomes 1203.
    template <class T, class Call>
    static Result<T> guarded(const std::unique_ptr<State>& state, Call call) noexcept {
        // The pointer is null once the client has been moved from.
        if (!state)
            return Error(hws::HWS_RC_NO_CONNECTION, "no connection: the client was moved from");
        // The function is noexcept, so an exception that got past these handlers would terminate
        // the process.
        try {
            return call(*state);
        } catch (const std::bad_alloc&) {
            return Error(hws::HWS_RC_NO_BUFFER, std::string());
        } catch (...) {
            return Error(hws::HWS_RC_BAD_RESPONSE, "unexpected failure");
        }
    }

    Result<Bytes> payload(const hws::Request& request, const char* method) {
        Result<Reply> reply = exchange(request, method);
        if (!reply)
            return reply.error();
        return std::move(reply.value().data);
    }
};

Client::Client(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
// A move hands over the State pointer and leaves the source with null: its calls then fail with
// HWS_RC_NO_CONNECTION, and its handle reads -1. The moves and the destructor are defined in this
// file because unique_ptr needs the complete State to delete it.
Client::Client(Client&& other) noexcept = default;
Client& Client::operator=(Client&& other) noexcept = default;
Client::~Client() = default;

Result<Client> Client::connect(const Options& options) {
    try {
        std::unique_ptr<State> state(new State);
        state->options = options;
        state->options.timeout = Engine::leastWait(options.timeout);
        state->options.connect_timeout = Engine::leastWait(options.connect_timeout);
        state->engine.peer(options.host, options.port);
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
        Result<Reply> reply = s.exchange(request, kPassThrough);
        if (!reply)
            return reply.error();
        return PassThruReply{reply.value().status, std::move(reply.value().data)};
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
        std::int32_t sequence = s.engine.nextCorrelator();
        hws::PipelineLink link{&s.fd,
                               [&s](Deadline by) -> Result<int> {
                                   Result<int> socket = s.connectBy(by);
                                   if (socket && socket.value() < 0)
                                       return EngineCall::interruptedUnwritten();
                                   return socket;
                               },
                               [&s] { s.disconnect(); },
                               [&s](void* data, std::size_t size, Deadline deadline) {
                                   return s.receiver.receive(s.fd, data, size, deadline);
                               },
                               s.options.host,
                               s.options.port,
                               s.options.timeout,
                               &sequence};
        hws::runPipeline(link, requests, depth, results);
        EngineCall::renumber(s.engine, sequence);
        return 0;
    });
    if (!ran)
        results.assign(requests.size(), ran.error());
}

void Client::setTimeout(std::chrono::milliseconds timeout) {
    if (state_)
        state_->options.timeout = Engine::leastWait(timeout);
}

// The State keeps ownership of the descriptor. The number is good only until the next disconnect:
// it turns to -1 after a failure that closes the connection, and a reconnect may give another one.
int Client::nativeHandle() const {
    return state_ ? state_->fd : -1;
}

void Client::interrupt() noexcept {
    if (state_)
        state_->interrupt();
}

}  // namespace hwsclient
