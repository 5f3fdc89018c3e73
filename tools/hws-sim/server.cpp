#include "server.h"

#include <csignal>

#include "session.h"

namespace {

// After a failed accept (out of descriptors, for one), wait this long before the next.
const auto ACCEPT_RETRY = std::chrono::milliseconds(200);

}  // namespace

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

Server::Server(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint,
               const SimConfig& config, Journal& journal, uint64_t exit_after, const Limits& limits,
               uint64_t seed, const Serving& serving)
    : io_(io),
      serving_(serving),
      journal_(journal),
      responder_(config.inventory),
      rules_(seed),
      exit_after_(exit_after),
      limits_(limits),
      acceptor_(io),
      signals_(io, SIGINT, SIGTERM),
      accept_retry_(io) {
    for (size_t i = 0; i < config.faults.size(); ++i) {
        rules_.add(config.faults[i], i + config.option_faults < config.faults.size()
                                         ? RuleSource::config
                                         : RuleSource::option);
    }
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    if (serving_.threads.empty())
        serving_.threads.push_back(&io);
    for (asio::io_context* context : serving_.threads) {
        if (context == &io)
            continue;
        busy_.push_back(asio::make_work_guard(*context));
        // Its reactor's descriptors are opened now, not with its first connection, so that a
        // run holds the same descriptors whenever its connections are closed.
        asio::steady_timer open(*context);
    }
    signals_.async_wait([this](const asio::error_code& error, int signal) {
        if (!error)
            stop(signal == SIGINT ? "SIGINT" : "SIGTERM");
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
            auto session = std::make_shared<Session>(std::move(socket), *this, ++connections_,
                                                     serving_.concurrent);
            sessions_.insert(session);
            counters_.opened(connections_, session->peer());
            lock.unlock();
            // The session runs on its own thread's context from its first step.
            asio::post(session->executor(), [session] { session->start(); });
            accept();
        });
}

void Server::record(const nlohmann::ordered_json& entry) {
    if (!journal_.record(entry))
        stop("the record cannot be written");
}

std::string Server::summary() const {
    const Origin& origin = *origin_;
    return "served " + std::to_string(connections_) + " connection(s) (" +
           std::to_string(refused_) + " refused), " + std::to_string(exchanges_) + " request(s), " +
           std::to_string(answers_) + " answer(s), " + std::to_string(faults_applied_) +
           " fault(s) applied" +
           (origin.replay && !origin.diff
                ? ", " + std::to_string(misses_) + " request(s) matching no recorded one"
                : "");
}

void Server::missed(uint64_t connection, const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (misses_++ == 0)
        first_miss_ = what;
    counters_.miss(connection);
}

std::optional<std::vector<FaultRule>> Server::admit(const Header& request, uint64_t connection,
                                                    uint64_t nth) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once as many requests as --exit-after allows are in, no more are answered.
    if (stopping_ || (exit_after_ > 0 && admitted_ >= exit_after_))
        return std::nullopt;
    ++admitted_;
    std::vector<FaultRule> hits = rules_.match(request, connection, nth);
    counters_.request(connection);
    counters_.faults(connection, hits.size());
    return hits;
}

const Exchange* Server::recorded(const Header& request, const unsigned char* payload,
                                 std::string* near_miss) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Exchange* found = origin_->replay->find(request, payload);
    if (!found)
        *near_miss = origin_->replay->nearMiss(request, payload);
    return found;
}

void Server::compare(const Exchange* recorded, const Bytes& answer, const std::string& who) {
    std::lock_guard<std::mutex> lock(mutex_);
    compareWithRecording(*origin_, recorded, answer, journal_, who);
}

void Server::answered(uint64_t connection, uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_.answers(connection, count);
}

void Server::closed(const std::shared_ptr<Session>& session, uint64_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(session);
    counters_.closed(number);
}

bool Server::exchangeDone(uint64_t connection, uint64_t count, bool answered, size_t faults) {
    bool last = false;
    bool keep = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        counters_.answers(connection, count);
        answers_ += answered;
        faults_applied_ += faults;
        last = ++exchanges_ == exit_after_;
        keep = rules_.keepsPrevious();
    }
    if (last)
        stop("after " + std::to_string(exit_after_) + " requests");
    return keep;
}

void Server::stop(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    // The acceptor, the signals and the control socket are the listening context's; each
    // session is its own thread's.
    asio::post(io_, [this, why] {
        std::set<std::shared_ptr<Session>> sessions;
        {
            std::lock_guard<std::mutex> lock(mutex_);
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
        busy_.clear();
        if (on_stop_)
            on_stop_();
    });
}
