// hws-sim under pipelining clients: 64 connections with 1 and with 16 requests in flight on
// each, served on 1 and on 4 threads, its CPU time per exchange beside the bench server's.
#ifndef HWS_BENCH_SIM_DEPTH_BENCH_H
#define HWS_BENCH_SIM_DEPTH_BENCH_H

#include "report.h"

namespace hwsbench {

// Registers the rows, when the benchmarks know where hws-sim is.
void registerSimDepth();
// Prints their table; clears `*met` when a target is missed. False when a row failed.
bool printSimDepth(TableReporter& reporter, bool* met);

}  // namespace hwsbench

#endif  // HWS_BENCH_SIM_DEPTH_BENCH_H
