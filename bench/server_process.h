// A server as a child of the benchmarks, on a free port, with the CPU time its threads use:
// hws-sim, or the bench server as a process of its own.
#ifndef HWS_BENCH_SERVER_PROCESS_H
#define HWS_BENCH_SERVER_PROCESS_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace hwsbench {

class ServerProcess {
  public:
    // hws-sim --listen 127.0.0.1:0 --quiet with `args`.
    static ServerProcess sim(const std::vector<std::string>& args);
    // The bench server answering with `answer` payload bytes.
    static ServerProcess floor(size_t answer);
    ~ServerProcess();  // ends it
    ServerProcess(ServerProcess&& other) noexcept : pid_(other.pid_), port_(other.port_) {
        other.pid_ = -1;
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    unsigned short port() const { return port_; }
    // CPU time of all its threads so far, in microseconds.
    double cpuMicros() const;
    // Whether the benchmarks know where hws-sim and the bench server's program are.
    static bool available();

  private:
    // Starts `binary` with `args` and waits for its line "... listening on 127.0.0.1:PORT";
    // exits the benchmarks when it cannot.
    ServerProcess(const char* binary, std::vector<std::string> args);
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

}  // namespace hwsbench

#endif  // HWS_BENCH_SERVER_PROCESS_H
