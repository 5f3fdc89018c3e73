/// @file engine.h
/// hwsclient::Engine: the protocol of one connection to a hardware server without its I/O.
///
/// It turns requests into bytes to write and bytes read into completed answers, matched by
/// correlator, each request within its deadline. It reads no clock, owns no socket and never
/// blocks, so that any event loop can drive it: Client::pipeline() drives it with poll and
/// AsyncClient (`<hwsclient/async.h>`) with Asio. It checks every answer as the Client does,
/// with the same protocol core.
///
/// @code
/// hwsclient::Engine engine(16);                   // 16 requests written ahead of answers
/// engine.submit(hwsclient::Request::bpaList(), std::chrono::seconds(2), Clock::now());
/// engine.connected();                             // once the driver's socket is up
/// auto [bytes, size] = engine.output();  write(fd, bytes, size) ... engine.written(n);
/// auto [room, free] = engine.input();    n = read(fd, room, free) ... engine.received(n);
/// while (auto done = engine.completed()) use(done->ticket, done->result);
/// @endcode
#ifndef HWSCLIENT_ENGINE_H
#define HWSCLIENT_ENGINE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "hwsclient/client.h"

namespace hwsclient {

/// The requests of one connection at a time, and the connections after it.
///
/// **Requests.** submit() queues a request; output() takes queued requests into the window, at
/// most `max_in_flight` written ahead of their answers, and gives their bytes. With
/// `max_in_flight` 1 the bytes are those of Client's methods, request for request.
///
/// **Answers** are matched by correlator in any order. An answer for no request in flight,
/// bytes that are not an answer's header, or an answer that its request rejects (the Client's
/// checks) break the stream: every request in flight completes with 1202 and open() turns
/// false. A failure answer of the hardware server completes its request with the server's
/// return code and the stream goes on.
///
/// **Deadlines.** A request not answered by its deadline completes with 1206 (tick()), its
/// message naming the wait: `request not written within 300 ms: queued, ...` (still in the
/// queue), `...: being written, 100 of 60030 bytes sent` (in the window, its bytes not all
/// written) or `no answer header within 300 ms` (written). A request none of whose bytes was
/// written is taken out of the output: it is never written after its deadline. One written
/// keeps its place in the window until its late answer comes (and is dropped) or the connection
/// ends; when every place is held so, the stream breaks. One whose bytes stopped part way holds
/// every later request behind it: the stream ends, the requests written before it completing
/// with 1205.
///
/// **The connection.** The driver connects when open() is false and requests wait, and then
/// calls connected(); it closes its socket whenever open() turns false. disconnect() tells the
/// engine that the connection ended (end of stream, a read or write error): the requests
/// written to it, wholly or in part, complete with that error; those still queued, and those
/// in the window none of whose bytes was written, go on the next connection. Bytes read while
/// nothing is in flight end the stream as well (out of step). A request is never written twice.
///
/// Not thread-safe: one driver at a time. Movable, not copyable; a moved-from engine may only
/// be assigned to or destroyed.
class HWSCLIENT_API Engine {
  public:
    using Clock = std::chrono::steady_clock;  ///< the monotonic clock of the deadlines

    /// A request done.
    struct Completion {
        std::uint64_t ticket;  ///< the ticket that submit() gave it
        Result<Reply> result;  ///< its reply, or why there is none
    };

    /// An engine that writes at most `max_in_flight` requests (at least 1) ahead of their
    /// answers, and numbers their correlators from `first_correlator` (HwSComm:N:, then on
    /// across connections, as the Client does).
    explicit Engine(std::size_t max_in_flight = 1, std::int32_t first_correlator = 0);
    Engine(Engine&& other) noexcept;             ///< takes over `other`'s requests
    Engine& operator=(Engine&& other) noexcept;  ///< drops its own, takes over `other`'s
    Engine(const Engine&) = delete;              ///< not copyable
    Engine& operator=(const Engine&) = delete;   ///< not copyable
    ~Engine();                                   ///< drops every request, completed or not

    /// Queues `request`; unless its answer is whole within `timeout` of `start` it completes
    /// with 1206 (std::chrono::milliseconds::max(), or a span too long for the clock: no
    /// limit; zero or less: at the next tick()). A request too long for the header completes
    /// with 1204 when it would be written. Returns its ticket, counted from 1.
    std::uint64_t submit(Request request, std::chrono::milliseconds timeout,
                         Clock::time_point start);

    /// The bytes to write next, requests taken from the queue into the window as it has room:
    /// null and 0 when there are none, or no connection. Valid until the next call on the engine.
    std::pair<const std::uint8_t*, std::size_t> output();
    /// `count` bytes of output() went out.
    void written(std::size_t count);

    /// Room for the next bytes read: at least one message's worth (30 + 65535 bytes). It stays
    /// where it is until received() or the stream's end, so that a read may be left pending
    /// into it while the engine is used otherwise.
    std::pair<std::uint8_t*, std::size_t> input();
    /// `count` bytes were put at input(): completes what they answer.
    void received(std::size_t count);
    /// As input() and received(): copies `size` bytes in.
    void receive(const void* data, std::size_t size);

    /// Completes, with 1206, every request whose deadline is `now` or before.
    void tick(Clock::time_point now);
    /// The earliest deadline of a request not done; Clock::time_point::max() when none.
    Clock::time_point nextDeadline() const;

    /// The next completed request, in the order they completed; none when there are no more.
    std::optional<Completion> completed();
    /// Takes `buffer` for the data of a later reply, which then keeps its capacity: a driver
    /// that hands back the buffers of replies it is done with allocates none for the next.
    void reuse(std::vector<std::uint8_t> buffer);

    /// Whether the engine has a connection to use.
    bool open() const;
    /// The driver has a new connection: the stream starts afresh.
    void connected();
    /// The connection ended as `error` says: every request written to it completes with
    /// `error`; the queued ones wait for the next connection.
    void disconnect(const Error& error);
    /// Every request not done, queued or in flight, completes with `error` (a failed connect,
    /// a cancellation). Those written keep their places, as after a deadline; the others are
    /// never written.
    void fail(const Error& error);
    /// Completes the request `ticket` now (a cancellation): with `unsent` when none of its bytes
    /// was written, and then it never is; else with `*sent`, its answer dropped when it comes and
    /// the stream going on (its place held until then, or until its deadline), or, when `sent`
    /// is null, not at all. Whether it completed.
    bool cancel(std::uint64_t ticket, const Error& unsent, const Error* sent);

    /// Names the hardware server in the errors the engine words: `HOST:PORT`, an IPv6 literal
    /// in brackets.
    void peer(const std::string& host, std::uint16_t port);
    /// The server's name in the errors: `HOST:PORT`; empty until peer() named it.
    const std::string& peer() const;
    /// A read of the connection ended it: `error` is the read's errno, 0 for the end of the
    /// stream. Every request written to it completes with the error this makes (1205 for a
    /// close or a reset, else 1202), as disconnect() says.
    void readFailed(int error);
    /// A write to the connection failed with errno `error`: as readFailed(), with 1201.
    void writeFailed(int error);

    /// The error of a request not written by its deadline, `timeout` after it was made, that
    /// waited in a queue for what `waiting` says: `request not written within 300 ms: queued,
    /// no connection`. For a driver's own queue in front of engines.
    static Error unwritten(std::chrono::milliseconds timeout, const std::string& waiting);
    /// `timeout` as a call's deadline takes it: below the least wait, 1 ms, as 1 ms.
    static std::chrono::milliseconds leastWait(std::chrono::milliseconds timeout);

    /// The errors of making a connection, for the drivers that make it. A connect to `peer`
    /// (`HOST:PORT`) failed with errno `error`: `connect to PEER: Connection refused`.
    static Error connectFailed(const std::string& peer, int error);
    /// A connect to `peer` failed as `reason` says (the I/O runtime's own text).
    static Error connectFailed(const std::string& peer, const std::string& reason);
    /// A connect to `peer` not made within `timeout`.
    static Error connectTimedOut(const std::string& peer, std::chrono::milliseconds timeout);
    /// `host` resolved to no address to connect to at `port`.
    static Error noAddress(const std::string& host, std::uint16_t port);
    /// The name `host` was not resolved, as `reason` says.
    static Error resolveFailed(const std::string& host, const std::string& reason);
    /// The name `host` was not resolved within `timeout`.
    static Error resolveTimedOut(const std::string& host, std::chrono::milliseconds timeout);
    /// A wait for the connection to `peer` to be ready failed with errno `error`.
    static Error waitFailed(const std::string& peer, int error);

    /// Requests queued, not yet written.
    std::size_t queued() const;
    /// Places of the window taken: requests written and not answered.
    std::size_t inFlight() const;
    /// The correlator number the next request written takes.
    std::int32_t nextCorrelator() const;

  private:
    struct State;
    friend struct EngineCall;
    std::unique_ptr<State> state_;
};

}  // namespace hwsclient

#endif  // HWSCLIENT_ENGINE_H
