/*
 * Compares the CPU time hws-sim and the bench server spend per exchange, at two pipelining depths.
 * Registration and printing walk the same table of rows and meet through the row's name: the
 * reporter files the counters serverRow sets under it, and the printer looks them up there.
 * Printing therefore has to come after the benchmarks have run.
 */
#include "sim_depth_bench.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "server_process.h"
#include "server_rate.h"

namespace hwsbench {

namespace {

const size_t kConnections = 64;
// The printer reads the t1_ and t4_ counters by name, so a change here needs one there.
const int kThreads[] = {1, 4};

// The most CPU per exchange hws-sim may take, as a multiple of the bench server's.
struct DepthRow {
    size_t depth;
    double cpu_target;
};
const DepthRow kRows[] = {{1, 1.2}, {16, 1.5}};

std::string rowName(size_t depth) {
    return "hws-sim x" + std::to_string(kConnections) + " connections, D=" + std::to_string(depth);
}

void depthRow(benchmark::State& state, size_t depth) {
    serverRow(state, kConnections, depth, {std::begin(kThreads), std::end(kThreads)});
}

}  // namespace

void registerSimDepth() {
    if (!ServerProcess::available())
        return;
    // One iteration is enough, since serverRow itself runs each server for minTime() seconds.
    for (const DepthRow& row : kRows)
        benchmark::RegisterBenchmark(rowName(row.depth).c_str(), depthRow, row.depth)
            ->Iterations(1)
            ->UseRealTime();
}

bool printSimDepth(TableReporter& reporter, bool* met) {
    bool complete = true, header = false;
    for (const DepthRow& row : kRows) {
        const std::string name = rowName(row.depth);
        const auto found = reporter.figures.find(name);
        // A row that didn't run affects neither the result nor the target.
        if (found == reporter.figures.end())
            continue;  // filtered out
        if (!header) {
            printf("\n%-36s %10s %10s %10s %7s %7s %7s %7s %7s %7s\n",
                   "hws-sim depth (exchanges/s, us)", "floor srv", "1 thread", "4 threads",
                   "flr cpu", "1t cpu", "4t cpu", "1t x", "4t x", "target");
            header = true;
        }
        if (found->second.error) {
            printf("%-36s failed\n", name.c_str());
            complete = false;
            continue;
        }
        auto& v = found->second.values;
        // With 5.00 us for the bench server and 5.90 us for hws-sim the ratio is 1.18, within the
        // 1.2 of depth 1; 6.10 us gives 1.22, which prints "!" and clears *met.
        const double one = v["t1_cpu_us"] / v["floor_cpu_us"];
        const double four = v["t4_cpu_us"] / v["floor_cpu_us"];
        const bool one_ok = one <= row.cpu_target, four_ok = four <= row.cpu_target;
        *met = *met && one_ok && four_ok;
        printf("%-36s %10.0f %10.0f %10.0f %7.2f %7.2f %7.2f %6.2f%s %6.2f%s %7.2f\n", name.c_str(),
               v["floor_per_s"], v["t1_per_s"], v["t4_per_s"], v["floor_cpu_us"], v["t1_cpu_us"],
               v["t4_cpu_us"], one, one_ok ? " " : "!", four, four_ok ? " " : "!", row.cpu_target);
    }
    if (header)
        printf(
            "(x: hws-sim's CPU per exchange over the bench server's, at most the target; D: "
            "requests in flight on each connection)\n");
    return complete;
}

}  // namespace hwsbench
