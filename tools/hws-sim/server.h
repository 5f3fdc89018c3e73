// The listening side: accepts connections, one session each, spread over the threads that
// serve them, and ends on a signal or after the requested number of requests. What the
// sessions share (the rules, the counters, the replay, what --diff counts) is theirs under one
// lock, through the methods below.
#ifndef HWS_SIM_SERVER_H
#define HWS_SIM_SERVER_H

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// How connections are served.
struct Serving {
    // The contexts whose threads serve connections, each connection on one of them in turn;
    // empty: the listening context's own.
    std::vector<asio::io_context*> threads;
    bool concurrent = false;  // a connection's pipelined requests answered as each is ready
};

class Server {
  public:
    // Listens on `endpoint`; throws std::system_error when it cannot. `exit_after` 0 means
    // no limit. `seed` decides the rules' draws.
    Server(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, const SimConfig& config,
           Journal& journal, uint64_t exit_after, const Limits& limits, uint64_t seed,
           const Serving& serving = {});

    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    const Responder& responder() const { return responder_; }
    // The fault rules in force, which the control socket may change at any time, and the
    // counters, both under lock().
    RuleBook& rules() { return rules_; }
    Counters& counters() { return counters_; }
    std::mutex& lock() { return mutex_; }
    Journal& journal() { return journal_; }
    unsigned int idleMs() const { return limits_.idle_ms; }
    // Writes `entry` to the record; a record that cannot be written stops the simulator.
    void record(const nlohmann::ordered_json& entry);
    // One line of what was served: connections, requests, answers and faults applied.
    std::string summary() const;
    // Where the answers come from besides the responder; none unless set before io runs.
    const Origin& origin() const { return *origin_; }
    void setOrigin(Origin& origin) { origin_ = &origin; }
    // Called once when the server stops, for what else keeps the io_context running.
    void onStop(std::function<void()> then) { on_stop_ = std::move(then); }

    // The sessions' calls, each under the lock. A request's header has come: counts it and
    // returns the rules that hit it, or nothing when the simulator is stopping (no more
    // answers go out).
    std::optional<std::vector<FaultRule>> admit(const Header& request, uint64_t connection,
                                                uint64_t nth);
    // The recorded exchange that answers the request, taken in its turn; null, with the
    // closest recorded request in `*near_miss`, when none does.
    const Exchange* recorded(const Header& request, const unsigned char* payload,
                             std::string* near_miss);
    // For --diff: compares `answer` with the recording, logging differences after `who`.
    void compare(const Exchange* recorded, const Bytes& answer, const std::string& who);
    // `count` answers of `connection` went out whole.
    void answered(uint64_t connection, uint64_t count);
    // One exchange of `connection` is over: `count` answers went out whole, whether the answer
    // did, and how many fault rules applied. Whether sessions keep their last answer now, for
    // a stale rule.
    bool exchangeDone(uint64_t connection, uint64_t count, bool answered, size_t faults);
    // With --replay: a request of `connection`, described by `what`, matched no recorded one.
    void missed(uint64_t connection, const std::string& what);
    // The requests that matched no recorded one, and the first of them; once the sessions are
    // done.
    uint64_t misses() const { return misses_; }
    const std::string& firstMiss() const { return first_miss_; }
    // Called by a session that has closed its connection.
    void closed(const std::shared_ptr<Session>& session, uint64_t number);

  private:
    void accept();
    // Stops accepting and closes every connection; from any thread.
    void stop(const std::string& why);

    std::mutex mutex_;
    bool stopping_ = false;
    uint64_t admitted_ = 0;
    asio::io_context& io_;
    Serving serving_;
    size_t next_thread_ = 0;
    // Keeps the serving threads' contexts running until the server stops.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy_;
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
