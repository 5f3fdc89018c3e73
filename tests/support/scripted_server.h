// A hardware server played by a test on a free loopback port: the connections it accepts, in
// turn, each run the next of its scripts on the server's thread.
#ifndef HWS_TEST_SCRIPTED_SERVER_H
#define HWS_TEST_SCRIPTED_SERVER_H

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "fake_hws.h"

namespace hwstest {

class ScriptedServer {
  public:
    using Script = std::function<void(Conn&)>;
    // Listens on a free port and serves one connection with each script, in order; the
    // connection is closed after its script. Waits up to 10 s for each connection.
    explicit ScriptedServer(std::vector<Script> scripts);
    // Waits for the scripts to end.
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    unsigned short port() const { return listener_.port(); }
    // Connections accepted so far.
    int accepted() const { return accepted_; }

  private:
    hwskit::Listener listener_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// The answer to a version query `request` (as read), its payload the request's own.
Bytes echoAnswer(const Bytes& request);

}  // namespace hwstest

#endif  // HWS_TEST_SCRIPTED_SERVER_H
