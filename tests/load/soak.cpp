/*
 * Repeats client work many times and checks that results stay right while descriptors and resident
 * memory stay level. The soak starts hws-sim with the workload's configuration, runs a warm-up
 * round and a measured round, and compares the memory readings taken after each. In a round, each
 * thread fills its own tally, and the tallies are merged after the threads are joined. The
 * construction loop replaces the simulator with an in-process server on port 8877, and waits for
 * that server's closes before it counts descriptors.
 */
#include "soak.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HwServrComm.h"
#include "fake_hws.h"
#include "hwskit/listener.h"
#include "sim_process.h"
#include "workload.h"

namespace hwsload {

namespace {

using Clock = std::chrono::steady_clock;

// AddressSanitizer keeps freed memory in quarantine, so that resident memory grows with the
// work done: under it the memory figures are reported, not bound, and LeakSanitizer looks
// for leaks instead.
#if defined(__SANITIZE_ADDRESS__)
const bool MEMORY_BOUND = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// This test is nested because a preprocessor without __has_feature could not parse the call inside
// the condition above.
const bool MEMORY_BOUND = false;
#else
const bool MEMORY_BOUND = true;
#endif
#else
const bool MEMORY_BOUND = true;
#endif

// The tolerance is cast to signed because growth may be negative. A shrink of 100 KiB must pass,
// whereas an unsigned comparison would turn it into a huge number.
bool withinTolerance(long growth_kib, size_t tolerance_kib) {
    return !MEMORY_BOUND || growth_kib <= static_cast<long>(tolerance_kib);
}

// The second number in statm counts resident pages. With 4096-byte pages, 1000 of them give 4000
// KiB. If the file cannot be read the result is 0.
size_t residentKib() {
    std::ifstream statm("/proc/self/statm");
    size_t total_pages = 0, resident_pages = 0;
    statm >> total_pages >> resident_pages;
    return resident_pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

struct Tally {
    uint64_t exchanges = 0;
    uint64_t constructions = 0;
    // Counts exchanges by result code, including failures that an operation expects.
    std::map<int, uint64_t> by_rc;
    std::vector<std::string> wrong;

    // Messages are joined without a limit here; printRound cuts the list when it prints.
    void add(const Tally& other) {
        exchanges += other.exchanges;
        constructions += other.constructions;
        for (const auto& [rc, n] : other.by_rc) by_rc[rc] += n;
        wrong.insert(wrong.end(), other.wrong.begin(), other.wrong.end());
    }
};

// One client thread: draws operations at random; after a failed exchange it drops its
// instance and constructs a new one, since the failure may have left bytes unread or the
// connection closed.
void client(unsigned seed, size_t exchanges, Tally& tally) {
    const std::vector<Operation>& ops = operations();
    // A fixed seed repeats the same choice of operations from run to run, though not the same
    // interleaving of threads.
    std::mt19937 random(seed);
    std::unique_ptr<HwServrComm> instance;
    for (size_t i = 0; i < exchanges; ++i) {
        // Construction is put off until an exchange needs it, so a failure in the last exchange
        // does not cause one more connection.
        if (!instance) {
            try {
                instance = std::make_unique<HwServrComm>();
                ++tally.constructions;
            } catch (int rc) {
                tally.wrong.push_back("the constructor threw " + std::to_string(rc));
                // Without an instance the thread gives up. Its exchange count then falls short,
                // and the message alone already fails the soak.
                return;
            }
        }
        const Operation& op = ops[random() % ops.size()];
        int rc = 0;
        const std::string problem = run(*instance, op, &rc);
        ++tally.exchanges;
        ++tally.by_rc[rc];
        // Keeps at most 20 mismatches per thread, so a persistent fault cannot fill memory with
        // messages and distort the figures.
        if (!problem.empty() && tally.wrong.size() < 20)
            tally.wrong.push_back(op.name + ": " + problem);
        if (op.expected_rc != 0 || !problem.empty())
            instance.reset();
    }
}

struct Round {
    Tally tally;
    double seconds = 0;
};

Round round(size_t threads, size_t exchanges, unsigned seed) {
    // The vector is sized before any thread starts and never resized, so the references given to
    // the threads stay valid. Each thread writes its own element, which makes a lock unnecessary.
    std::vector<Tally> tallies(threads);
    std::vector<std::thread> pool;
    const auto start = Clock::now();
    for (size_t t = 0; t < threads; ++t)
        pool.emplace_back(client, static_cast<unsigned>(seed + t), exchanges, std::ref(tallies[t]));
    // The tallies may be read only after this point, when no thread writes to them any more.
    for (std::thread& t : pool) t.join();
    Round r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const Tally& t : tallies) r.tally.add(t);
    return r;
}

void printRound(const char* name, const Round& r) {
    printf("load: %s: %llu exchanges in %.1f s (%.0f/s), %llu constructions; results:", name,
           static_cast<unsigned long long>(r.tally.exchanges), r.seconds,
           static_cast<double>(r.tally.exchanges) / r.seconds,
           static_cast<unsigned long long>(r.tally.constructions));
    for (const auto& [rc, n] : r.tally.by_rc)
        printf(" %d:%llu", rc, static_cast<unsigned long long>(n));
    printf("\n");
    for (size_t i = 0; i < r.tally.wrong.size() && i < 20; ++i)
        printf("load: WRONG %s\n", r.tally.wrong[i].c_str());
}

// A server that accepts each connection and closes it at once. It counts what it has closed,
// so that descriptors are counted only once its own side holds none.
class ClosingServer {
  public:
    ClosingServer() : listener_(8877, SOMAXCONN) {
        // The thread starts in the constructor body, when the listener, the flag and the counter
        // are all initialised. Starting it in an initialiser would make this depend on member
        // order.
        thread_ = std::thread([this] {
            for (;;) {
                const int c = listener_.accept();
                if (c >= 0) {
                    close(c);
                    // Counting after the close means that once the counter reaches n, n accepted
                    // descriptors are already gone.
                    ++closed_;
                } else if (stopping_) {
                    return;
                }
            }
        });
    }
    // Waits, for at most ten seconds, until the server has closed `count` connections.
    bool waitClosed(size_t count) const {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // The counter covers the server's whole life, so callers pass a running total and not the
        // size of their latest batch.
        while (closed_ < count) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    ~ClosingServer() {
        // The flag must be set before the shutdown wakes the blocked accept. In the other order
        // the thread could see the failure, miss the flag and go back to accept. The join comes
        // before the listener is destroyed, since the thread uses it.
        stopping_ = true;
        shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }

  private:
    hwskit::Listener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> closed_{0};
    std::thread thread_;
};

// Each instance lives for one pass of the loop. A constructor that throws an int is counted and
// the loop goes on.
size_t constructions(size_t count) {
    size_t failed = 0;
    for (size_t i = 0; i < count; ++i) {
        try {
            HwServrComm instance;
        } catch (int) {
            ++failed;
        }
    }
    return failed;
}

}  // namespace

bool soak(const SoakSize& size) {
    hwstest::TempDir dir;
    const std::string config = dir.write("load.json", simulatorConfig());
    std::unique_ptr<hwstest::SimProcess> sim;
    try {
        sim = std::make_unique<hwstest::SimProcess>(
            std::vector<std::string>{"--config", config, "--quiet"}, dir.path("sim.log"));
    } catch (const std::exception& e) {
        printf("load: hws-sim did not start: %s\n%s", e.what(), dir.read("sim.log").c_str());
        return false;
    }
    // Read after hws-sim has started and, at the end, before it is stopped, so descriptors held
    // for the simulator count in both readings.
    const int fds_start = hwstest::openDescriptorCount();
    printf(
        "load: %zu threads, %zu operations (%zu of them faulty), %zu exchanges a thread after "
        "a warm-up of %zu\n",
        size.threads, operations().size(),
        static_cast<size_t>(std::count_if(operations().begin(), operations().end(),
                                          [](const Operation& op) { return !op.fault.empty(); })),
        size.exchanges, size.warmup);

    // The warm-up lets thread stacks, allocator pools and lazily created data reach their working
    // size, so that later growth is not just first use. The two rounds use different seed ranges.
    const Round warmup = round(size.threads, size.warmup, 1000);
    printRound("warm-up", warmup);
    const size_t rss_warm = residentKib();
    const Round measured = round(size.threads, size.exchanges, 2000);
    printRound("measured", measured);
    const size_t rss_end = residentKib();
    const int fds_end = hwstest::openDescriptorCount();
    const long rss_growth = static_cast<long>(rss_end) - static_cast<long>(rss_warm);
    printf(
        "load: descriptors %d at start, %d at the end; resident %zu KiB after the warm-up, "
        "%zu KiB at the end (%+ld KiB, tolerance %zu KiB%s)\n",
        fds_start, fds_end, rss_warm, rss_end, rss_growth, size.rss_tolerance_kib,
        MEMORY_BOUND ? "" : ", not bound under AddressSanitizer");

    const int sim_status = sim->stop();
    // The exchange total catches threads that ended early: with the default size it must be 64
    // times 5000, or 320000.
    const bool ok = warmup.tally.wrong.empty() && measured.tally.wrong.empty() &&
                    fds_end == fds_start && withinTolerance(rss_growth, size.rss_tolerance_kib) &&
                    measured.tally.exchanges == size.threads * size.exchanges;
    if (sim_status != 0)
        printf("load: hws-sim exited with %d\n", sim_status);
    printf("load: %s\n", ok ? "every answer as the inventory or the fault says" : "FAILED");
    return ok;
}

bool constructionLoop(size_t count, size_t rss_tolerance_kib) {
    ClosingServer server;
    // A tenth of the count is run first; 10000 gives 1000 warm-up constructions, which come on top
    // of the measured ones.
    const size_t warmup = count / 10;
    size_t failed = constructions(warmup);
    // Failed constructions are subtracted, since the wait is for the connections of the successful
    // ones.
    bool drained = server.waitClosed(warmup - failed);
    const int fds_before = hwstest::openDescriptorCount();
    const size_t rss_before = residentKib();
    const auto start = Clock::now();
    failed += constructions(count);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The wait stands to the left of the && so that it happens even if the first one timed out.
    // With 10000 requested and no failure, it waits for 11000 closes in total.
    drained = server.waitClosed(warmup + count - failed) && drained;
    const int fds_after = hwstest::openDescriptorCount();
    const size_t rss_after = residentKib();
    const long growth = static_cast<long>(rss_after) - static_cast<long>(rss_before);
    printf(
        "load: %zu constructions and destructions in %.2f s after %zu of warm-up, %zu "
        "failed; descriptors %d before, %d after; resident %zu KiB before, %zu KiB after "
        "(%+ld KiB, tolerance %zu KiB%s)\n",
        count, seconds, warmup, failed, fds_before, fds_after, rss_before, rss_after, growth,
        rss_tolerance_kib, MEMORY_BOUND ? "" : ", not bound under AddressSanitizer");
    if (!drained)
        printf("load: the server did not close every connection within 10 s\n");
    return failed == 0 && drained && fds_after == fds_before &&
           withinTolerance(growth, rss_tolerance_kib);
}

}  // namespace hwsload
