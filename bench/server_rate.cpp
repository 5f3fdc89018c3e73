#include "server_rate.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "pipelined_floor.h"

namespace hwsbench {

bool serverRate(const ServerProcess& server, size_t connections, size_t depth, double seconds,
                double* rate, double* cpu_us) {
    using Clock = std::chrono::steady_clock;
    const size_t workers = std::min<size_t>(connections, 4);
    std::vector<std::unique_ptr<PipelinedFloor>> clients;
    for (size_t w = 0; w < workers; ++w)
        clients.push_back(std::make_unique<PipelinedFloor>(
            server.port(), connections / workers + (w < connections % workers), depth));
    std::vector<long> made(workers, 0);
    std::vector<std::thread> pool;
    const double cpu_start = server.cpuMicros();
    const auto start = Clock::now();
    const auto until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (size_t w = 0; w < workers; ++w)
        pool.emplace_back(
            [&, w] { made[w] = clients[w]->run(0, PipelinedFloor::kAnySize, until); });
    for (std::thread& thread : pool) thread.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    long all = 0;
    for (const long m : made) {
        if (m <= 0)
            return false;
        all += m;
    }
    *rate = static_cast<double>(all) / wall;
    *cpu_us = (server.cpuMicros() - cpu_start) / static_cast<double>(all);
    return true;
}

}  // namespace hwsbench
