// Benchmarks of retriveHSQuery against an in-process server on loopback. Each case runs the
// library and its floor side by side: every iteration makes one exchange of each, in
// alternating order, timed apart, so that both see the same machine at the same moments and
// their ratio stands on a noisy machine. Prints Google Benchmark's report, then the table.
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HwServrComm.h"
#include "allocation_count.h"
#include "bench_server.h"
#include "floor_client.h"
#include "hs_constants.h"

namespace {

using hwsbench::allocationCount;
using hwsbench::FloorClient;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

hwsbench::BenchServer* server = nullptr;

// One exchange of a side; false when it failed.
using Exchange = std::function<bool()>;

struct Case {
    std::string name;
    double target;  // the least ratio library/floor
    size_t answer;  // payload bytes of each answer
    std::function<Exchange()> library;
    std::function<Exchange()> floor;
};

unsigned char* bytesOf(Bytes& v) {
    return v.empty() ? nullptr : v.data();
}

// The library's exchange on one instance that lives as long as the returned function.
Exchange libraryExchange(size_t answer, size_t request_size) {
    auto client = std::make_shared<HwServrComm>();
    auto request = std::make_shared<Bytes>(request_size, 0x11);
    return [client, request, answer] {
        int rc = -1;
        unsigned char* got = client->retriveHSQuery(
            &rc, QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE,
            bytesOf(*request), static_cast<unsigned short>(request->size()));
        benchmark::DoNotOptimize(got);
        return rc == 0 && client->getPayloadLength() == answer && (answer == 0 || got);
    };
}

Exchange floorExchange(size_t answer, size_t request_size) {
    auto client = std::make_shared<FloorClient>();
    auto request = std::make_shared<Bytes>(request_size, 0x11);
    return [client, request, answer] {
        const long got =
            client->query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE,
                          bytesOf(*request), static_cast<unsigned short>(request->size()));
        benchmark::DoNotOptimize(client->payload());
        return got == static_cast<long>(answer);
    };
}

// One instance per task: construction, one exchange, destruction.
Exchange libraryTask(size_t answer) {
    return [answer] {
        HwServrComm client;
        int rc = -1;
        benchmark::DoNotOptimize(client.retriveHSQuery(
            &rc, QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE, nullptr, 0));
        return rc == 0 && client.getPayloadLength() == answer;
    };
}

Exchange floorTask(size_t answer) {
    return [answer] {
        FloorClient client;
        return client.query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE,
                            nullptr, 0) == static_cast<long>(answer);
    };
}

// Durations of one side's exchanges, in microseconds.
struct Side {
    std::vector<double> samples;
    double total = 0;
    Side() { samples.reserve(1 << 20); }
    template <class F>
    bool time(F&& exchange) {
        const auto start = Clock::now();
        const bool ok = exchange();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        samples.push_back(us);
        total += us;
        return ok;
    }
    double percentile(double p) {
        if (samples.empty())
            return 0;
        const size_t at = std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()));
        std::nth_element(samples.begin(), samples.begin() + at, samples.end());
        return samples[at];
    }
};

void sideBySide(benchmark::State& state, const Case& c) {
    server->setAnswerSize(c.answer);
    const Exchange library = c.library();
    const Exchange floor = c.floor();
    Side lib, flr;
    uint64_t allocations = 0;
    bool library_first = true;
    for (auto _ : state) {
        auto timedLibrary = [&] {
            const uint64_t before = allocationCount();
            const bool ok = lib.time(library);
            allocations += allocationCount() - before;
            return ok;
        };
        const bool ok =
            library_first ? timedLibrary() && flr.time(floor) : flr.time(floor) && timedLibrary();
        library_first = !library_first;
        if (!ok) {
            state.SkipWithError("an exchange failed");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["lib_per_s"] = n / lib.total * 1e6;
    state.counters["floor_per_s"] = n / flr.total * 1e6;
    state.counters["ratio"] = flr.total / lib.total;
    state.counters["lib_p50_us"] = lib.percentile(0.50);
    state.counters["lib_p99_us"] = lib.percentile(0.99);
    state.counters["floor_p50_us"] = flr.percentile(0.50);
    state.counters["floor_p99_us"] = flr.percentile(0.99);
    state.counters["allocs"] = allocations / n;
}

std::vector<Case> cases() {
    std::vector<Case> list;
    for (size_t answer : {0, 64, 4096, 65535}) {
        list.push_back({"exchange, answer " + std::to_string(answer) + " B",
                        answer <= 4096 ? 0.90 : 0.95, answer,
                        [answer] { return libraryExchange(answer, 0); },
                        [answer] { return floorExchange(answer, 0); }});
    }
    list.push_back({"exchange, request 65535 B", 0.95, 0, [] { return libraryExchange(0, 65535); },
                    [] { return floorExchange(0, 65535); }});
    list.push_back({"construct + exchange + destroy", 0.60, 64, [] { return libraryTask(64); },
                    [] { return floorTask(64); }});
    return list;
}

// Where construction's time goes: the constructor's two lookups of "localhost".
void nameLookups(benchmark::State& state) {
    std::vector<char> scratch(4096);
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            hostent entry{}, *result = nullptr;
            int error = 0;
            gethostbyname_r("localhost", &entry, scratch.data(), scratch.size(), &result, &error);
            benchmark::DoNotOptimize(result);
        }
    }
}

void constructionOnly(benchmark::State& state) {
    for (auto _ : state) {
        HwServrComm client;
        benchmark::DoNotOptimize(&client);
    }
}

double threadCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// CPU time the calling thread spends while the answer takes a second to come.
void waitingCpu(benchmark::State& state) {
    server->setAnswerSize(64);
    server->setDelay(1000);
    HwServrComm client;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu_start = threadCpuMicros();
        const auto start = Clock::now();
        int rc = -1;
        benchmark::DoNotOptimize(client.retriveHSQuery(
            &rc, QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE, nullptr, 0));
        wall += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        cpu += threadCpuMicros() - cpu_start;
        if (rc != 0)
            state.SkipWithError("the exchange failed");
    }
    server->setDelay(0);
    state.counters["cpu_us"] = cpu / static_cast<double>(state.iterations());
    state.counters["cpu_pct"] = 100 * cpu / wall;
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

bool printTable(const std::vector<Case>& list, TableReporter& reporter) {
    bool all_met = true, complete = true;
    printf("\n%-31s %10s %10s %6s %7s %8s %8s %8s %8s %6s\n", "case (exchanges/s, us)", "library",
           "floor", "ratio", "target", "lib p50", "lib p99", "flr p50", "flr p99", "allocs");
    for (const Case& c : list) {
        auto found = reporter.figures.find(c.name);
        if (found == reporter.figures.end())
            continue;  // filtered out
        auto& f = found->second;
        if (f.error) {
            printf("%-31s failed\n", c.name.c_str());
            complete = false;
            continue;
        }
        auto& v = f.values;
        const bool met = v["ratio"] >= c.target;
        all_met = all_met && met;
        printf("%-31s %10.0f %10.0f %6.3f %6.2f%s %8.1f %8.1f %8.1f %8.1f %6.2f\n", c.name.c_str(),
               v["lib_per_s"], v["floor_per_s"], v["ratio"], c.target, met ? " " : "!",
               v["lib_p50_us"], v["lib_p99_us"], v["floor_p50_us"], v["floor_p99_us"], v["allocs"]);
    }
    auto lookups = reporter.figures.find("two lookups of localhost");
    auto construction = reporter.figures.find("construct + destroy");
    if (lookups != reporter.figures.end() && construction != reporter.figures.end())
        printf(
            "construction + destruction alone: %.1f us, of which the two lookups of "
            "\"localhost\": %.1f us\n",
            construction->second.values["ns"] / 1000, lookups->second.values["ns"] / 1000);
    auto waiting = reporter.figures.find("waiting 1 s for an answer");
    if (waiting != reporter.figures.end()) {
        auto& v = waiting->second.values;
        const bool quiet = v["cpu_pct"] <= 1.0;
        all_met = all_met && quiet;
        printf(
            "CPU of the calling thread while an answer is 1 s late: %.0f us per wait, %.3f %% "
            "(target <= 1 %%)%s\n",
            v["cpu_us"], v["cpu_pct"], quiet ? "" : " !");
    }
    printf("targets %s\n", all_met ? "all met" : "missed where marked !");
    return complete;
}

}  // namespace

int main(int argc, char** argv) {
    hwsbench::BenchServer bench_server;
    server = &bench_server;
    const std::vector<Case> list = cases();
    for (const Case& c : list)
        benchmark::RegisterBenchmark(c.name.c_str(), sideBySide, c)->UseRealTime();
    benchmark::RegisterBenchmark("two lookups of localhost", nameLookups)->UseRealTime();
    benchmark::RegisterBenchmark("construct + destroy", constructionOnly)->UseRealTime();
    benchmark::RegisterBenchmark("waiting 1 s for an answer", waitingCpu)
        ->Iterations(2)
        ->Repetitions(1)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return printTable(list, reporter) ? 0 : 1;
}
