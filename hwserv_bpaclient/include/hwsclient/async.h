/// @file async.h
/// hwsclient::AsyncClient: the hardware server's protocol on an Asio executor, many calls at
/// once over a few connections, each completed through an Asio completion token: a callback,
/// `asio::use_future`, `asio::use_awaitable` (C++20 coroutines), `asio::deferred`, or any other.
///
/// It needs the standalone Asio headers (Debian: libasio-dev) and the library `hwsclient_async`
/// (CMake: `hwsclient::async`, which carries both), built once against them; a program that
/// does not include this header needs neither. A program on another event loop (Boost.Asio's
/// included) drives hwsclient::Engine (`<hwsclient/engine.h>`) instead. It starts no thread:
/// everything runs on the caller's executor.
///
/// @code
/// asio::io_context io;
/// hwsclient::AsyncClient client(io.get_executor(), options, {/*max_in_flight=*/1,
///                                                           /*connections=*/16});
/// client.async_call(hwsclient::Request::bpaList(), [&](hwsclient::Result<hwsclient::Reply> r) {
///     if (r) use(r.value().data); else report(r.error().message());
///     client.close();  // nothing of the client's stays pending: io.run() returns
/// });
/// io.run();
/// @endcode
#ifndef HWSCLIENT_ASYNC_H
#define HWSCLIENT_ASYNC_H

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "hwsclient/client.h"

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

class Core;

/// A call's completion handler, whatever its type: run once, through its own executor.
class Completion {
  public:
    /// Runs the handler with `result`: here, when `here` and the handler's executor allows
    /// (from within a handler of the client's own), else posted.
    virtual void complete(Result<Reply> result, bool here) = 0;
    /// Ends the completion and gives its memory back to where it came from.
    virtual void destroy() noexcept = 0;

  protected:
    ~Completion() = default;
};

/// Destroys a Completion.
struct CompletionDeleter {
    void operator()(Completion* completion) const noexcept { completion->destroy(); }
};
using CompletionPtr = std::unique_ptr<Completion, CompletionDeleter>;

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
    // The handler's allocator, as Asio's own operations use it: by default one that keeps the
    // last blocks freed on the thread, so that a call made as another completes allocates
    // nothing.
    using Allocator = typename std::allocator_traits<asio::associated_allocator_t<
        Handler, asio::recycling_allocator<void>>>::template rebind_alloc<HandlerCompletion>;

  public:
    // A completion for `handler`, in memory from its allocator.
    static CompletionPtr make(Handler handler, const asio::any_io_executor& fallback) {
        Allocator allocator(
            asio::get_associated_allocator(handler, asio::recycling_allocator<void>()));
        HandlerCompletion* memory = std::allocator_traits<Allocator>::allocate(allocator, 1);
        try {
            return CompletionPtr(new (memory)
                                     HandlerCompletion(std::move(handler), fallback, allocator));
        } catch (...) {
            std::allocator_traits<Allocator>::deallocate(allocator, memory, 1);
            throw;
        }
    }

    void destroy() noexcept override {
        Allocator allocator(std::move(allocator_));
        this->~HandlerCompletion();
        std::allocator_traits<Allocator>::deallocate(allocator, this, 1);
    }

    HandlerCompletion(Handler handler, const asio::any_io_executor& fallback,
                      const Allocator& allocator)
        : handler_(std::move(handler)), fallback_(fallback), allocator_(allocator) {
        // The handler's executor is kept busy while the call is pending.
        work_.emplace(asio::prefer(asio::get_associated_executor(handler_, fallback_),
                                   asio::execution::outstanding_work.tracked));
    }

    void complete(Result<Reply> result, bool here) override {
        // Done: a later cancellation signal finds nothing of this call's.
        auto slot = asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected())
            slot.clear();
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
    Allocator allocator_;
    // What asio::prefer gives: an executor that tracks work, or the executor itself, copied.
    using Work = std::decay_t<typename asio::prefer_result<
        Executor, asio::execution::outstanding_work_t::tracked_t>::type>;
    std::optional<Work> work_;
};

/// What a handler's cancellation slot runs: cancels call `id` of the client, if both are still
/// there.
struct Canceller {
    std::weak_ptr<Core> core;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t type) const;
};

}  // namespace async_detail

/// Calls to a hardware server on an Asio executor, many at once.
///
/// **Calls.** async_call() sends a Request and completes with its Result<Reply> through the
/// token: `void(Result<Reply>)`. Each call ends by its timeout (Options::timeout, or the one
/// given to async_call(), by the same rules), counted from async_call(), with 1206; the message
/// names the wait: `request not written within 700 ms: queued, ...` (it never left),
/// `...: being written, 100 of 60030 bytes sent`, or `no answer header within 700 ms`. A
/// request is never written once its deadline has passed, nor twice. Answers are matched by
/// correlator, in whatever order they come; the checks of every answer are the Client's.
///
/// **One queue.** Calls wait in the client's queue, in order, and each is written on the first
/// connection with a free place (`max_in_flight` per connection): a slow answer holds only its
/// own place.
///
/// **Connections** are made as the calls need them, each within Options::connect_timeout, and
/// replaced after a failure of the stream, which fails the calls written on it; those not yet
/// written go on. A connection that could not be made is tried again after 100 ms, then after
/// twice as long each time, at most 5 s, as long as calls wait; meanwhile calls go on the
/// connections that are up. When no connection is up or being made, a failed connect fails the
/// calls waiting with its error (1200, 1201, 1206). An idle connection (nothing in flight) on
/// which the server sent bytes, or which it closed, is replaced before a request is written to
/// it. A connection whose write stopped part way through a request that then timed out is
/// replaced.
///
/// **Cancellation, per call.** Through the completion handler's associated cancellation slot
/// (`asio::bind_cancellation_slot`, the awaitable operators' `||`, `asio::experimental`'s
/// parallel groups), with 1207 (HWS_RC_CANCELLED):
/// | the call is                         | terminal, partial                        | total   |
/// |-------------------------------------|------------------------------------------|---------|
/// | queued, or none of its bytes written | removed, never written: 1207 at once    | the same |
/// | written, wholly or in part          | 1207 at once; its answer dropped when it comes, the
/// connection kept | ignored: it goes on |
///
/// **Threads and handlers.** Distinct objects: safe. Shared objects: unsafe. Everything of a
/// client (its calls, cancel(), close(), cancellation signals, its destruction) runs on its
/// executor (a strand, for a context run by several threads). Handlers run through their own
/// associated executor, never inside async_call(), cancel(), close() or a cancellation signal's
/// emit(). Several AsyncClients may share one executor.
///
/// **The end.** close() completes every pending call with 1207 and closes the connections; no
/// operation of the client's stays pending, so that `io.run()` returns once the program's own
/// work is done. An open connection keeps a read pending (the server's close is noticed), so
/// a client left open keeps `io.run()` running. The destructor closes.
///
/// Movable, not copyable; a moved-from client may only be assigned to or destroyed.
class AsyncClient {
  public:
    /// The executor the client's operations run on.
    using executor_type = asio::any_io_executor;

    /// A client of the hardware server at `options.host`, `options.port`, whose calls run on
    /// `executor`. It connects with its first call, not here.
    AsyncClient(executor_type executor, Options options, AsyncOptions async = {});
    AsyncClient(AsyncClient&& other) noexcept;             ///< takes over `other`'s calls
    AsyncClient& operator=(AsyncClient&& other) noexcept;  ///< closes itself first
    AsyncClient(const AsyncClient&) = delete;              ///< not copyable
    AsyncClient& operator=(const AsyncClient&) = delete;   ///< not copyable
    ~AsyncClient();                                        ///< as close()

    /// Sends `request` within Options::timeout; the token's handler gets its Result<Reply>.
    /// Returns what the token makes of `void(Result<Reply>)`: nothing for a callback, a
    /// `std::future<Result<Reply>>` for `asio::use_future`, an `asio::awaitable<Result<Reply>>`
    /// for `asio::use_awaitable`.
    template <class CompletionToken = asio::default_completion_token_t<executor_type>,
              std::enable_if_t<!std::is_convertible<std::decay_t<CompletionToken>,
                                                    std::chrono::milliseconds>::value,
                               int> = 0>
    auto async_call(Request request, CompletionToken&& token = CompletionToken()) {
        return asio::async_initiate<CompletionToken, void(Result<Reply>)>(
            Initiation{core_, get_executor()}, token, std::move(request),
            std::optional<std::chrono::milliseconds>());
    }

    /// As above, within `timeout` (by the rules of Options::timeout: `max()` no limit, below
    /// 1 ms taken as 1 ms) in place of Options::timeout.
    template <class CompletionToken = asio::default_completion_token_t<executor_type>>
    auto async_call(Request request, std::chrono::milliseconds timeout,
                    CompletionToken&& token = CompletionToken()) {
        return asio::async_initiate<CompletionToken, void(Result<Reply>)>(
            Initiation{core_, get_executor()}, token, std::move(request),
            std::optional<std::chrono::milliseconds>(timeout));
    }

    /// Every pending call, queued or in flight, completes with 1207 (HWS_RC_CANCELLED), as a
    /// terminal cancellation of each would; the client goes on taking calls.
    void cancel();

    /// cancel(), then the connections close and nothing of the client's stays pending on the
    /// executor. Later calls complete with 1207 at once (posted).
    void close();

    /// The executor the client runs on.
    executor_type get_executor() const noexcept;

  private:
    // Starts calls on the client's executor, which it carries for Asio to find. It holds the
    // client's state, so that a deferred call started after the client's end completes with
    // 1207.
    struct Initiation {
        using executor_type = AsyncClient::executor_type;
        executor_type get_executor() const noexcept { return executor; }

        template <class Handler>
        void operator()(Handler&& handler, Request request,
                        std::optional<std::chrono::milliseconds> timeout) const {
            using Bare = std::decay_t<Handler>;
            auto slot = asio::get_associated_cancellation_slot(handler);
            const std::uint64_t id = start(*core, std::move(request), timeout,
                                           async_detail::HandlerCompletion<Bare>::make(
                                               std::forward<Handler>(handler), executor));
            if (id != 0 && slot.is_connected())
                slot.template emplace<async_detail::Canceller>(async_detail::Canceller{core, id});
        }

        std::shared_ptr<async_detail::Core> core;
        executor_type executor;
    };

    // Queues a call; its id, 0 when the client is closed (the completion then posted).
    static std::uint64_t start(async_detail::Core& core, Request request,
                               std::optional<std::chrono::milliseconds> timeout,
                               async_detail::CompletionPtr completion);

    std::shared_ptr<async_detail::Core> core_;
};

}  // namespace hwsclient

#endif  // HWSCLIENT_ASYNC_H
