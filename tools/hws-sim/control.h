// The control socket: a Unix socket through which a test changes the fault rules and reads
// the counters while the simulator runs.
#ifndef HWS_SIM_CONTROL_H
#define HWS_SIM_CONTROL_H

#include <asio.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "counters.h"
#include "journal.h"
#include "rule_book.h"

class ControlServer {
  public:
    // Listens on `path` with mode 0600. A socket left there by a simulator that has gone is
    // replaced; throws std::runtime_error naming the problem when it cannot listen. The rules
    // and counters are read and changed under `lock`, which the sessions share.
    ControlServer(asio::io_context& io, const std::string& path, RuleBook& rules,
                  const Counters& counters, std::mutex& lock, Journal& journal);
    // Removes the socket file.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Closes the socket and every control connection.
    void stop();

  private:
    class Client;
    void accept();

    std::string path_;
    RuleBook& rules_;
    const Counters& counters_;
    std::mutex& lock_;
    Journal& journal_;
    asio::local::stream_protocol::acceptor acceptor_;
    asio::steady_timer retry_;
    std::set<std::shared_ptr<Client>> clients_;
};

#endif  // HWS_SIM_CONTROL_H
