/*
 * Loads a server process with raw pipelined clients and turns what they achieve into benchmark
 * counters. serverRow starts one server after another and hands each to serverRate, which connects
 * its clients, then runs them on threads up to a shared deadline. The totals are taken only after
 * those threads have joined.
 */
#include "server_rate.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipelined_floor.h"

namespace hwsbench {

bool serverRate(const ServerProcess& server, size_t connections, size_t depth, double seconds,
                double* rate, double* cpu_us) {
    using Clock = std::chrono::steady_clock;
    const size_t workers = std::min<size_t>(connections, 4);
    std::vector<std::unique_ptr<PipelinedFloor>> clients;
    // The first workers take the remainder: 10 connections are split 3, 3, 2 and 2.
    for (size_t w = 0; w < workers; ++w)
        clients.push_back(std::make_unique<PipelinedFloor>(
            server.port(), connections / workers + (w < connections % workers), depth));
    std::vector<long> made(workers, 0);
    std::vector<std::thread> pool;
    const double cpu_start = server.cpuMicros();
    // Started after the clients have connected, which keeps connection setup out of the wall time.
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
        // A worker without a single exchange also fails the measurement, and the outputs stay
        // unwritten.
        if (m <= 0)
            return false;
        all += m;
    }
    *rate = static_cast<double>(all) / wall;
    *cpu_us = (server.cpuMicros() - cpu_start) / static_cast<double>(all);
    return true;
}

// Text that isn't a number reads as 0 and so gives 0.05.
double minTime() {
    const char* text = std::getenv("HWS_BENCH_MIN_TIME");
    return text ? std::max(0.05, std::atof(text)) : 0.3;
}

void serverRow(benchmark::State& state, size_t connections, size_t depth,
               const std::vector<int>& threads) {
    bool ok = true;
    const auto measure = [&](const ServerProcess& server, const std::string& name) {
        double rate = 0, cpu_us = 0;
        // After one failure the later servers still start but aren't measured, and their counters
        // stay 0.
        ok = ok && serverRate(server, connections, depth, minTime(), &rate, &cpu_us);
        state.counters[name + "_per_s"] = rate;
        state.counters[name + "_cpu_us"] = cpu_us;
    };
    for (auto _ : state) {
        measure(ServerProcess::floor(13), "floor");  // as long as hws-sim's version answer
        for (const int count : threads)
            measure(ServerProcess::sim({"--threads", std::to_string(count)}),
                    "t" + std::to_string(count));
    }
    if (!ok)
        state.SkipWithError("an exchange failed");
}

}  // namespace hwsbench
