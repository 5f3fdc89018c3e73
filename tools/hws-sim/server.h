// The listening side: accepts connections, one session each, and ends on a signal or after
// the requested number of requests.
#ifndef HWS_SIM_SERVER_H
#define HWS_SIM_SERVER_H

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "config.h"
#include "counters.h"
#include "journal.h"
#include "proxy.h"
#include "responder.h"
#include "rule_book.h"

class Session;

// The bounds on what clients may hold of the simulator.
struct Limits {
    uint64_t max_connections = 1000;  // open at once; more are refused
    unsigned int idle_ms = 0;         // a partial message idle this long is closed; 0: never
};

class Server {
  public:
    // Listens on `endpoint`; throws std::system_error when it cannot. `exit_after` 0 means
    // no limit. `seed` decides the rules' draws.
    Server(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, const SimConfig& config,
           Journal& journal, uint64_t exit_after, const Limits& limits, uint64_t seed);

    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    const Responder& responder() const { return responder_; }
    // The fault rules in force, which the control socket may change at any time.
    RuleBook& rules() { return rules_; }
    Counters& counters() { return counters_; }
    Journal& journal() { return journal_; }
    unsigned int idleMs() const { return limits_.idle_ms; }
    // Writes `entry` to the record; a record that cannot be written stops the simulator.
    void record(const nlohmann::ordered_json& entry);
    // One line of what was served: connections, requests, answers and faults applied.
    std::string summary() const;
    // Where the answers come from besides the responder; none unless set before io runs.
    Origin& origin() { return *origin_; }
    void setOrigin(Origin& origin) { origin_ = &origin; }
    // Whether sessions keep their last answer, for a stale rule.
    bool keepsPrevious() const { return rules_.hasStale(); }
    // Called once when the server stops, for what else keeps the io_context running.
    void onStop(std::function<void()> then) { on_stop_ = std::move(then); }

    // Called by a session when one of its exchanges is over: whether an answer went out and
    // how many fault rules applied.
    void exchangeDone(bool answered, size_t faults);
    // Called by a session whose request, described by `what`, matched no recorded one.
    void missed(uint64_t connection, const std::string& what);
    // With --replay: the requests that matched no recorded one, and the first of them.
    uint64_t misses() const { return misses_; }
    const std::string& firstMiss() const { return first_miss_; }
    // Called by a session that has closed its connection.
    void closed(const std::shared_ptr<Session>& session, uint64_t number) {
        sessions_.erase(session);
        counters_.closed(number);
    }

  private:
    void accept();
    void stop(const std::string& why);

    Journal& journal_;
    Origin none_;
    Origin* origin_ = &none_;
    Responder responder_;
    RuleBook rules_;
    Counters counters_;
    std::function<void()> on_stop_;
    uint64_t exit_after_;
    Limits limits_;
    uint64_t exchanges_ = 0;
    uint64_t answers_ = 0;
    uint64_t faults_applied_ = 0;
    uint64_t connections_ = 0;
    uint64_t refused_ = 0;
    uint64_t misses_ = 0;
    std::string first_miss_;
    asio::ip::tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer accept_retry_;
    std::set<std::shared_ptr<Session>> sessions_;
};

// "ADDR:PORT", with the address in brackets for IPv6.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

#endif  // HWS_SIM_SERVER_H
