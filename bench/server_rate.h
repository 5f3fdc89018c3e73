// A server process's exchanges per second and CPU time per exchange under raw pipelined
// clients: the measure of hws-sim's rows and of the bench server's beside them.
#ifndef HWS_BENCH_SERVER_RATE_H
#define HWS_BENCH_SERVER_RATE_H

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "server_process.h"

namespace hwsbench {

// `connections` connections with `depth` requests in flight on each, from up to four threads
// of raw clients, for `seconds`: the exchanges per second in `*rate` and the server's CPU
// time per exchange in `*cpu_us`. False when an exchange failed.
bool serverRate(const ServerProcess& server, size_t connections, size_t depth, double seconds,
                double* rate, double* cpu_us);

// The seconds each case runs for: HWS_BENCH_MIN_TIME, else 0.3.
double minTime();

// One row of servers side by side: the bench server (answering as many bytes as hws-sim's
// version answer), then hws-sim on each count of `threads`, at `connections` × `depth`, into
// the counters floor_per_s, floor_cpu_us, tN_per_s and tN_cpu_us.
void serverRow(benchmark::State& state, size_t connections, size_t depth,
               const std::vector<int>& threads);

}  // namespace hwsbench

#endif  // HWS_BENCH_SERVER_RATE_H
