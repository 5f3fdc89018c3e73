// The fault proxy's side towards the hardware server: one upstream connection per client
// connection, opened on its first forwarded request, over which requests go one at a time.
#ifndef HWS_SIM_PROXY_H
#define HWS_SIM_PROXY_H

#include <asio.hpp>
#include <functional>
#include <string>
#include <vector>

#include "answer.h"
#include "framing.h"

// The hardware server that --upstream names: the name as given, and the addresses it stands
// for, tried in turn.
struct UpstreamAddress {
    std::string name;
    std::vector<asio::ip::tcp::endpoint> endpoints;
};

class Upstream {
  public:
    // `address` must outlive the upstream connection.
    Upstream(const asio::any_io_executor& executor, const UpstreamAddress& address)
        : socket_(executor), address_(address) {}

    // Sends the whole message `request` (which must stay until `done`) and reads one
    // answer, connecting first the first time; `done` gets an empty text, or what went
    // wrong.
    void exchange(const Bytes& request, std::function<void(const std::string&)> done);
    // The whole answer last read.
    const Bytes& answer() const { return framing_.message(); }
    void close();

  private:
    void send(const Bytes& request, std::function<void(const std::string&)> done);
    void readAnswer(std::function<void(const std::string&)> done);

    asio::ip::tcp::socket socket_;
    const UpstreamAddress& address_;
    bool connected_ = false;
    Framing framing_;
};

#endif  // HWS_SIM_PROXY_H
