// The listening side: accepts connections, one session each, and ends on a signal or after
// the requested number of requests.
#ifndef HWS_SIM_SERVER_H
#define HWS_SIM_SERVER_H

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "config.h"
#include "journal.h"
#include "proxy.h"
#include "responder.h"

class Session;

class Server {
  public:
    // Listens on `endpoint`; throws std::system_error when it cannot. `exit_after` 0 means
    // no limit.
    Server(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, const SimConfig& config,
           Journal& journal, uint64_t exit_after);

    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    const Responder& responder() const { return responder_; }
    const std::vector<FaultRule>& faults() const { return config_.faults; }
    Journal& journal() { return journal_; }
    // Where the answers come from besides the responder; none unless set before io runs.
    Origin& origin() { return *origin_; }
    void setOrigin(Origin& origin) { origin_ = &origin; }
    // Whether sessions keep their last answer, for a stale rule.
    bool keepsPrevious() const { return keeps_previous_; }

    // Called by a session when one of its exchanges is over.
    void exchangeDone();
    // Called by a session that has closed its connection.
    void closed(const std::shared_ptr<Session>& session) { sessions_.erase(session); }

  private:
    void accept();
    void stop(const std::string& why);

    const SimConfig& config_;
    Journal& journal_;
    Origin none_;
    Origin* origin_ = &none_;
    Responder responder_;
    bool keeps_previous_;
    uint64_t exit_after_;
    uint64_t exchanges_ = 0;
    uint64_t connections_ = 0;
    asio::ip::tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer accept_retry_;
    std::set<std::shared_ptr<Session>> sessions_;
};

// "ADDR:PORT", with the address in brackets for IPv6.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

#endif  // HWS_SIM_SERVER_H
