// Many requests at once, each row beside its floor in the same run:
//  - Client::pipeline() and AsyncClient at depth D on one connection beside the raw pipelined
//    floor at the same D (at D = 1 beside the blocking Client), and beside the one-at-a-time
//    floor; AsyncClient over 16 connections beside the raw floor over 16;
//  - the fan-out of 200 pass-throughs that the server answers 20 ms late each, through one
//    Client, 16 Clients on 16 threads and one AsyncClient with 16 connections on one thread;
//  - 1024 pass-throughs over 16 connections with one held 200 ms, beside none held;
//  - hws-sim's exchanges per second on 1, 2 and 4 threads at 1 to 256 connections, and its CPU
//    time per exchange, beside the bench server's as a process of its own.
// Batches of the sides alternate, timed apart (wall and the calling thread's CPU time), for the
// minimum time of a benchmark.
#include "pipelined_bench.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "floor_client.h"
#include "hs_constants.h"
#include "hwsclient/async.h"
#include "hwsclient/client.h"
#include "pipelined_floor.h"
#include "server_process.h"
#include "server_rate.h"

namespace hwsbench {

namespace {

using Clock = std::chrono::steady_clock;
using hwsclient::Reply;
using hwsclient::Request;
using hwsclient::Result;

BenchServer* server = nullptr;

const size_t kDepths[] = {1, 4, 16, 64};
const size_t kSizes[] = {64, 4096, 65535};
const int kSimThreads[] = {1, 2, 4};
const size_t kSimConnections[] = {1, 16, 64, 256};

// A batch of a side: the exchanges it made, or -1 when one failed.
using Batch = std::function<long()>;

hwsclient::Options at(unsigned short port) {
    hwsclient::Options options;
    options.host = "127.0.0.1";
    options.port = port;
    options.timeout = std::chrono::seconds(10);
    return options;
}

Request version() {
    return Request::query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE);
}

double seconds(Clock::duration span) {
    return std::chrono::duration<double>(span).count();
}

// The sides' totals over the batches of one run.
struct Side {
    double seconds = 0;
    double cpu = 0;
    double exchanges = 0;
    double allocations = 0;  // by the calling thread
    bool time(const Batch& batch) {
        const uint64_t allocations_start = allocationCount();
        const double cpu_start = threadCpuMicros();
        const auto start = Clock::now();
        const long made = batch();
        seconds += hwsbench::seconds(Clock::now() - start);
        cpu += threadCpuMicros() - cpu_start;
        allocations += static_cast<double>(allocationCount() - allocations_start);
        exchanges += static_cast<double>(made);
        return made > 0;
    }
    double rate() const { return exchanges / seconds; }
};

// The library's batches beside the floor's and the one-at-a-time floor's, in turns.
void alternate(benchmark::State& state, const Batch& library, const Batch& floor,
               const Batch& single) {
    Side lib, flr, one;
    // A batch of each first, untimed: connections made, buffers grown, as in a program's
    // steady state.
    bool ok = library() > 0 && floor() > 0 && single() > 0;
    for (auto _ : state) {
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(minTime()));
        for (int turn = 0; ok && Clock::now() < until; ++turn)
            ok = turn % 2 ? flr.time(floor) && lib.time(library) && one.time(single)
                          : lib.time(library) && one.time(single) && flr.time(floor);
    }
    if (!ok)
        return state.SkipWithError("an exchange failed");
    state.counters["lib_per_s"] = lib.rate();
    state.counters["floor_per_s"] = flr.rate();
    state.counters["ratio"] = lib.rate() / flr.rate();
    state.counters["single_per_s"] = one.rate();
    state.counters["speedup"] = lib.rate() / one.rate();
    state.counters["lib_cpu_us"] = lib.cpu / lib.exchanges;
    state.counters["floor_cpu_us"] = flr.cpu / flr.exchanges;
    state.counters["lib_allocs"] = lib.allocations / lib.exchanges;
}

// `count` exchanges one at a time through the floor client.
Batch singleFloor(size_t answer, long count) {
    auto client = std::make_shared<FloorClient>();
    return [client, answer, count] {
        for (long i = 0; i < count; ++i)
            if (client->query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE,
                              nullptr, 0) != static_cast<long>(answer))
                return -1L;
        return count;
    };
}

// The same through the blocking Client's own calls.
Batch blockingClient(size_t answer, long count) {
    auto client = std::make_shared<hwsclient::Client>(
        std::move(hwsclient::Client::connect(at(8877))).value());
    return [client, answer, count] {
        for (long i = 0; i < count; ++i) {
            auto got =
                client->query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE);
            if (!got || got.value().size() != answer)
                return -1L;
        }
        return count;
    };
}

Batch rawFloor(size_t connections, size_t depth, size_t answer, long count) {
    auto floor = std::make_shared<PipelinedFloor>(8877, connections, depth);
    return [floor, answer, count] { return floor->run(static_cast<uint64_t>(count), answer); };
}

bool allAnswered(const std::vector<Result<Reply>>& results, size_t answer) {
    return std::all_of(results.begin(), results.end(), [answer](const Result<Reply>& result) {
        return result && result.value().data.size() == answer;
    });
}

Batch pipelineBatch(size_t depth, size_t answer, long count) {
    auto client = std::make_shared<hwsclient::Client>(
        std::move(hwsclient::Client::connect(at(8877))).value());
    auto requests = std::make_shared<std::vector<Request>>(count, version());
    // Kept from batch to batch, as a program that runs batches in a loop keeps it.
    auto results = std::make_shared<std::vector<Result<Reply>>>();
    return [client, requests, results, depth, answer, count] {
        client->pipeline(*requests, depth, *results);
        return allAnswered(*results, answer) ? count : -1L;
    };
}

// An AsyncClient on an io_context of its own, run by the batch until its calls are done.
struct AsyncSide {
    asio::io_context io;
    hwsclient::AsyncClient client;
    AsyncSide(unsigned short port, hwsclient::AsyncOptions spread)
        : client(io.get_executor(), at(port), spread) {}

    // Makes `requests` at once; whether every one was answered with `answer` bytes (any when
    // SIZE_MAX).
    bool call(const std::vector<Request>& requests, size_t answer) {
        return others(requests, SIZE_MAX, answer) >= 0;
    }

    // Makes `count` calls, `outstanding` at a time, each completion making the next, as a
    // program that keeps its client busy does; whether every one was answered with `answer`
    // bytes.
    bool chain(long count, size_t outstanding, size_t answer) {
        long started = 0, done = 0;
        bool ok = true;
        const Request request = version();
        // The handler is a small object that makes its successor: Asio keeps its memory.
        struct Next {
            AsyncSide* side;
            const Request* request;
            long* started;
            long* done;
            bool* ok;
            size_t answer;
            long count;
            void operator()(Result<Reply> result) const {
                *ok = *ok && result && result.value().data.size() == answer;
                ++*done;
                if (*started < count) {
                    ++*started;
                    side->client.async_call(*request, *this);
                }
            }
        };
        const Next next{this, &request, &started, &done, &ok, answer, count};
        for (; started < count && started < static_cast<long>(outstanding); ++started)
            client.async_call(request, next);
        while (done < count) io.run_one();
        return ok;
    }

    // Makes `requests` at once: the time until all but the one at `held` were answered with
    // `answer` bytes (any when SIZE_MAX), -1 when one failed; returns when all are done.
    double others(const std::vector<Request>& requests, size_t held, size_t answer) {
        size_t done = 0, done_others = 0;
        const size_t others = requests.size() - (held < requests.size() ? 1 : 0);
        bool ok = true;
        const auto start = Clock::now();
        Clock::time_point end = start;
        for (size_t i = 0; i < requests.size(); ++i)
            client.async_call(requests[i], [&, i](Result<Reply> result) {
                ok = ok && result && (answer == SIZE_MAX || result.value().data.size() == answer);
                ++done;
                if (i != held && ++done_others == others)
                    end = Clock::now();
            });
        while (done < requests.size()) io.run_one();
        return ok ? hwsbench::seconds(end - start) : -1;
    }
};

Batch asyncBatch(hwsclient::AsyncOptions spread, size_t answer, long count) {
    auto side = std::make_shared<AsyncSide>(8877, spread);
    const size_t outstanding = spread.max_in_flight * spread.connections;
    return [side, outstanding, answer, count] {
        return side->chain(count, outstanding, answer) ? count : -1L;
    };
}

// Exchanges of a batch: enough that its time is not its start's.
long batchOf(size_t depth) {
    return depth == 1 ? 400 : 2000;
}

std::string pipelineName(const char* face, size_t depth, size_t answer) {
    return std::string(face) + " D=" + std::to_string(depth) + ", " + std::to_string(answer) + " B";
}

void pipelineRow(benchmark::State& state, bool async, size_t depth, size_t answer) {
    server->setAnswerSize(answer);
    const long count = batchOf(depth);
    const Batch library =
        async ? asyncBatch({depth, 1}, answer, count) : pipelineBatch(depth, answer, count);
    // At depth 1 the partner is the blocking Client, whose bytes the batch's are.
    const Batch floor =
        depth == 1 ? blockingClient(answer, count) : rawFloor(1, depth, answer, count);
    alternate(state, library, floor, singleFloor(answer, batchOf(1)));
}

#ifdef HWS_PYTHON_BENCH
std::string pythonName(size_t answer) {
    return pipelineName("Python pipeline", 16, answer);
}

// One run of Client.pipeline from Python for `span` seconds: its rate and CPU per exchange.
bool python(size_t answer, long count, double span, double* rate, double* cpu) {
    const std::string command =
        "PYTHONPATH=" HWS_PYTHON_PATH " " HWS_PYTHON " " HWS_PYTHON_BENCH " 8877 16 " +
        std::to_string(count) + " " + std::to_string(answer) + " " + std::to_string(span);
    FILE* out = popen(command.c_str(), "r");
    if (!out)
        return false;
    const bool read = std::fscanf(out, "%lf %lf", rate, cpu) == 2;
    return pclose(out) == 0 && read;
}

// Client.pipeline from Python beside the C++ one at D=16, the same batches, in turns.
void pythonRow(benchmark::State& state, size_t answer) {
    server->setAnswerSize(answer);
    const long count = batchOf(16);
    const Batch cpp = pipelineBatch(16, answer, count);
    Side lib;
    double rates = 0, cpus = 0;
    int turns = 0;
    bool ok = cpp() > 0;  // untimed, as the others' first batch
    for (auto _ : state) {
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(minTime()));
        while (ok && Clock::now() < until) ok = lib.time(cpp);
        double rate = 0, cpu = 0;
        ok = ok && python(answer, count, minTime(), &rate, &cpu);
        rates += rate;
        cpus += cpu;
        ++turns;
    }
    if (!ok)
        return state.SkipWithError("an exchange failed");
    state.counters["lib_per_s"] = rates / turns;
    state.counters["floor_per_s"] = lib.rate();
    state.counters["ratio"] = rates / turns / lib.rate();
    state.counters["lib_cpu_us"] = cpus / turns;
    state.counters["floor_cpu_us"] = lib.cpu / lib.exchanges;
}
#endif

void connectionsRow(benchmark::State& state) {
    server->setAnswerSize(64);
    alternate(state, asyncBatch({1, 16}, 64, 2000), rawFloor(16, 1, 64, 2000),
              singleFloor(64, batchOf(1)));
}

// 200 pass-throughs, each answered 20 ms late by hws-sim, through each way of asking.
const int kFanOut = 200;
const int kFanOutWorkers = 16;

Request statusOf() {
    hwsclient::PassThru command;
    command.port = 0x0101;
    command.command = {0x01};
    return Request::passThrough(command);
}

void fanOut(benchmark::State& state) {
    const ServerProcess sim = ServerProcess::sim({"--fault", "delay_header,ms=20"});
    double one = 0, threads = 0, async = 0;
    bool ok = true;
    for (auto _ : state) {
        {
            auto client = hwsclient::Client::connect(at(sim.port()));
            const auto start = Clock::now();
            for (int i = 0; ok && i < kFanOut; ++i)
                ok = client && client.value().passThrough(statusOf().command).ok();
            one = seconds(Clock::now() - start);
        }
        {
            std::atomic<int> next{0};
            std::atomic<bool> all{true};
            std::vector<std::thread> pool;
            const auto start = Clock::now();
            for (int t = 0; t < kFanOutWorkers; ++t)
                pool.emplace_back([&] {
                    auto client = hwsclient::Client::connect(at(sim.port()));
                    while (client && next++ < kFanOut)
                        if (!client.value().passThrough(statusOf().command))
                            all = false;
                    if (!client)
                        all = false;
                });
            for (std::thread& thread : pool) thread.join();
            threads = seconds(Clock::now() - start);
            ok = ok && all;
        }
        {
            AsyncSide side(sim.port(), {1, kFanOutWorkers});
            const std::vector<Request> requests(kFanOut, statusOf());
            const auto start = Clock::now();
            ok = ok && side.call(requests, SIZE_MAX);
            async = seconds(Clock::now() - start);
        }
    }
    if (!ok)
        return state.SkipWithError("a pass-through failed");
    state.counters["one_s"] = one;
    state.counters["threads_s"] = threads;
    state.counters["async_s"] = async;
}

// 1024 pass-throughs at once over 16 connections, one of them to an assembly that hws-sim holds
// 200 ms: the time of the other 1023 beside the same batch with none held, batches alternating.
const int kHeldBatch = 1024;
const int kHeldRounds = 9;

Request passThroughTo(std::uint32_t vport) {
    hwsclient::PassThru command;
    command.port = vport;
    command.command = {0x01};
    return Request::passThrough(command);
}

void heldCall(benchmark::State& state) {
    const ServerProcess sim = ServerProcess::sim({"--fault", "delay_header,ms=200,vport=0x0101"});
    AsyncSide side(sim.port(), {1, 16});
    const std::vector<Request> plain(kHeldBatch, passThroughTo(0x0102));
    std::vector<Request> held = plain;
    held[0] = passThroughTo(0x0101);
    std::vector<double> plain_s, held_s;
    bool ok = side.call(plain, SIZE_MAX);  // the connections made before the timing
    for (auto _ : state)
        for (int round = 0; ok && round < kHeldRounds; ++round) {
            plain_s.push_back(side.others(plain, SIZE_MAX, SIZE_MAX));
            held_s.push_back(side.others(held, 0, SIZE_MAX));
            ok = plain_s.back() >= 0 && held_s.back() >= 0;
        }
    if (!ok)
        return state.SkipWithError("a pass-through failed");
    std::sort(plain_s.begin(), plain_s.end());
    std::sort(held_s.begin(), held_s.end());
    state.counters["plain_ms"] = 1000 * plain_s[plain_s.size() / 2];
    state.counters["held_ms"] = 1000 * held_s[held_s.size() / 2];
    state.counters["ratio"] = held_s[held_s.size() / 2] / plain_s[plain_s.size() / 2];
}

std::string simName(size_t connections) {
    return "hws-sim x" + std::to_string(connections) + " connections";
}

void simRow(benchmark::State& state, size_t connections) {
    serverRow(state, connections, 1, {std::begin(kSimThreads), std::end(kSimThreads)});
}

struct Row {
    std::string name;
    double target;  // the least ratio; 0: none
    double cpu;     // the most CPU per exchange over the floor's; 0: none
};

std::vector<Row> pipelineRows() {
    std::vector<Row> rows;
    for (const char* face : {"pipeline", "AsyncClient"})
        for (const size_t answer : kSizes)
            for (const size_t depth : kDepths)
                rows.push_back({pipelineName(face, depth, answer),
                                depth == 1    ? 0.95
                                : depth == 16 ? 0.9
                                              : 0,
                                depth == 16   ? 1.25
                                : depth == 64 ? 1.5
                                              : 0});
    rows.push_back({"AsyncClient x16 connections, 64 B", 0, 0});
#ifdef HWS_PYTHON_BENCH
    for (const size_t answer : kSizes)
        rows.push_back({pythonName(answer), answer == 4096 ? 0.9 : 0, 0});
#endif
    return rows;
}

}  // namespace

void registerPipelined(BenchServer& bench_server) {
    server = &bench_server;
    for (const bool async : {false, true})
        for (const size_t answer : kSizes)
            for (const size_t depth : kDepths)
                benchmark::RegisterBenchmark(
                    pipelineName(async ? "AsyncClient" : "pipeline", depth, answer).c_str(),
                    pipelineRow, async, depth, answer)
                    ->Iterations(1)
                    ->UseRealTime();
    benchmark::RegisterBenchmark("AsyncClient x16 connections, 64 B", connectionsRow)
        ->Iterations(1)
        ->UseRealTime();
#ifdef HWS_PYTHON_BENCH
    for (const size_t answer : kSizes)
        benchmark::RegisterBenchmark(pythonName(answer).c_str(), pythonRow, answer)
            ->Iterations(1)
            ->UseRealTime();
#endif
    if (!ServerProcess::available())
        return;
    benchmark::RegisterBenchmark("fan-out", fanOut)->Iterations(1)->Repetitions(1)->UseRealTime();
    benchmark::RegisterBenchmark("held call", heldCall)
        ->Iterations(1)
        ->Repetitions(1)
        ->UseRealTime();
    for (const size_t connections : kSimConnections)
        benchmark::RegisterBenchmark(simName(connections).c_str(), simRow, connections)
            ->Iterations(1)
            ->UseRealTime();
}

bool printPipelined(TableReporter& reporter, bool* met) {
    bool complete = true;
    const auto failed = [&](const std::string& name) {
        auto found = reporter.figures.find(name);
        if (found == reporter.figures.end())
            return true;  // filtered out
        if (found->second.error) {
            printf("%-36s failed\n", name.c_str());
            complete = false;
            return true;
        }
        return false;
    };
    printf("\n%-36s %10s %10s %6s %7s %10s %7s %7s %7s %6s %7s %7s\n",
           "pipelined (exchanges/s, us)", "library", "floor", "ratio", "target", "1-at-a-time", "x",
           "lib cpu", "flr cpu", "cpu x", "target", "allocs");
    for (const Row& row : pipelineRows()) {
        if (failed(row.name))
            continue;
        auto& v = reporter.figures[row.name].values;
        const bool ok = row.target == 0 || v["ratio"] >= row.target;
        const double cpu = v["lib_cpu_us"] / v["floor_cpu_us"];
        const bool cpu_ok = row.cpu == 0 || cpu <= row.cpu;
        *met = *met && ok && cpu_ok;
        char target[16] = "      -";
        if (row.target > 0)
            snprintf(target, sizeof target, "%6.2f%s", row.target, ok ? " " : "!");
        char cpu_target[16] = "      -";
        if (row.cpu > 0)
            snprintf(cpu_target, sizeof cpu_target, "%6.2f%s", row.cpu, cpu_ok ? " " : "!");
        printf("%-36s %10.0f %10.0f %6.3f %7s %10.0f %7.2f %7.2f %7.2f %6.2f %7s %7.2f\n",
               row.name.c_str(), v["lib_per_s"], v["floor_per_s"], v["ratio"], target,
               v["single_per_s"], v["speedup"], v["lib_cpu_us"], v["floor_cpu_us"], cpu, cpu_target,
               v["lib_allocs"]);
    }
    printf(
        "(floor: the raw pipelined client at the same depth and connections; at D=1 the "
        "blocking Client; for Python's, the C++ pipeline. x: the library over the one-at-a-time "
        "floor; cpu x: the calling thread's CPU per exchange over the floor's; allocs: its heap "
        "allocations per exchange. AsyncClient keeps D calls outstanding, each completion "
        "making the next)\n");

    if (!failed("fan-out")) {
        auto& v = reporter.figures["fan-out"].values;
        const bool ok = v["async_s"] <= 1.2 * v["threads_s"];
        *met = *met && ok;
        printf(
            "\nfan-out, %d pass-throughs each 20 ms late: one Client %.3f s, %d Clients on %d "
            "threads %.3f s, one AsyncClient with %d connections on one thread %.3f s "
            "(target <= 1.2 x the threads')%s\n",
            kFanOut, v["one_s"], kFanOutWorkers, kFanOutWorkers, v["threads_s"], kFanOutWorkers,
            v["async_s"], ok ? "" : " !");
    }

    if (!failed("held call")) {
        auto& v = reporter.figures["held call"].values;
        const bool ok = v["ratio"] <= 1.2;
        *met = *met && ok;
        printf(
            "\nheld call, AsyncClient x16 connections, %d pass-throughs, one held 200 ms by "
            "hws-sim: the other %d in %.2f ms, beside %.2f ms with none held: %.3f x (target <= "
            "1.2)%s\n",
            kHeldBatch, kHeldBatch - 1, v["held_ms"], v["plain_ms"], v["ratio"], ok ? "" : " !");
    }

    bool header = false;
    for (const size_t connections : kSimConnections) {
        const std::string name = simName(connections);
        if (failed(name))
            continue;
        if (!header) {
            printf("\n%-36s %10s %10s %10s %10s %7s %7s %7s %7s\n", "hws-sim (exchanges/s, us)",
                   "floor srv", "1 thread", "2 threads", "4 threads", "4 / 1", "flr cpu", "1t cpu",
                   "cpu");
            header = true;
        }
        auto& v = reporter.figures[name].values;
        const double scaling = v["t4_per_s"] / v["t1_per_s"];
        const double cpu = v["t1_cpu_us"] / v["floor_cpu_us"];
        // The targets are at 64 connections: 4 threads 3 x one, the CPU per exchange 1.2 x
        // the bench server's.
        const bool targeted = connections == 64;
        const bool ok = !targeted || (scaling >= 3 && cpu <= 1.2);
        *met = *met && ok;
        printf("%-36s %10.0f %10.0f %10.0f %10.0f %6.2f%s %7.2f %7.2f %6.2f%s\n", name.c_str(),
               v["floor_per_s"], v["t1_per_s"], v["t2_per_s"], v["t4_per_s"], scaling,
               targeted ? (scaling >= 3 ? " " : "!") : " ", v["floor_cpu_us"], v["t1_cpu_us"], cpu,
               targeted ? (cpu <= 1.2 ? " " : "!") : " ");
    }
    if (header)
        printf(
            "(targets at 64 connections: 4 threads >= 3 x 1 thread; CPU per exchange on one "
            "thread <= 1.2 x the bench server's; %u CPUs here)\n",
            std::thread::hardware_concurrency());
    return complete;
}

}  // namespace hwsbench
