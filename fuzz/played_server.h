// The hardware server as the exchange fuzzer plays it: a thread of the fuzzer's process that
// accepts the library's connections on 127.0.0.1:8877, one after the other, reads each request
// and answers it with the bytes of the next record, piece by piece. It never makes the client wait
// out its read budget: when the client waits for bytes that the input does not have, the server
// closes.
#ifndef HWS_FUZZ_PLAYED_SERVER_H
#define HWS_FUZZ_PLAYED_SERVER_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_input.h"
#include "hwskit/listener.h"

namespace hwsfuzz {

class PlayedServer {
  public:
    // Binds and listens; exits the process when the port is taken.
    PlayedServer();
    PlayedServer(const PlayedServer&) = delete;
    PlayedServer& operator=(const PlayedServer&) = delete;

    // Serves the next connection with `records`. `client` is the thread that makes the calls.
    void start(const std::vector<Record>* records, pid_t client);
    // The client thread has returned from a call.
    void callDone() { ++calls_done_; }
    // The client has closed its side: waits for the server to end.
    void finish();
    // The connections accepted since start().
    size_t connections() const { return connections_; }

    // Whether the server sent, at some point of this run, a well-formed answer to the
    // `index`-th call (`call`) whose payload is the `length` bytes at `payload`, of which the
    // first `unchecked` are not compared.
    bool sentAnswer(const Call& call, size_t index, const unsigned char* payload, size_t length,
                    size_t unchecked = 0) const;

  private:
    void serve();
    int acceptNext();
    bool readRequest(int fd, std::vector<unsigned char>& request);
    void send(int fd, const unsigned char* data, size_t size);
    void waitForClient(int fd, size_t index);
    bool clientWaits(int fd) const;

    hwskit::Listener listener_;
    const std::vector<Record>* records_ = nullptr;
    pid_t client_ = 0;
    std::atomic<size_t> calls_done_{0};
    std::atomic<size_t> connections_{0};
    std::atomic<bool> finished_{false};
    std::thread thread_;
    mutable std::mutex sent_mutex_;
    std::vector<unsigned char> sent_;  // every byte written on the connection, in order
};

}  // namespace hwsfuzz

#endif  // HWS_FUZZ_PLAYED_SERVER_H
