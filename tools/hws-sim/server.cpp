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
               uint64_t seed)
    : journal_(journal),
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
    signals_.async_wait([this](const asio::error_code& error, int signal) {
        if (!error)
            stop(signal == SIGINT ? "SIGINT" : "SIGTERM");
    });
    accept();
}

void Server::accept() {
    acceptor_.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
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
        if (sessions_.size() >= limits_.max_connections) {
            asio::error_code ignored;
            const auto peer = socket.remote_endpoint(ignored);
            ++refused_;
            journal_.log((ignored ? std::string("unknown peer") : endpointText(peer)) +
                         " refused: " + std::to_string(sessions_.size()) +
                         " connections open, the most --max-connections allows");
            socket.close(ignored);
            return accept();
        }
        auto session = std::make_shared<Session>(std::move(socket), *this, ++connections_);
        sessions_.insert(session);
        counters_.opened(connections_, session->peer());
        session->start();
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
    if (misses_++ == 0)
        first_miss_ = what;
    counters_.miss(connection);
}

void Server::exchangeDone(bool answered, size_t faults) {
    answers_ += answered;
    faults_applied_ += faults;
    if (++exchanges_ == exit_after_)
        stop("after " + std::to_string(exchanges_) + " requests");
}

void Server::stop(const std::string& why) {
    if (!acceptor_.is_open())
        return;
    journal_.log("stopping (" + why + "), closing " + std::to_string(sessions_.size()) +
                 " connection(s)");
    asio::error_code ignored;
    acceptor_.close(ignored);
    signals_.cancel(ignored);
    accept_retry_.cancel();
    for (const auto& session : sessions_) session->stop();
    sessions_.clear();
    if (on_stop_)
        on_stop_();
}
