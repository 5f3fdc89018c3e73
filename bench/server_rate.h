// A server process's exchanges per second and CPU time per exchange under raw pipelined
// clients: the measure of hws-sim's rows and of the bench server's beside them.
#ifndef HWS_BENCH_SERVER_RATE_H
#define HWS_BENCH_SERVER_RATE_H

#include <cstddef>

#include "server_process.h"

namespace hwsbench {

// `connections` connections with `depth` requests in flight on each, from up to four threads
// of raw clients, for `seconds`: the exchanges per second in `*rate` and the server's CPU
// time per exchange in `*cpu_us`. False when an exchange failed.
bool serverRate(const ServerProcess& server, size_t connections, size_t depth, double seconds,
                double* rate, double* cpu_us);

}  // namespace hwsbench

#endif  // HWS_BENCH_SERVER_RATE_H
