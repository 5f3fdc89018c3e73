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
#include "responder.h"

class Session;

// The bounds on what clients may hold of the simulator.
struct Limits {
    uint64_t max_connections = 1000;  // open at once; more are refused
    unsigned int idle_ms = 0;         // a partial message idle this long is closed; 0: never
};

class Server {
  public:
    // Listens on `endpoint`; throws std::system_error when it cannot. `exit_after` 0 means
    // no limit.
    Server(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, const SimConfig& config,
           Journal& journal, uint64_t exit_after, const Limits& limits);

    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    const Responder& responder() const { return responder_; }
    const std::vector<FaultRule>& faults() const { return config_.faults; }
    Journal& journal() { return journal_; }
    unsigned int idleMs() const { return limits_.idle_ms; }
    // Writes `entry` to the record; a record that cannot be written stops the simulator.
    void record(const nlohmann::ordered_json& entry);
    // One line of what was served: connections, requests, answers and faults applied.
    std::string summary() const;
    // Whether sessions keep their last answer, for a stale rule.
    bool keepsPrevious() const { return keeps_previous_; }

    // Called by a session when one of its exchanges is over: whether an answer went out and
    // how many fault rules applied.
    void exchangeDone(bool answered, size_t faults);
    // Called by a session that has closed its connection.
    void closed(const std::shared_ptr<Session>& session) { sessions_.erase(session); }

  private:
    void accept();
    void stop(const std::string& why);

    const SimConfig& config_;
    Journal& journal_;
    Responder responder_;
    bool keeps_previous_;
    uint64_t exit_after_;
    Limits limits_;
    uint64_t exchanges_ = 0;
    uint64_t answers_ = 0;
    uint64_t faults_applied_ = 0;
    uint64_t connections_ = 0;
    uint64_t refused_ = 0;
    asio::ip::tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer accept_retry_;
    std::set<std::shared_ptr<Session>> sessions_;
};

// "ADDR:PORT", with the address in brackets for IPv6.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

#endif  // HWS_SIM_SERVER_H
