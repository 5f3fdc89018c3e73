// Benchmarks of the query exchange, through retriveHSQuery and through hwsclient::Client,
// against an in-process server on loopback. Each case runs a face of the library and its
// floor side by side: every iteration makes one exchange of each, in alternating order, timed
// apart (wall and the thread's CPU time), so that both see the same machine at the same
// moments and their ratios stand on a noisy machine. The concurrency cases do the same in 1
// to 64 threads at once. Prints Google Benchmark's report, then the table.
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
#include <thread>
#include <vector>

#include "HwServrComm.h"
#include "allocation_count.h"
#include "bench_server.h"
#include "floor_client.h"
#include "hs_constants.h"
#include "hwsclient/client.h"
#include "pipelined_bench.h"
#include "report.h"
#include "sim_depth_bench.h"

namespace {

using hwsbench::allocationCount;
using hwsbench::FloorClient;
using hwsbench::TableReporter;
using hwsbench::threadCpuMicros;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// Set by main to its own local BenchServer before any benchmark runs, since the benchmark
// functions receive only their state and arguments. The answer size and delay set through it hold
// for the whole process, so each row sets what it needs before its first exchange.
hwsbench::BenchServer* server = nullptr;

// One exchange of a side; false when it failed.
using Exchange = std::function<bool()>;

// One row of the table. The name is also the key under which printTable looks up the figures, so
// it must match the registered benchmark name exactly.
struct Case {
    std::string name;
    double target;      // the least ratio library/floor of exchanges per second
    double cpu_target;  // the most ratio library/floor of CPU time per exchange; 0: none
    size_t answer;      // payload bytes of each answer
    // Factories rather than ready exchanges: a client is made only when its row runs, so a row
    // that is filtered out opens no connection.
    std::function<Exchange()> library;
    std::function<Exchange()> floor;
};

// Gives null for an empty request, because data() of an empty vector may be any pointer. The
// request then goes out as the same null and 0 that libraryTask passes.
unsigned char* bytesOf(Bytes& v) {
    return v.empty() ? nullptr : v.data();
}

// The library's exchange on one instance that lives as long as the returned function.
Exchange libraryExchange(size_t answer, size_t request_size) {
    auto client = std::make_shared<HwServrComm>();
    auto request = std::make_shared<Bytes>(request_size, 0x11);
    return [client, request, answer] {
        // Starts as a failure, so a call that returns without setting it does not count as a
        // success.
        int rc = -1;
        unsigned char* got = client->retriveHSQuery(
            &rc, QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE,
            bytesOf(*request), static_cast<unsigned short>(request->size()));
        benchmark::DoNotOptimize(got);
        // The pointer is checked only when a payload is expected: with an answer of 0 bytes a null
        // return still counts as success.
        return rc == 0 && client->getPayloadLength() == answer && (answer == 0 || got);
    };
}

// The Client's exchange on one instance that lives as long as the returned function.
Exchange clientExchange(size_t answer, size_t request_size) {
    hwsclient::Options options;
    options.host = "127.0.0.1";
    auto connected = hwsclient::Client::connect(options);
    // A failed connect gives an exchange that fails on its first call, so the row is reported as
    // failed and value() is not called on a result that holds no client.
    if (!connected)
        return [] { return false; };
    auto client = std::make_shared<hwsclient::Client>(std::move(connected).value());
    auto request = std::make_shared<Bytes>(request_size, 0x11);
    return [client, request, answer] {
        auto got = client->query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE,
                                 QUERY_VERSION_FAILURE, *request);
        benchmark::DoNotOptimize(got);
        return got && got.value().size() == answer;
    };
}

Exchange floorExchange(size_t answer, size_t request_size) {
    // Held by shared_ptr because std::function needs a copyable callable and FloorClient cannot be
    // copied. The copies share one connection, which closes with the last of them.
    auto client = std::make_shared<FloorClient>();
    auto request = std::make_shared<Bytes>(request_size, 0x11);
    return [client, request, answer] {
        const long got =
            client->query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE,
                          bytesOf(*request), static_cast<unsigned short>(request->size()));
        benchmark::DoNotOptimize(client->payload());
        // Compared as signed: query returns -1 on failure, which can equal no answer size, whereas
        // 0 is a valid length.
        return got == static_cast<long>(answer);
    };
}

// One instance per task: construction, one exchange, destruction.
Exchange libraryTask(size_t answer) {
    return [answer] {
        // Local to the call, so that Side::time, which brackets the whole call, also counts the
        // constructor and the destructor.
        HwServrComm client;
        int rc = -1;
        benchmark::DoNotOptimize(client.retriveHSQuery(
            &rc, QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE, nullptr, 0));
        return rc == 0 && client.getPayloadLength() == answer;
    };
}

// The floor's counterpart: FloorClient connects in its constructor, so every call pays for a new
// connection as well as the exchange.
Exchange floorTask(size_t answer) {
    return [answer] {
        FloorClient client;
        return client.query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE,
                            nullptr, 0) == static_cast<long>(answer);
    };
}

// Durations of one side's exchanges, wall and the thread's CPU time, in microseconds; the
// samples for percentiles only when `keep_samples`.
struct Side {
    std::vector<double> samples;
    double total = 0;
    double cpu = 0;
    uint64_t count = 0;
    bool keep_samples;
    explicit Side(bool keep = true) : keep_samples(keep) {
        // The storage is taken up front because sideBySide counts allocations around time(), and
        // push_back happens inside it: a growing vector would be charged to the library. This
        // holds for the first 1,048,576 samples.
        if (keep)
            samples.reserve(1 << 20);
    }
    template <class F>
    bool time(F&& exchange) {
        // The CPU clock is read outside the wall clock, so the wall time contains no CPU clock
        // reading. Only the calling thread's CPU time counts; the server's thread is left out.
        // Failed exchanges are added to the totals too, and the caller decides what a failure
        // means.
        const double cpu_start = threadCpuMicros();
        const auto start = Clock::now();
        const bool ok = exchange();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        cpu += threadCpuMicros() - cpu_start;
        if (keep_samples)
            samples.push_back(us);
        total += us;
        ++count;
        return ok;
    }
    double percentile(double p) {
        if (samples.empty())
            return 0;
        // The index is rounded down and held to the last element: with 5 samples, p = 0.50 gives
        // 2.5 and so index 2, the median, while p = 1 would give 5 and is held to 4.
        const size_t at = std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()));
        // Reorders the samples, which does no harm as only their values matter. It costs less than
        // a full sort and may be repeated for the next percentile.
        std::nth_element(samples.begin(), samples.begin() + at, samples.end());
        return samples[at];
    }
};

void sideBySide(benchmark::State& state, const Case& c) {
    // Must come before the exchanges, which compare each answer's length with c.answer.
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
        // The && stops at the first failure, so a failed side leaves the other one unrun. Changing
        // the order each time shares out whatever advantage there is in going first or second.
        const bool ok =
            library_first ? timedLibrary() && flr.time(floor) : flr.time(floor) && timedLibrary();
        library_first = !library_first;
        if (!ok) {
            state.SkipWithError("an exchange failed");
            // SkipWithError does not leave the loop by itself.
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    // Totals are in microseconds, hence the factor 1e6: 1000 exchanges in 50,000 us are 20,000 per
    // second.
    state.counters["lib_per_s"] = n / lib.total * 1e6;
    state.counters["floor_per_s"] = n / flr.total * 1e6;
    // Both sides made the same number of exchanges, so the ratio of rates is the inverse ratio of
    // times: 45 us for the floor against 50 us for the library gives 0.90. Higher is better here;
    // cpu_ratio is library over floor, so there lower is better.
    state.counters["ratio"] = flr.total / lib.total;
    state.counters["lib_cpu_us"] = lib.cpu / n;
    state.counters["floor_cpu_us"] = flr.cpu / n;
    state.counters["cpu_ratio"] = lib.cpu / flr.cpu;
    state.counters["lib_p50_us"] = lib.percentile(0.50);
    state.counters["lib_p99_us"] = lib.percentile(0.99);
    state.counters["floor_p50_us"] = flr.percentile(0.50);
    state.counters["floor_p99_us"] = flr.percentile(0.99);
    state.counters["allocs"] = allocations / n;
}

// The Client's rows stand beside the legacy face's: its targets are 0.97 of the floor's
// exchanges per second and 1.05 of its CPU time for 64-byte and 65,535-byte answers.
std::vector<Case> cases() {
    std::vector<Case> list;
    for (size_t answer : {0, 64, 4096, 65535}) {
        // The lambdas capture the answer size by value, as they run long after this loop has
        // ended.
        list.push_back({"exchange, answer " + std::to_string(answer) + " B",
                        answer <= 4096 ? 0.90 : 0.95, 0, answer,
                        [answer] { return libraryExchange(answer, 0); },
                        [answer] { return floorExchange(answer, 0); }});
        const bool targeted = answer == 64 || answer == 65535;
        list.push_back({"Client, answer " + std::to_string(answer) + " B", targeted ? 0.97 : 0.90,
                        targeted ? 1.05 : 0, answer, [answer] { return clientExchange(answer, 0); },
                        [answer] { return floorExchange(answer, 0); }});
    }
    list.push_back({"exchange, request 65535 B", 0.95, 0, 0,
                    [] { return libraryExchange(0, 65535); },
                    [] { return floorExchange(0, 65535); }});
    list.push_back({"Client, request 65535 B", 0.95, 0, 0, [] { return clientExchange(0, 65535); },
                    [] { return floorExchange(0, 65535); }});
    list.push_back({"construct + exchange + destroy", 0.60, 0, 64, [] { return libraryTask(64); },
                    [] { return floorTask(64); }});
    return list;
}

// `threads` Clients in as many threads against the one server, each thread beside a floor
// client of its own, alternating as sideBySide does for a third of a second; the rates are the
// sums of the threads'.
const int kConcurrency[] = {1, 4, 16, 64};

// Used both to register the benchmark and to fill the table's list, so that the two names cannot
// drift apart.
std::string concurrencyName(int threads) {
    return "Client x" + std::to_string(threads) + " threads, 64 B";
}

void concurrent(benchmark::State& state, int threads) {
    server->setAnswerSize(64);
    double lib_rate = 0, flr_rate = 0, lib_cpu = 0, flr_cpu = 0, exchanges = 0;
    bool failed = false;
    for (auto _ : state) {
        std::vector<Side> libs(threads, Side(false)), flrs(threads, Side(false));
        std::vector<std::thread> pool;
        // One char per thread rather than vector<bool>, whose packed bits would make neighbouring
        // threads write to the same byte.
        std::vector<char> ok(threads, 1);
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                // Each thread connects its own clients before it sets its deadline, so connecting
                // uses up none of the 300 ms and is in no figure.
                const Exchange library = clientExchange(64, 0);
                const Exchange floor = floorExchange(64, 0);
                const auto until = Clock::now() + std::chrono::milliseconds(300);
                // Even threads begin with the library and odd ones with the floor, so that the two
                // sides load the server at the same time rather than in waves.
                bool library_first = (t & 1) == 0;
                // The deadline is checked only between pairs, so without a failure both sides of a
                // thread end with equal counts.
                while (ok[t] && Clock::now() < until) {
                    ok[t] = library_first ? libs[t].time(library) && flrs[t].time(floor)
                                          : flrs[t].time(floor) && libs[t].time(library);
                    library_first = !library_first;
                }
            });
        // The Sides are written without locks, so they may be read only once every thread has been
        // joined.
        for (std::thread& thread : pool) thread.join();
        for (int t = 0; t < threads; ++t) {
            failed = failed || !ok[t];
            // A side's total holds only its own time, so this is the thread's rate while on that
            // side: 1000 exchanges in 100,000 us are 10,000 per second, and four such threads add
            // up to 40,000.
            lib_rate += libs[t].count / libs[t].total * 1e6;
            flr_rate += flrs[t].count / flrs[t].total * 1e6;
            lib_cpu += libs[t].cpu;
            flr_cpu += flrs[t].cpu;
            // Counts the library's exchanges only; the floor's CPU time is divided by the same
            // number, as the sides run in pairs.
            exchanges += static_cast<double>(libs[t].count);
        }
    }
    if (failed)
        state.SkipWithError("an exchange failed");
    const double n = static_cast<double>(state.iterations());
    state.counters["lib_per_s"] = lib_rate / n;
    state.counters["floor_per_s"] = flr_rate / n;
    state.counters["ratio"] = lib_rate / flr_rate;
    state.counters["lib_cpu_us"] = lib_cpu / exchanges;
    state.counters["floor_cpu_us"] = flr_cpu / exchanges;
    state.counters["cpu_ratio"] = lib_cpu / flr_cpu;
}

// Where construction's time goes: the constructor's two lookups of "localhost".
void nameLookups(benchmark::State& state) {
    // gethostbyname_r puts the names and addresses it finds into the caller's buffer, which is
    // allocated once, outside the timed loop.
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
        // Letting the address escape keeps the compiler from treating the unused object as
        // removable.
        benchmark::DoNotOptimize(&client);
    }
}

// CPU time the calling thread spends while the answer takes a second to come.
void waitingCpu(benchmark::State& state) {
    server->setAnswerSize(64);
    server->setDelay(1000);
    // Constructed before the clocks start, so the name lookups are not taken for CPU time spent
    // waiting.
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
    // The delay belongs to the shared server: left in place, it would hold up each write of
    // answers by a second in the rows that run later.
    server->setDelay(0);
    state.counters["cpu_us"] = cpu / static_cast<double>(state.iterations());
    // Both sums are in microseconds: 500 us of CPU over a wait of 1,000,000 us is 0.05 %.
    state.counters["cpu_pct"] = 100 * cpu / wall;
}

// Prints the rows in list order. The return value tells whether every row that ran also succeeded;
// missed targets go to met_out instead, and main lets only the former affect the exit code.
bool printTable(const std::vector<Case>& list, TableReporter& reporter, bool* met_out) {
    bool all_met = true, complete = true;
    printf("\n%-31s %10s %10s %6s %7s %7s %7s %6s %7s %8s %8s %8s %8s %6s\n",
           "case (exchanges/s, us)", "library", "floor", "ratio", "target", "lib cpu", "flr cpu",
           "cpu", "target", "lib p50", "lib p99", "flr p50", "flr p99", "allocs");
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
        const bool cpu_met = c.cpu_target == 0 || v["cpu_ratio"] <= c.cpu_target;
        all_met = all_met && met && cpu_met;
        char cpu_target[16] = "     -";
        if (c.cpu_target > 0)
            snprintf(cpu_target, sizeof cpu_target, "%6.2f", c.cpu_target);
        // The concurrency rows keep no samples and set no percentile counters, so their last five
        // columns stay empty.
        const bool per_exchange = v.count("lib_p50_us") > 0;
        char percentiles[64] = "";
        if (per_exchange)
            snprintf(percentiles, sizeof percentiles, " %8.1f %8.1f %8.1f %8.1f %6.2f",
                     v["lib_p50_us"], v["lib_p99_us"], v["floor_p50_us"], v["floor_p99_us"],
                     v["allocs"]);
        printf("%-31s %10.0f %10.0f %6.3f %6.2f%s %7.2f %7.2f %6.3f %s%s%s\n", c.name.c_str(),
               v["lib_per_s"], v["floor_per_s"], v["ratio"], c.target, met ? " " : "!",
               v["lib_cpu_us"], v["floor_cpu_us"], v["cpu_ratio"], cpu_target, cpu_met ? " " : "!",
               percentiles);
    }
    auto lookups = reporter.figures.find("two lookups of localhost");
    auto construction = reporter.figures.find("construct + destroy");
    if (lookups != reporter.figures.end() && construction != reporter.figures.end())
        printf(
            "construction + destruction alone: %.1f us, of which the two lookups of "
            "\"localhost\": %.1f us\n",
            construction->second.values["ns"] / 1000, lookups->second.values["ns"] / 1000);
    // The target is fixed here rather than in a Case, as this row has no floor to compare with: at
    // most 1 % of the wall time.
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
    *met_out = all_met;
    return complete;
}

}  // namespace

int main(int argc, char** argv) {
    // Listens before any client is made and, as a local of main, outlives every benchmark run.
    hwsbench::BenchServer bench_server;
    server = &bench_server;
    std::vector<Case> list = cases();
    // RegisterBenchmark keeps a copy of each Case, so the list may grow, and move its elements,
    // afterwards. Real time decides the number of iterations because much of an exchange is spent
    // waiting for the server's thread, which this thread's CPU time would miss.
    for (const Case& c : list)
        benchmark::RegisterBenchmark(c.name.c_str(), sideBySide, c)->UseRealTime();
    // The concurrency cases report in the same table, with the same figures but percentiles.
    for (const int threads : kConcurrency) {
        // A single iteration, as concurrent sets its own length of 300 ms.
        benchmark::RegisterBenchmark(concurrencyName(threads).c_str(), concurrent, threads)
            ->Iterations(1)
            ->UseRealTime();
        // Only printTable reads these entries, so they need no factories. Targets of 0 show the
        // figures without demanding anything of them.
        list.push_back({concurrencyName(threads), 0, 0, 64, nullptr, nullptr});
    }
    benchmark::RegisterBenchmark("two lookups of localhost", nameLookups)->UseRealTime();
    benchmark::RegisterBenchmark("construct + destroy", constructionOnly)->UseRealTime();
    // Each iteration takes at least a second, so the count is fixed at two, and the explicit
    // repetition count takes precedence over the one from the command line.
    benchmark::RegisterBenchmark("waiting 1 s for an answer", waitingCpu)
        ->Iterations(2)
        ->Repetitions(1)
        ->UseRealTime();
    hwsbench::registerPipelined(bench_server);
    hwsbench::registerSimDepth();
    benchmark::Initialize(&argc, argv);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    bool met = true;
    // printTable assigns met while printPipelined only combines its own result with it, so
    // printTable has to come first.
    const bool complete =
        printTable(list, reporter, &met) && hwsbench::printPipelined(reporter, &met);
    const bool depth_complete = hwsbench::printSimDepth(reporter, &met);
    printf("targets %s\n", met ? "all met" : "missed where marked !");
    return complete && depth_complete ? 0 : 1;
}
