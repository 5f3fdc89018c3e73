// AsyncClient's body, compiled once: one queue of calls for the client, each written on the
// first connection with a free place, through one Engine per connection; connections made as
// the calls need them and tried again after a growing delay; deadlines on one timer; and each
// call's cancellation.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "block_cache.h"
#include "hwsclient/async.h"
#include "hwsclient/engine.h"

namespace hwsclient {
namespace async_detail {

namespace {

using Clock = Engine::Clock;
using std::chrono::milliseconds;

// A connection that could not be made is tried again after this, twice as long each time
// after, at most kMostRetry.
constexpr milliseconds kFirstRetry{100};
constexpr milliseconds kMostRetry{5000};
// A connection with nothing in flight and nothing heard for this long is looked at before a
// request is written to it; bytes that come sooner are the read's, which is always waiting.
constexpr milliseconds kIdle{1};

Error cancelled(const char* why) {
    return Error(static_cast<int>(Errc::cancelled), why);
}

// The deadline `timeout` after `start`, the clock's end when it does not fit.
Clock::time_point deadlineOf(Clock::time_point start, milliseconds timeout) {
    const auto left = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - start);
    return timeout >= left ? Clock::time_point::max() : start + timeout;
}

}  // namespace

class Core : public std::enable_shared_from_this<Core> {
  public:
    Core(asio::any_io_executor executor, Options options, AsyncOptions async)
        : executor_(std::move(executor)),
          options_(std::move(options)),
          depth_(std::max<std::size_t>(async.max_in_flight, 1)),
          timer_(executor_) {
        options_.timeout = Engine::leastWait(options_.timeout);
        const std::size_t connections = std::max<std::size_t>(async.connections, 1);
        for (std::size_t i = 0; i < connections; ++i) {
            links_.push_back(std::make_unique<Link>(executor_, depth_));
            links_.back()->engine.peer(options_.host, options_.port);
        }
    }

    const asio::any_io_executor& executor() const { return executor_; }

    std::uint64_t call(Request request, std::optional<milliseconds> timeout,
                       CompletionPtr completion) {
        if (closed_) {
            completion->complete(cancelled("cancelled: the client is closed"), false);
            return 0;
        }
        const Initiating initiating(*this);
        const std::uint64_t id = ++ids_;
        const milliseconds span = Engine::leastWait(timeout.value_or(options_.timeout));
        const Clock::time_point start = Clock::now();
        Call& call = newCall(id);
        call.request = std::move(request);
        call.timeout = span;
        call.start = start;
        call.deadline = deadlineOf(start, span);
        call.completion = std::move(completion);
        if (!queue_.empty() && call.deadline < calls_[queue_.back()].deadline)
            queue_in_order_ = false;
        queue_.push_back(id);
        armAt(call.deadline);
        dispatch();
        return id;
    }

    // Call `id` cancelled by `type`: see the table in async.h.
    void cancelCall(std::uint64_t id, asio::cancellation_type_t type) {
        auto found = calls_.find(id);
        if (found == calls_.end())
            return;
        const Initiating initiating(*this);
        const bool may_drop =
            (type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) !=
            asio::cancellation_type::none;
        withdraw(found->second, id, may_drop);
        settle();
    }

    void cancel() {
        const Initiating initiating(*this);
        Ids queued = ids();
        queued.swap(queue_);
        queue_in_order_ = true;
        for (const std::uint64_t id : queued)
            finish(id, cancelled("cancelled before it was written"));
        std::vector<std::uint64_t> ids;
        ids.reserve(calls_.size());
        for (const auto& entry : calls_) ids.push_back(entry.first);
        std::sort(ids.begin(), ids.end());
        for (const std::uint64_t id : ids) {
            auto found = calls_.find(id);
            if (found != calls_.end())
                withdraw(found->second, id, true);
        }
        settle();
    }

    void close() {
        if (closed_)
            return;
        cancel();
        closed_ = true;
        asio::error_code ignored;
        timer_.cancel();
        for (const auto& link : links_) {
            ++link->generation;
            link->resolver.cancel();
            link->connect_timer.cancel();
            link->socket.close(ignored);
        }
    }

  private:
    struct Link;

    struct Call {
        Request request;  // until it goes to a connection
        milliseconds timeout{};
        Clock::time_point start;
        Clock::time_point deadline;
        CompletionPtr completion;
        Link* link = nullptr;  // the connection it went to; null while queued
        std::uint64_t ticket = 0;
    };

    struct Link {
        Link(const asio::any_io_executor& executor, std::size_t depth)
            : engine(depth), socket(executor), resolver(executor), connect_timer(executor) {}
        std::size_t load() const { return engine.queued() + engine.inFlight(); }
        bool up() const { return engine.open() && !connecting; }

        Engine engine;
        asio::ip::tcp::socket socket;
        asio::ip::tcp::resolver resolver;
        asio::steady_timer connect_timer;  // the connect timeout, then the wait to try again
        // Counts the connections, so that the handlers of one replaced do nothing to the next.
        std::uint64_t generation = 0;
        bool connecting = false;
        bool connect_timed_out = false;
        bool backing_off = false;
        unsigned failures = 0;  // connects failed in a row
        bool writing = false;   // waiting for room to write
        bool due = false;       // given calls while completions were delivered, not yet written
        bool reading = false;
        Clock::time_point heard;  // when bytes last came on the connection
        std::unordered_map<std::uint64_t, std::uint64_t> calls;  // engine ticket -> call id
    };

    // While the client's own handlers run, calls complete in them; while a call is made,
    // cancelled or closed, never: their handlers are posted.
    struct Handling {
        explicit Handling(Core& core) : core(core) { ++core.handling_; }
        ~Handling() { --core.handling_; }
        Core& core;
    };
    struct Initiating {
        explicit Initiating(Core& core) : core(core) { ++core.initiating_; }
        ~Initiating() { --core.initiating_; }
        Core& core;
    };

    const std::string& peer() const { return links_.front()->engine.peer(); }

    // Queues of call ids, their blocks kept for the next.
    using Ids = hws::CachedDeque<std::uint64_t>;
    Ids ids() { return Ids(hws::Cached<std::uint64_t>(&blocks_)); }

    // The map nodes of calls and tickets done are kept for the next ones: a call in the steady
    // state allocates none.
    using CallNode = std::unordered_map<std::uint64_t, Call>::node_type;
    using TicketNode = std::unordered_map<std::uint64_t, std::uint64_t>::node_type;

    Call& newCall(std::uint64_t id) {
        if (spare_calls_.empty())
            return calls_[id];
        CallNode node = std::move(spare_calls_.back());
        spare_calls_.pop_back();
        node.key() = id;
        node.mapped() = Call();
        return calls_.insert(std::move(node)).position->second;
    }

    void addTicket(Link& link, std::uint64_t ticket, std::uint64_t id) {
        if (spare_tickets_.empty()) {
            link.calls.emplace(ticket, id);
            return;
        }
        TicketNode node = std::move(spare_tickets_.back());
        spare_tickets_.pop_back();
        node.key() = ticket;
        node.mapped() = id;
        link.calls.insert(std::move(node));
    }

    void finish(std::uint64_t id, Result<Reply> result) {
        auto found = calls_.find(id);
        if (found == calls_.end())
            return;
        CompletionPtr completion = std::move(found->second.completion);
        spare_calls_.push_back(calls_.extract(found));
        completion->complete(std::move(result), handling_ > 0 && initiating_ == 0);
    }

    // Cancels a pending call: queued, it is removed; on a connection, its engine decides.
    void withdraw(Call& call, std::uint64_t id, bool may_drop) {
        if (!call.link) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), id));
            return finish(id, cancelled("cancelled before it was written"));
        }
        const Error dropped = cancelled("cancelled after it was written: its answer is dropped");
        call.link->engine.cancel(call.ticket, cancelled("cancelled before it was written"),
                                 may_drop ? &dropped : nullptr);
        deliver(*call.link);
    }

    // Completes what the engines have done, moves the queue on, connects as needed and sets
    // the timer.
    void settle() {
        for (const auto& link : links_) pump(*link);
        dispatch();
    }

    // Completes the engine's done requests.
    void deliver(Link& link) {
        while (auto done = link.engine.completed()) {
            auto found = link.calls.find(done->ticket);
            if (found == link.calls.end())
                continue;
            const std::uint64_t id = found->second;
            spare_tickets_.push_back(link.calls.extract(found));
            finish(id, std::move(done->result));
        }
    }

    // Whether the connection, with nothing in flight, holds bytes or its end: out of step or
    // gone, it is replaced before a request goes out on it.
    static bool spoiltWhileIdle(asio::ip::tcp::socket& socket) {
        unsigned char byte;
        const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    // A connection with a free place for the next call, checked first when idle; null when
    // none: the least loaded of those up.
    Link* freeLink() {
        Link* best = nullptr;
        for (const auto& link : links_) {
            if (!link->up() || link->load() >= depth_ || (best && link->load() >= best->load()))
                continue;
            if (link->engine.inFlight() == 0 && !link->writing &&
                Clock::now() - link->heard >= kIdle && spoiltWhileIdle(link->socket)) {
                // Nothing was written to it: the end completes no call.
                lose(*link, 0, false);
                continue;
            }
            best = link.get();
            if (best->load() == 0)
                break;
        }
        return best;
    }

    // The queue goes out on the connections with a free place; connections are made for what
    // is left.
    void dispatch() {
        if (closed_)
            return;
        if (!queue_.empty())
            expireQueue(Clock::now());
        // Every free place taken first, then each connection written once.
        Link* touched[2] = {nullptr, nullptr};
        bool more_touched = false;
        while (!queue_.empty()) {
            Link* link = freeLink();
            if (!link)
                break;
            const std::uint64_t id = queue_.front();
            queue_.pop_front();
            Call& call = calls_[id];
            call.link = link;
            call.ticket = link->engine.submit(std::move(call.request), call.timeout, call.start);
            addTicket(*link, call.ticket, id);
            if (!touched[0] || touched[0] == link)
                touched[0] = link;
            else if (!touched[1] || touched[1] == link)
                touched[1] = link;
            else
                more_touched = true;
        }
        if (deferring_ > 0) {
            // Completions are being delivered: what they start goes out in one write after.
            for (const auto& link : links_)
                link->due = link->due || more_touched || link.get() == touched[0] ||
                            link.get() == touched[1];
        } else if (more_touched) {
            for (const auto& link : links_) pump(*link);
        } else {
            for (Link* link : touched)
                if (link)
                    pump(*link);
        }
        if (queue_.empty())
            queue_in_order_ = true;
        // Connections for the calls still waiting, one attempt for each connection.
        std::size_t waiting = queue_.size();
        for (const auto& link : links_)
            if (link->connecting)
                waiting -= std::min(waiting, depth_);
        for (const auto& link : links_) {
            if (waiting == 0)
                break;
            if (!link->engine.open() && !link->connecting && !link->backing_off) {
                connect(*link);
                waiting -= std::min(waiting, depth_);
            }
        }
    }

    // Calls whose deadline passed in the queue: they were never written.
    void expireQueue(Clock::time_point now) {
        if (queue_.empty() || nextQueued() > now)
            return;
        Ids left = ids();
        Ids late = ids();
        for (const std::uint64_t id : queue_)
            (calls_[id].deadline <= now ? late : left).push_back(id);
        queue_.swap(left);
        for (const std::uint64_t id : late) {
            const Call& call = calls_[id];
            finish(id, Engine::unwritten(call.timeout, waitedFor()));
        }
    }

    // What the queue waited for.
    std::string waitedFor() const {
        std::size_t up = 0;
        bool connecting = false;
        for (const auto& link : links_) {
            up += link->up();
            connecting = connecting || link->connecting;
        }
        if (up > 0)
            return "every place on " + std::to_string(up) + " connection" + (up > 1 ? "s" : "") +
                   " taken";
        if (connecting)
            return "connecting to " + peer();
        return "no connection" +
               (last_connect_error_.empty() ? "" : " (" + last_connect_error_ + ")");
    }

    Clock::time_point nextQueued() const {
        if (queue_.empty())
            return Clock::time_point::max();
        if (queue_in_order_)
            return calls_.at(queue_.front()).deadline;
        Clock::time_point next = Clock::time_point::max();
        for (const std::uint64_t id : queue_) next = std::min(next, calls_.at(id).deadline);
        return next;
    }

    // Moves `link` on: completes what is done, drops a broken connection, writes and reads.
    // What is done completes before the write, so that the calls its handlers make go out
    // with it, in one send for the round.
    void pump(Link& link) {
        if (closed_)
            return;
        ++deferring_;
        deliver(link);
        --deferring_;
        link.due = false;
        if (link.up())
            write(link);
        if (!link.engine.open()) {
            // The stream ended: its socket goes. A connection being made stays; requests the
            // engine holds for the next connection get one.
            if (link.socket.is_open() && !link.connecting)
                dropSocket(link);
            if (link.engine.queued() > 0 && !link.connecting && !link.backing_off)
                connect(link);
        } else if (!link.connecting) {
            read(link);
        }
        deliver(link);
        if (deferring_ == 0)
            for (const auto& other : links_)
                if (other->due)
                    pump(*other);
    }

    void dropSocket(Link& link) {
        ++link.generation;
        link.writing = false;
        link.reading = false;
        asio::error_code ignored;
        link.socket.close(ignored);
    }

    void lose(Link& link, const Error& error) {
        link.engine.disconnect(error);
        dropSocket(link);
        deliver(link);
    }

    // The connection ended in a write or a read with errno `error` (0: its end).
    void lose(Link& link, int error, bool writing) {
        if (writing)
            link.engine.writeFailed(error);
        else
            link.engine.readFailed(error);
        dropSocket(link);
        deliver(link);
    }

    // Writes what the engine has, without waiting; waits for room when the socket has none.
    // Nothing is handed to the socket but what it takes at once, so that a request whose
    // deadline passes before its turn never leaves.
    void write(Link& link) {
        if (link.writing || !link.up())
            return;
        // No deadline is before the timer's: only past it may one have passed unseen.
        const Clock::time_point now = Clock::now();
        if (now >= armed_)
            link.engine.tick(now);
        for (;;) {
            const auto [data, size] = link.engine.output();
            if (size == 0)
                return;
            const ssize_t sent =
                ::send(link.socket.native_handle(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                link.engine.written(static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            return lose(link, errno, true);
        }
        link.writing = true;
        link.socket.async_wait(asio::socket_base::wait_write,
                               [self = shared_from_this(), &link,
                                generation = link.generation](const asio::error_code& error) {
                                   const Handling handling(*self);
                                   if (self->closed_ || generation != link.generation)
                                       return;
                                   link.writing = false;
                                   if (error)
                                       self->lose(link, errnoOf(error), true);
                                   self->pump(link);
                                   self->dispatch();
                               });
    }

    // Reads into the engine's room for input as soon as bytes come. The reactor reads when
    // the socket turns readable (no wait armed anew for each read), and tries at once only
    // after a read that left bytes behind.
    void read(Link& link) {
        if (link.reading)
            return;
        link.reading = true;
        const auto [room, free] = link.engine.input();
        link.socket.async_read_some(
            asio::buffer(room, free),
            [self = shared_from_this(), &link, generation = link.generation](
                const asio::error_code& error, std::size_t got) {
                const Handling handling(*self);
                if (self->closed_ || generation != link.generation)
                    return;
                link.reading = false;
                if (error) {
                    self->lose(link, errnoOf(error), false);
                } else {
                    link.heard = Clock::now();
                    link.engine.received(got);
                }
                self->pump(link);
                self->dispatch();
            });
    }

    // The errno that the engine words an error of the socket's by: 0 for the end of the
    // stream.
    static int errnoOf(const asio::error_code& error) {
        if (error == asio::error::eof)
            return 0;
        if (error == asio::error::connection_reset)
            return ECONNRESET;
        return error.category() == asio::system_category() ? error.value() : EIO;
    }

    // Resolves (a literal needs no resolver) and connects within the connect timeout.
    void connect(Link& link) {
        dropSocket(link);  // what was pending on the last connection ends, ignored
        link.connecting = true;
        link.connect_timed_out = false;
        const std::uint64_t generation = link.generation;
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
                        link, link.connect_timed_out
                                  ? Engine::resolveTimedOut(self->options_.host,
                                                            self->options_.connect_timeout)
                                  : Engine::resolveFailed(self->options_.host, error.message()));
                self->connectTo(link, generation, found);
            });
    }

    template <class Endpoints>
    void connectTo(Link& link, std::uint64_t generation, const Endpoints& endpoints) {
        asio::async_connect(link.socket, endpoints,
                            [self = shared_from_this(), &link, generation](
                                const asio::error_code& error, const asio::ip::tcp::endpoint&) {
                                const Handling handling(*self);
                                if (self->closed_ || generation != link.generation)
                                    return;
                                if (link.connect_timed_out)
                                    return self->connectFailed(
                                        link, Engine::connectTimedOut(
                                                  self->peer(), self->options_.connect_timeout));
                                if (error)
                                    return self->connectFailed(
                                        link, Engine::connectFailed(self->peer(), error.message()));
                                asio::error_code ignored;
                                link.socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                                link.socket.non_blocking(true, ignored);
                                link.connecting = false;
                                link.failures = 0;
                                link.heard = Clock::now();
                                link.connect_timer.cancel();
                                link.engine.connected();
                                self->pump(link);
                                self->dispatch();
                            });
    }

    // The connection could not be made: it is tried again after a growing delay. With no
    // other connection up or being made, the calls waiting fail with `error`; otherwise they
    // wait for the connections that are.
    void connectFailed(Link& link, const Error& error) {
        link.connecting = false;
        dropSocket(link);
        last_connect_error_ = error.message();
        const unsigned doublings = std::min(link.failures++, 6u);
        const milliseconds delay = std::min(kFirstRetry * (1 << doublings), kMostRetry);
        link.backing_off = true;
        link.connect_timer.expires_after(delay);
        link.connect_timer.async_wait(
            [self = shared_from_this(), &link](const asio::error_code& failed) {
                const Handling handling(*self);
                if (failed || self->closed_)
                    return;
                link.backing_off = false;
                self->pump(link);
                self->dispatch();
            });
        bool healthy = false;
        for (const auto& other : links_)
            healthy = healthy || other->engine.open() || other->connecting;
        if (!healthy) {
            Ids waiting = ids();
            waiting.swap(queue_);
            queue_in_order_ = true;
            for (const std::uint64_t id : waiting) finish(id, error);
            for (const auto& other : links_) {
                other->engine.fail(error);
                deliver(*other);
            }
        }
        dispatch();
    }

    // The timer waits for the earliest deadline of any call (each call's is set when it is
    // made), set again only when an earlier one comes; when it fires, whatever is due is, and
    // it waits for the earliest left.
    void arm() {
        Clock::time_point next = nextQueued();
        for (const auto& link : links_) next = std::min(next, link->engine.nextDeadline());
        armAt(next);
    }

    void armAt(Clock::time_point next) {
        if (closed_ || next >= armed_)
            return;
        armed_ = next;
        timer_.expires_at(next);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            const Handling handling(*self);
            if (error || self->closed_)
                return;
            self->armed_ = Clock::time_point::max();
            const Clock::time_point now = Clock::now();
            // The engines first: a connection given up goes before the queue moves on.
            for (const auto& link : self->links_) {
                link->engine.tick(now);
                self->pump(*link);
            }
            self->expireQueue(now);
            self->dispatch();
            self->arm();
        });
    }

    asio::any_io_executor executor_;
    Options options_;
    std::size_t depth_;
    std::vector<std::unique_ptr<Link>> links_;
    asio::steady_timer timer_;
    Clock::time_point armed_ = Clock::time_point::max();
    std::unordered_map<std::uint64_t, Call> calls_;  // every call pending, by id
    std::vector<CallNode> spare_calls_;
    std::vector<TicketNode> spare_tickets_;
    hws::BlockCache blocks_{64};  // before the queues of ids, which give their blocks back to it
    Ids queue_ = ids();           // the ids of those not yet on a connection
    // Whether the queue's deadlines rise from front to back, as when the calls share a timeout.
    bool queue_in_order_ = true;
    std::uint64_t ids_ = 0;
    std::string last_connect_error_;
    bool closed_ = false;
    int handling_ = 0;
    int initiating_ = 0;
    int deferring_ = 0;  // while completions are delivered before a write
};

void Canceller::operator()(asio::cancellation_type_t type) const {
    if (const std::shared_ptr<Core> held = core.lock())
        held->cancelCall(id, type);
}

}  // namespace async_detail

AsyncClient::AsyncClient(executor_type executor, Options options, AsyncOptions async)
    : core_(std::make_shared<async_detail::Core>(std::move(executor), std::move(options), async)) {}

AsyncClient::AsyncClient(AsyncClient&& other) noexcept = default;

AsyncClient& AsyncClient::operator=(AsyncClient&& other) noexcept {
    if (this != &other) {
        if (core_)
            core_->close();
        core_ = std::move(other.core_);
    }
    return *this;
}

AsyncClient::~AsyncClient() {
    if (core_)
        core_->close();
}

void AsyncClient::cancel() {
    if (core_)
        core_->cancel();
}

void AsyncClient::close() {
    if (core_)
        core_->close();
}

AsyncClient::executor_type AsyncClient::get_executor() const noexcept {
    return core_->executor();
}

std::uint64_t AsyncClient::start(async_detail::Core& core, Request request,
                                 std::optional<std::chrono::milliseconds> timeout,
                                 async_detail::CompletionPtr completion) {
    return core.call(std::move(request), timeout, std::move(completion));
}

}  // namespace hwsclient
