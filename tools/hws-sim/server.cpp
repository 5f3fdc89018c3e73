#include "server.h"

#include <csignal>

#include "endpoint_text.h"

namespace {

// After a failed accept (out of descriptors, for one), wait this long before the next.
const auto ACCEPT_RETRY = std::chrono::milliseconds(200);

}  // namespace

Server::Server(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, RunState& run,
               AnswerSource& answers, Journal& journal, const Limits& limits,
               const Serving& serving)
    : io_(io),
      run_(run),
      answers_(answers),
      journal_(journal),
      limits_(limits),
      serving_(serving),
      acceptor_(io),
      signals_(io, SIGINT, SIGTERM),
      accept_retry_(io) {
    // These calls throw on failure. The address option must be set before bind() to have an effect
    // on it.
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    if (serving_.threads.empty())
        serving_.threads.push_back(&io);
    for (asio::io_context* context : serving_.threads) {
        if (context == &io)
            continue;
        // A serving context has no work before its first connection, and its run() would return at
        // once without this guard.
        busy_.push_back(asio::make_work_guard(*context));
        // Its reactor's descriptors are opened now, not with its first connection, so that a
        // run holds the same descriptors whenever its connections are closed.
        asio::steady_timer open(*context);
    }
    signals_.async_wait([this](const asio::error_code& error, int signal) {
        // Cancelling the signal set during the shutdown also completes this wait, with an error,
        // and must not count as a signal.
        if (!error)
            stopRun(signal == SIGINT ? "SIGINT" : "SIGTERM");
    });
    accept();
}

void Server::accept() {
    asio::io_context& serving = *serving_.threads[next_thread_++ % serving_.threads.size()];
    acceptor_.async_accept(
        serving, [this](const asio::error_code& error, asio::ip::tcp::socket socket) {
            if (error == asio::error::operation_aborted || !acceptor_.is_open())
                return;
            if (error) {
                journal_.log("accept failed: " + error.message());
                accept_retry_.expires_after(ACCEPT_RETRY);
                accept_retry_.async_wait([this](const asio::error_code& waited) {
                    if (!waited)
                        accept();
                });
                return;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            if (sessions_.size() >= limits_.max_connections) {
                const size_t open = sessions_.size();
                lock.unlock();
                asio::error_code ignored;
                const auto peer = socket.remote_endpoint(ignored);
                ++refused_;
                journal_.log((ignored ? std::string("unknown peer") : endpointText(peer)) +
                             " refused: " + std::to_string(open) +
                             " connections open, the most --max-connections allows");
                socket.close(ignored);
                return accept();
            }
            auto session = std::make_shared<Session>(
                std::move(socket), ++connections_,
                Session::Collaborators{*this, run_, answers_, journal_, limits_.idle_ms,
                                       serving_.concurrent});
            sessions_.insert(session);
            lock.unlock();
            // The session runs on its own thread's context from its first step.
            asio::post(session->executor(), [session] { session->start(); });
            accept();
        });
}

std::string Server::summary() const {
    return "served " + std::to_string(connections_) + " connection(s) (" +
           std::to_string(refused_) + " refused), " + run_.totals(answers_.countsMisses());
}

void Server::closed(const std::shared_ptr<Session>& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a stop the set has been emptied already, and erasing a session that is not in it does
    // nothing.
    sessions_.erase(session);
}

void Server::stopRun(const std::string& why) {
    if (!run_.stop())
        return;
    // The acceptor, the signals and the control socket are the listening context's; each
    // session is its own thread's.
    asio::post(io_, [this, why] {
        std::set<std::shared_ptr<Session>> sessions;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taking the whole set under the lock lets the sessions be told to stop without
            // holding it.
            sessions.swap(sessions_);
        }
        journal_.log("stopping (" + why + "), closing " + std::to_string(sessions.size()) +
                     " connection(s)");
        asio::error_code ignored;
        acceptor_.close(ignored);
        signals_.cancel(ignored);
        accept_retry_.cancel();
        for (const auto& session : sessions)
            asio::post(session->executor(), [session] { session->stop(); });
        // Without their guards the serving contexts return from run() once their sessions have no
        // work left.
        busy_.clear();
        if (on_stop_)
            on_stop_();
    });
}
