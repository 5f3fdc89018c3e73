// The benchmarks of many requests at once: Client::pipeline() and AsyncClient beside a raw
// pipelined floor at the same depth, the fan-out of slow pass-throughs, and hws-sim's rate on
// 1 to 4 threads beside the bench server's.
#ifndef HWS_BENCH_PIPELINED_BENCH_H
#define HWS_BENCH_PIPELINED_BENCH_H

#include "bench_server.h"
#include "report.h"

namespace hwsbench {

// Registers the rows; `server` is the bench server on 127.0.0.1:8877.
void registerPipelined(BenchServer& server);
// Prints their tables; clears `*met` when a target is missed. False when a row failed.
bool printPipelined(TableReporter& reporter, bool* met);

}  // namespace hwsbench

#endif  // HWS_BENCH_PIPELINED_BENCH_H
