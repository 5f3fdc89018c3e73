// The connections of the two faces, which ConnectionKeeper opens and replaces: the legacy
// face's instance and the Client, and the capture of the request that a call would send.
#ifndef HWSQ_CONNECTIONS_H
#define HWSQ_CONNECTIONS_H

#include <hwsclient/client.h>

#include <chrono>
#include <memory>
#include <vector>

#include "connection.h"

namespace hwsq {

// An instance of the legacy face connected to localhost:8877; throws the library's code.
std::unique_ptr<Connection> connectLegacy();

// The Answer of a failed call of the Client.
Answer failed(const hwsclient::Error& error);

class ClientConnection final : public Connection {
  public:
    explicit ClientConnection(hwsclient::Client client) : client_(std::move(client)) {}
    void setTimeout(std::chrono::milliseconds timeout) { client_.setTimeout(timeout); }
    Answer bpaList() override;
    Answer vkBpaList(uint32_t manager) override;
    Answer fspList(uint32_t manager) override;
    Answer query(const QueryCodes& q, const Bytes& payload) override;
    Answer passThrough(const PassThruCommand& c) override;
    // `count` times `call`'s request, up to `depth` in flight; the answers in order.
    std::vector<Answer> pipeline(const Call& call, unsigned long count, unsigned depth);
    // It reconnects by itself in the next call.
    bool closed() const override { return client_.nativeHandle() < 0; }
    int descriptor() const override { return client_.nativeHandle(); }

  private:
    hwsclient::Client client_;
};

}  // namespace hwsq

#endif  // HWSQ_CONNECTIONS_H
