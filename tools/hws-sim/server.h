// The listening side: accepts connections, one session each, spread over the threads that
// serve them, and ends on a signal or when a session ends the run. It hands each session what
// it shares with the others: the run's state, the answer source and the journal.
#ifndef HWS_SIM_SERVER_H
#define HWS_SIM_SERVER_H

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "answer_source.h"
#include "journal.h"
#include "run_state.h"
#include "session.h"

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

class Server : public SessionManager {
  public:
    // Listens on `endpoint`; throws std::system_error when it cannot.
    Server(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, RunState& run,
           AnswerSource& answers, Journal& journal, const Limits& limits,
           const Serving& serving = {});

    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    // Called once when the server stops, for what else keeps the io_context running.
    void onStop(std::function<void()> then) { on_stop_ = std::move(then); }
    // One line of what was served, once the sessions are done: connections, requests,
    // answers and faults applied.
    std::string summary() const;

    void closed(const std::shared_ptr<Session>& session) override;
    // Stops accepting and closes every connection; from any thread.
    void stopRun(const std::string& why) override;

  private:
    void accept();

    asio::io_context& io_;
    RunState& run_;
    AnswerSource& answers_;
    Journal& journal_;
    Limits limits_;
    Serving serving_;
    size_t next_thread_ = 0;
    // Keeps the serving threads' contexts running until the server stops.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy_;
    std::function<void()> on_stop_;
    asio::ip::tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer accept_retry_;
    std::mutex mutex_;  // over the sessions
    std::set<std::shared_ptr<Session>> sessions_;
    uint64_t connections_ = 0;
    uint64_t refused_ = 0;
};

#endif  // HWS_SIM_SERVER_H
