// The hardware server's side of the benchmarks: a thread of the benchmark process on
// 127.0.0.1:8877 that answers every request at once with a payload of the size set. One thread
// waits on all connections with poll, so that a connection costs the server no thread of its
// own; each read takes whatever a connection has sent, and every request complete in it is
// answered in one write, so that pipelined requests cost it one read and one write a batch.
#ifndef HWS_BENCH_SERVER_H
#define HWS_BENCH_SERVER_H

#include <atomic>
#include <cstddef>
#include <map>
#include <thread>
#include <vector>

#include "hwskit/listener.h"

namespace hwsbench {

class BenchServer {
  public:
    // Listens on 127.0.0.1:`port` (0: a free one); exits the process when it cannot.
    explicit BenchServer(unsigned short port = 8877);
    unsigned short port() const { return listener_.port(); }
    ~BenchServer();
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    // Payload bytes of each answer from now on, 0 to 65535.
    void setAnswerSize(size_t size) { answer_size_ = size; }
    // Milliseconds the server waits before each write of answers.
    void setDelay(int milliseconds) { delay_ms_ = milliseconds; }
    // CPU time of the server's thread so far, in microseconds.
    double cpuMicros() const;

  private:
    void run();
    bool answer(int fd);  // false when the connection has ended

    hwskit::Listener listener_;
    int stop_pipe_[2] = {-1, -1};
    std::atomic<size_t> answer_size_{0};
    std::atomic<int> delay_ms_{0};
    std::map<int, std::vector<unsigned char>> pending_;  // per connection: a request begun
    std::vector<unsigned char> in_;
    std::vector<unsigned char> out_;
    std::thread thread_;
};

}  // namespace hwsbench

#endif  // HWS_BENCH_SERVER_H
