// What the benchmarks' tables are printed from: the figures of every benchmark, the median of
// its repetitions, kept as Google Benchmark reports them; and the CPU clock they use.
#ifndef HWS_BENCH_REPORT_H
#define HWS_BENCH_REPORT_H

#include <benchmark/benchmark.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

namespace hwsbench {

// CPU time of the calling thread, in microseconds.
inline double threadCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Keeps the figures of every benchmark (the median of its repetitions) for the table.
class TableReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            Figures& f = figures[run.run_name.function_name];
            f.error = f.error || run.error_occurred;
            for (const auto& counter : run.counters) f.values[counter.first] = counter.second;
            f.values["ns"] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Figures {
        bool error = false;
        std::map<std::string, double> values;
    };
    std::map<std::string, Figures> figures;
};

}  // namespace hwsbench

#endif  // HWS_BENCH_REPORT_H
