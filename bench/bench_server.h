// The hardware server's side of the benchmarks: a thread of the benchmark process on
// 127.0.0.1:8877 that answers every request at once with a payload of the size set, over
// blocking sockets with one write per answer. One thread waits on all connections with poll,
// so that a connection costs the server no thread of its own.
#ifndef HWS_BENCH_SERVER_H
#define HWS_BENCH_SERVER_H

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "hwskit/listener.h"

namespace hwsbench {

class BenchServer {
  public:
    BenchServer();  // exits the process when the port is taken
    ~BenchServer();
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    // Payload bytes of each answer from now on, 0 to 65535.
    void setAnswerSize(size_t size) { answer_size_ = size; }
    // Milliseconds the server waits before each answer.
    void setDelay(int milliseconds) { delay_ms_ = milliseconds; }

  private:
    void run();
    bool answer(int fd);  // false when the connection has ended

    hwskit::Listener listener_;
    int stop_pipe_[2] = {-1, -1};
    std::atomic<size_t> answer_size_{0};
    std::atomic<int> delay_ms_{0};
    std::vector<unsigned char> request_;
    std::vector<unsigned char> answer_;
    std::thread thread_;
};

}  // namespace hwsbench

#endif  // HWS_BENCH_SERVER_H
