// A batch through the engine: requests written as its window has room, answers read as they
// come, each request within its own deadline, the connection replaced after a failure of the
// stream for the requests not yet written.
#include "pipeline.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hwsclient/engine.h"
#include "result_codes.h"

namespace hws {

namespace {

using hwsclient::Engine;
using hwsclient::Error;
using hwsclient::Reply;
using hwsclient::Result;

class Batch {
  public:
    Batch(PipelineLink& link, const std::vector<hwsclient::Request>& requests, std::size_t depth,
          std::vector<Result<Reply>>& results)
        : link_(link),
          requests_(requests),
          depth_(std::max<std::size_t>(depth, 1)),
          engine_(depth_, *link.sequence),
          results_(results) {
        // The last batch's replies lend their buffers to this one's, so that a caller who
        // keeps its results allocates (and faults in) nothing for the answers of the next.
        for (Result<Reply>& result : results_)
            if (result)
                engine_.reuse(std::move(result.value().data));
        results_.resize(requests.size(), Reply{});
        engine_.peer(link.host, link.port);
    }

    void run() {
        // A connection the server closed, or that holds bytes, while it was idle is replaced
        // before a request goes out on it.
        if (*link_.fd >= 0 && idleState(*link_.fd) == Idle::clean)
            engine_.connected();
        while (done_ < requests_.size()) {
            // Requests enter the window as it has room, each deadline running from then.
            const Clock::time_point now = Clock::now();
            while (submitted_ < requests_.size() && engine_.queued() + engine_.inFlight() < depth_)
                engine_.submit(requests_[submitted_++], link_.timeout, now);
            if (!engine_.open() && !connect())
                break;
            const bool blocked = write();
            // What the write completed at once (a request too long for the header) is done; with
            // no request left waiting for its answer, the next ones are taken, not waited for.
            collect();
            if (done_ == submitted_)
                continue;
            if (blocked)
                waitBoth();
            else
                receive();
            engine_.tick(Clock::now());
            collect();
        }
        *link_.sequence = engine_.nextCorrelator();
        // Answers still owed to requests that have failed would come as stale bytes.
        if (*link_.fd >= 0 && (!engine_.open() || engine_.inFlight() > 0))
            link_.disconnect();
    }

  private:
    // A new connection for the requests waiting; false when none could be made, every
    // request not done then failed with the reason.
    bool connect() {
        Result<int> socket = link_.connect(deadlineIn(link_.timeout));
        if (socket) {
            engine_.connected();
            return true;
        }
        engine_.fail(socket.error());
        collect();
        for (; submitted_ < requests_.size(); ++submitted_) {
            results_[submitted_] = socket.error();
            ++done_;
        }
        return false;
    }

    // Writes what the engine has; whether some of it waits for room in the socket.
    bool write() {
        for (;;) {
            const auto [data, size] = engine_.output();
            if (size == 0)
                return false;
            const ssize_t sent = send(*link_.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                engine_.written(static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && (wouldBlock(errno) || errno == EINTR))
                return true;
            engine_.writeFailed(errno);
            link_.disconnect();
            return false;
        }
    }

    // Reads what comes, waiting for it until the next deadline.
    void receive() {
        if (engine_.open())
            read(link_.receive);
    }

    // Reads once through `recv`: what came into the engine, or the connection's end.
    template <class Receive>
    void read(const Receive& recv) {
        const auto [room, free] = engine_.input();
        const ssize_t got = recv(room, free, engine_.nextDeadline());
        if (got > 0)
            return engine_.received(static_cast<std::size_t>(got));
        if (got < 0 && (wouldBlock(errno) || errno == EINTR || errno == ETIMEDOUT))
            return;
        engine_.readFailed(got < 0 ? errno : 0);
        link_.disconnect();
    }

    // Requests wait for room in the socket: waits until it has room or answers come, and
    // takes what came.
    void waitBoth() {
        const int ready = waitFor(*link_.fd, POLLIN | POLLOUT, engine_.nextDeadline());
        if (ready < 0 && errno != EINTR)
            return lose(Engine::waitFailed(engine_.peer(), errno));
        if (ready > 0)
            read([this](void* data, std::size_t size, Deadline) {
                return ::recv(*link_.fd, data, size, MSG_DONTWAIT);
            });
    }

    void lose(const Error& error) {
        engine_.disconnect(error);
        link_.disconnect();
    }

    void collect() {
        while (auto completion = engine_.completed()) {
            results_[completion->ticket - 1] = std::move(completion->result);
            ++done_;
        }
    }

    PipelineLink& link_;
    const std::vector<hwsclient::Request>& requests_;
    const std::size_t depth_;
    Engine engine_;
    std::vector<Result<Reply>>& results_;  // each set once its request is done
    std::size_t submitted_ = 0;
    std::size_t done_ = 0;
};

}  // namespace

void runPipeline(PipelineLink& link, const std::vector<hwsclient::Request>& requests,
                 std::size_t depth, std::vector<Result<Reply>>& results) {
    Batch(link, requests, depth, results).run();
}

}  // namespace hws
