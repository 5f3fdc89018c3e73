/// @file async.h
/// hwsclient::AsyncClient: the hardware server's protocol on an Asio executor, many calls at
/// once over a few connections, each completed through an Asio completion token: a callback,
/// `asio::use_future`, `asio::use_awaitable` (C++20 coroutines), or any other.
///
/// Header-only over hwsclient::Engine (`<hwsclient/engine.h>`), in the same shared library;
/// it needs the standalone Asio headers (Debian: libasio-dev), which a program that does not
/// include this header does not. It starts no thread: everything runs on the caller's executor.
///
/// @code
/// asio::io_context io;
/// hwsclient::AsyncClient client(io.get_executor(), options, {/*max_in_flight=*/1,
///                                                           /*connections=*/16});
/// client.async_call(hwsclient::Request::bpaList(), [](hwsclient::Result<hwsclient::Reply> r) {
///     if (r) use(r.value().data); else report(r.error().message());
/// });
/// io.run();
/// @endcode
#ifndef HWSCLIENT_ASYNC_H
#define HWSCLIENT_ASYNC_H

#include <sys/socket.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hwsclient/engine.h"

namespace hwsclient {

/// How an AsyncClient spreads its calls.
struct AsyncOptions {
    /// Requests written on a connection ahead of their answers. 1, the default, is what a
    /// hardware server is known to take; more only for a server known to accept pipelined
    /// requests (see the README).
    std::size_t max_in_flight = 1;
    /// Connections at most, each made when the calls need it.
    std::size_t connections = 1;
};

namespace async_detail {

/// A call's completion handler, whatever its type: run once, through its own executor.
class Completion {
  public:
    virtual ~Completion() = default;
    /// Runs the handler with `result`: here, when `here` and the handler's executor allows
    /// (from within a handler of the client's own), else posted.
    virtual void complete(Result<Reply> result, bool here) = 0;
};

// A handler bound to its result, run through the handler's own executor, which Asio finds on
// it wherever it keeps it (an executor may refer into its handler, as a future's does).
template <class Handler>
struct BoundHandler {
    using executor_type = asio::associated_executor_t<Handler, asio::any_io_executor>;
    executor_type get_executor() const noexcept {
        return asio::get_associated_executor(handler, fallback);
    }
    void operator()() { std::move(handler)(std::move(result)); }

    Handler handler;
    Result<Reply> result;
    asio::any_io_executor fallback;
};

template <class Handler>
class HandlerCompletion final : public Completion {
  public:
    HandlerCompletion(Handler handler, const asio::any_io_executor& fallback)
        : handler_(std::move(handler)), fallback_(fallback) {
        // The handler's executor is kept busy while the call is pending.
        work_.emplace(asio::prefer(asio::get_associated_executor(handler_, fallback_),
                                   asio::execution::outstanding_work.tracked));
    }

    void complete(Result<Reply> result, bool here) override {
        work_.reset();
        BoundHandler<Handler> bound{std::move(handler_), std::move(result), fallback_};
        if (here)
            asio::dispatch(std::move(bound));
        else
            asio::post(std::move(bound));
    }

  private:
    using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;
    Handler handler_;
    asio::any_io_executor fallback_;
    // What asio::prefer gives: an executor that tracks work, or the executor itself, copied.
    using Work = std::decay_t<typename asio::prefer_result<
        Executor, asio::execution::outstanding_work_t::tracked_t>::type>;
    std::optional<Work> work_;
};

/// "HOST:PORT", an IPv6 literal in brackets.
inline std::string endpointText(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

/// What an AsyncClient shares with the handlers of its pending operations, which keep it while
/// they run. Every member runs on the executor.
class State : public std::enable_shared_from_this<State> {
  public:
    using Clock = Engine::Clock;
    // A connection with nothing in flight and nothing heard for this long is looked at before
    // a request is written to it; one that has just answered is in use, not idle.
    static constexpr std::chrono::milliseconds kIdle{1};

    State(asio::any_io_executor executor, Options options, AsyncOptions async)
        : executor_(std::move(executor)),
          options_(std::move(options)),
          depth_(std::max<std::size_t>(async.max_in_flight, 1)),
          timer_(executor_) {
        options_.timeout = std::max(options_.timeout, std::chrono::milliseconds(1));
        const std::size_t connections = std::max<std::size_t>(async.connections, 1);
        for (std::size_t i = 0; i < connections; ++i)
            links_.push_back(std::make_unique<Link>(executor_, depth_));
    }

    const asio::any_io_executor& executor() const { return executor_; }

    void call(Request request, std::unique_ptr<Completion> completion) {
        if (closed_)
            return completion->complete(
                Error(static_cast<int>(Errc::cancelled), "cancelled: the client is gone"), false);
        Link& link = choose();
        const std::uint64_t ticket =
            link.engine.submit(std::move(request), options_.timeout, Clock::now());
        link.calls.emplace(ticket, std::move(completion));
        const Initiating initiating(*this);
        pump(link);
    }

    void cancel() {
        const Initiating initiating(*this);
        for (const auto& link : links_) {
            link->engine.fail(Error(static_cast<int>(Errc::cancelled), "cancelled"));
            pump(*link);
        }
    }

    // The AsyncClient is gone: every call pending completes with 1207, the connections close.
    void close() {
        cancel();
        closed_ = true;
        asio::error_code ignored;
        timer_.cancel();
        for (const auto& link : links_) {
            link->resolver.cancel();
            link->connect_timer.cancel();
            link->socket.close(ignored);
        }
    }

  private:
    // While the client's own handlers run, calls complete in them; while a call is made or
    // cancel() runs, never: their handlers are posted.
    struct Handling {
        explicit Handling(State& state) : state(state) { ++state.handling_; }
        ~Handling() { --state.handling_; }
        State& state;
    };
    struct Initiating {
        explicit Initiating(State& state) : state(state) { ++state.initiating_; }
        ~Initiating() { --state.initiating_; }
        State& state;
    };

    struct Link {
        Link(const asio::any_io_executor& executor, std::size_t depth)
            : engine(depth), socket(executor), resolver(executor), connect_timer(executor) {}
        std::size_t load() const { return engine.queued() + engine.inFlight(); }

        Engine engine;
        asio::ip::tcp::socket socket;
        asio::ip::tcp::resolver resolver;
        asio::steady_timer connect_timer;
        // Counts the connections, so that the handlers of one replaced do nothing to the next.
        std::uint64_t generation = 0;
        bool connecting = false;
        bool connect_timed_out = false;
        bool writing = false;
        bool reading = false;
        Clock::time_point heard;  // when bytes last came on the connection
        std::vector<std::uint8_t> sending;
        std::unordered_map<std::uint64_t, std::unique_ptr<Completion>> calls;
    };

    // The connection for the next call: the least loaded with room in its window; else one
    // not yet made; else the least loaded.
    Link& choose() {
        Link* best = nullptr;
        for (const auto& link : links_)
            if ((link->engine.open() || link->connecting) && link->load() < depth_ &&
                (!best || link->load() < best->load()))
                best = link.get();
        if (best)
            return *best;
        for (const auto& link : links_)
            if (!link->engine.open() && !link->connecting)
                return *link;
        for (const auto& link : links_)
            if (!best || link->load() < best->load())
                best = link.get();
        return *best;
    }

    std::string peer() const { return endpointText(options_.host, options_.port); }

    // Moves `link` on: completes what is done, connects, writes and reads as it must.
    void pump(Link& link) {
        if (closed_)
            return;
        if (link.engine.open() && link.engine.inFlight() == 0 && link.engine.queued() > 0 &&
            !link.writing && Clock::now() - link.heard >= kIdle && spoiltWhileIdle(link.socket))
            lose(link, Error(static_cast<int>(Errc::connection_closed),
                             "connection to " + peer() + " lost while idle"));
        if (!link.engine.open()) {
            // The stream broke: its socket goes. A connection being made stays.
            if (link.socket.is_open() && !link.connecting)
                dropSocket(link);
            if (link.engine.queued() > 0 && !link.connecting)
                connect(link);
        } else {
            write(link);
            read(link);
        }
        deliver(link);
        arm();
    }

    void deliver(Link& link) {
        while (auto done = link.engine.completed()) {
            auto found = link.calls.find(done->ticket);
            if (found == link.calls.end())
                continue;
            std::unique_ptr<Completion> completion = std::move(found->second);
            link.calls.erase(found);
            completion->complete(std::move(done->result), handling_ > 0 && initiating_ == 0);
        }
    }

    void dropSocket(Link& link) {
        ++link.generation;
        asio::error_code ignored;
        link.socket.close(ignored);
    }

    void lose(Link& link, const Error& error) {
        link.engine.disconnect(error);
        dropSocket(link);
    }

    // Whether the connection, with nothing in flight, holds bytes or its end: out of step or
    // gone, it is replaced before a request goes out on it.
    static bool spoiltWhileIdle(asio::ip::tcp::socket& socket) {
        unsigned char byte;
        const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    void write(Link& link) {
        if (link.writing)
            return;
        const auto [data, size] = link.engine.output();
        if (size == 0)
            return;
        // The bytes are the link's from here: the engine may drop its own before they are out.
        link.sending.assign(data, data + size);
        link.engine.written(size);
        link.writing = true;
        asio::async_write(
            link.socket, asio::buffer(link.sending),
            [self = shared_from_this(), &link, generation = link.generation](
                const asio::error_code& error, std::size_t) {
                const Handling handling(*self);
                link.writing = false;
                if (self->closed_)
                    return;
                if (error && generation == link.generation)
                    self->lose(link, Error(static_cast<int>(Errc::write_failed),
                                           "write to " + self->peer() + ": " + error.message()));
                self->pump(link);
            });
    }

    // Waits for the connection to become readable, then reads what it has without waiting,
    // so that a wait costs no read that finds nothing.
    void read(Link& link) {
        if (link.reading)
            return;
        link.reading = true;
        link.socket.async_wait(asio::socket_base::wait_read,
                               [self = shared_from_this(), &link,
                                generation = link.generation](const asio::error_code& error) {
                                   const Handling handling(*self);
                                   link.reading = false;
                                   if (self->closed_)
                                       return;
                                   if (generation == link.generation) {
                                       if (error)
                                           self->lose(link, self->readError(link, error));
                                       else
                                           self->readNow(link);
                                   }
                                   self->pump(link);
                               });
    }

    void readNow(Link& link) {
        const auto [room, free] = link.engine.input();
        asio::error_code error;
        const std::size_t got = link.socket.read_some(asio::buffer(room, free), error);
        if (error == asio::error::would_block || error == asio::error::try_again ||
            error == asio::error::interrupted)
            return;
        if (error)
            return lose(link, readError(link, error));
        link.heard = Clock::now();
        link.engine.received(got);
    }

    Error readError(const Link& link, const asio::error_code& error) const {
        const std::string waiting =
            " with " + std::to_string(link.engine.inFlight()) + " requests in flight";
        if (error == asio::error::eof)
            return Error(static_cast<int>(Errc::connection_closed),
                         "connection closed by " + peer() + waiting);
        if (error == asio::error::connection_reset)
            return Error(static_cast<int>(Errc::connection_closed),
                         "connection reset by " + peer() + waiting);
        return Error(static_cast<int>(Errc::bad_response),
                     "read from " + peer() + ": " + error.message());
    }

    // Resolves (a literal needs no resolver) and connects within the connect timeout.
    void connect(Link& link) {
        link.connecting = true;
        link.connect_timed_out = false;
        const std::uint64_t generation = ++link.generation;
        link.connect_timer.expires_after(options_.connect_timeout);
        link.connect_timer.async_wait(
            [self = shared_from_this(), &link, generation](const asio::error_code& error) {
                const Handling handling(*self);
                if (error || self->closed_ || generation != link.generation || !link.connecting)
                    return;
                link.connect_timed_out = true;
                link.resolver.cancel();
                asio::error_code ignored;
                link.socket.close(ignored);
            });
        asio::error_code not_literal;
        const asio::ip::address address = asio::ip::make_address(options_.host, not_literal);
        if (!not_literal) {
            return connectTo(link, generation,
                             std::vector<asio::ip::tcp::endpoint>{{address, options_.port}});
        }
        link.resolver.async_resolve(
            options_.host, std::to_string(options_.port),
            [self = shared_from_this(), &link, generation](
                const asio::error_code& error, const asio::ip::tcp::resolver::results_type& found) {
                const Handling handling(*self);
                if (self->closed_ || generation != link.generation)
                    return;
                if (error)
                    return self->connectFailed(
                        link,
                        link.connect_timed_out
                            ? self->connectTimedOut("resolve \"" + self->options_.host + "\"")
                            : Error(static_cast<int>(Errc::no_hostname),
                                    "resolve \"" + self->options_.host + "\": " + error.message()));
                self->connectTo(link, generation, found);
            });
    }

    template <class Endpoints>
    void connectTo(Link& link, std::uint64_t generation, const Endpoints& endpoints) {
        asio::async_connect(
            link.socket, endpoints,
            [self = shared_from_this(), &link, generation](const asio::error_code& error,
                                                           const asio::ip::tcp::endpoint&) {
                const Handling handling(*self);
                if (self->closed_ || generation != link.generation)
                    return;
                if (link.connect_timed_out)
                    return self->connectFailed(link,
                                               self->connectTimedOut("connect to " + self->peer()));
                if (error)
                    return self->connectFailed(
                        link, Error(static_cast<int>(Errc::no_connection),
                                    "connect to " + self->peer() + ": " + error.message()));
                asio::error_code ignored;
                link.socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                link.socket.non_blocking(true, ignored);
                link.heard = Clock::now();
                link.connecting = false;
                link.connect_timer.cancel();
                link.engine.connected();
                self->pump(link);
            });
    }

    Error connectTimedOut(const std::string& what) const {
        return Error(static_cast<int>(Errc::timed_out),
                     what + ": no answer within " +
                         std::to_string(options_.connect_timeout.count()) + " ms");
    }

    // Every call waiting for the connection fails with `error`.
    void connectFailed(Link& link, const Error& error) {
        link.connecting = false;
        link.connect_timer.cancel();
        dropSocket(link);
        link.engine.fail(error);
        pump(link);
    }

    // The timer waits for the earliest deadline of any call, set again only when an earlier
    // one comes; when it fires, whatever is due is.
    void arm() {
        if (closed_)
            return;
        Clock::time_point next = Clock::time_point::max();
        for (const auto& link : links_) next = std::min(next, link->engine.nextDeadline());
        if (next >= armed_)
            return;
        armed_ = next;
        timer_.expires_at(next);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            const Handling handling(*self);
            if (error || self->closed_)
                return;
            self->armed_ = Clock::time_point::max();
            const Clock::time_point now = Clock::now();
            for (const auto& link : self->links_) {
                link->engine.tick(now);
                self->pump(*link);
            }
            self->arm();
        });
    }

    asio::any_io_executor executor_;
    Options options_;
    std::size_t depth_;
    std::vector<std::unique_ptr<Link>> links_;
    asio::steady_timer timer_;
    Clock::time_point armed_ = Clock::time_point::max();
    bool closed_ = false;
    int handling_ = 0;
    int initiating_ = 0;
};

}  // namespace async_detail

/// Calls to a hardware server on an Asio executor, many at once.
///
/// **Calls.** async_call() sends a Request and completes with its Result<Reply> through the
/// token: `void(Result<Reply>)`. Each call has Options::timeout from async_call() (1206 when it
/// passes). Calls beyond `connections × max_in_flight` wait in the queue of a connection.
/// Answers are matched by correlator, in whatever order they come; the checks of every answer
/// are the Client's.
///
/// **Connections** are made as the calls need them (Options::connect_timeout each; a failure
/// fails the calls waiting for that connection) and replaced after a failure of the stream,
/// which fails the calls in flight on it; the calls not yet written go out on the next. An idle
/// connection (nothing in flight, nothing heard for a millisecond) that the server closed, or
/// that holds bytes, is replaced before a request is written to it. A request is never written
/// twice.
///
/// **Executor.** One AsyncClient per executor: its calls, cancel() and its destruction are made
/// on that executor (a strand, for a context run by several threads). Handlers run through
/// their own associated executor, never inside async_call() or cancel().
///
/// Movable, not copyable; a moved-from client may only be assigned to or destroyed. Its
/// destruction completes every pending call with 1207.
class AsyncClient {
  public:
    /// A client of the hardware server at `options.host`, `options.port`, whose calls run on
    /// `executor`. It connects with its first call, not here.
    AsyncClient(asio::any_io_executor executor, Options options, AsyncOptions async = {})
        : state_(std::make_shared<async_detail::State>(std::move(executor), std::move(options),
                                                       async)) {}
    AsyncClient(AsyncClient&& other) noexcept = default;    ///< takes over `other`'s calls
    AsyncClient& operator=(AsyncClient&& other) noexcept {  ///< ends its own calls first
        if (this != &other) {
            if (state_)
                state_->close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    AsyncClient(const AsyncClient&) = delete;             ///< not copyable
    AsyncClient& operator=(const AsyncClient&) = delete;  ///< not copyable
    ~AsyncClient() {                                      ///< completes every call with 1207
        if (state_)
            state_->close();
    }

    /// Sends `request`; the token's handler gets its Result<Reply>. Returns what the token
    /// makes of `void(Result<Reply>)`: nothing for a callback, a `std::future<Result<Reply>>`
    /// for `asio::use_future`, an `asio::awaitable<Result<Reply>>` for `asio::use_awaitable`.
    template <class CompletionToken>
    auto async_call(Request request, CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(Result<Reply>)>(
            [](auto handler, std::shared_ptr<async_detail::State> state, Request call) {
                using Handler = std::decay_t<decltype(handler)>;
                auto completion = std::make_unique<async_detail::HandlerCompletion<Handler>>(
                    std::move(handler), state->executor());
                state->call(std::move(call), std::move(completion));
            },
            token, state_, std::move(request));
    }

    /// Every pending call, queued or in flight, completes with 1207 (HWS_RC_CANCELLED). The
    /// connections stay, unless every place of one's window was taken by a cancelled call.
    void cancel() {
        if (state_)
            state_->cancel();
    }

    /// The executor the client runs on.
    asio::any_io_executor get_executor() const { return state_->executor(); }

  private:
    std::shared_ptr<async_detail::State> state_;
};

}  // namespace hwsclient

#endif  // HWSCLIENT_ASYNC_H
