// How the simulator serves many requests at once: every request that one read brings, the
// pipelined answers of --concurrent as each is ready, and --threads with the counters, the
// record, --exit-after and the replay order still right.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hwskit/hex.h"
#include "sim_expect.h"
#include "sim_process.h"
#include "tcpdump.h"
#include "wire_client.h"

namespace simtest {
namespace {

using hwstest::runSim;
using hwstest::SimProcess;
using hwstest::TempDir;
using nlohmann::json;

std::vector<std::string> onFreePort(std::vector<std::string> extra) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

Bytes version(int correlator) {
    return request(HS_QUERY, QUERY_VERSION_REQUEST, 0, {}, 0, correlator);
}

// The correlator number an answer carries back.
int correlatorOf(const Bytes& answer) {
    return answer.size() < 30 ? -1 : std::atoi(reinterpret_cast<const char*>(answer.data()) + 22);
}

// Without --concurrent the answers keep the order of the requests; with it, the answer held
// by its delay comes after the two behind it. Each answer carries its own request's fields.
TEST(SimServing, ConcurrentAnswersEachPipelinedRequestAsItIsReady) {
    const struct {
        std::vector<std::string> args;
        std::vector<int> order;
    } cases[] = {
        {{"--threads", "1"}, {0, 1, 2}},
        {{"--threads", "4"}, {0, 1, 2}},
        {{"--threads", "1", "--concurrent"}, {1, 2, 0}},
        {{"--threads", "4", "--concurrent"}, {1, 2, 0}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--fault", "delay_header,ms=300,nth=1"});
        SimProcess sim(onFreePort(args));
        SCOPED_TRACE(c.args.back());
        WireClient client(sim.port());
        client.send(concat(concat(version(0), version(1)), version(2)));
        for (const int expected : c.order) {
            const Bytes answer = client.readAnswer();
            EXPECT_TRUE(answers(answer, version(expected), QUERY_VERSION_RESPONSE));
            EXPECT_EQ(payloadOf(answer), queryAnswer(QUERY_VERSION_REQUEST));
        }
        EXPECT_EQ(sim.stop(), 0);
    }
}

// The payload sizes of the TCP segments that the capture at `path` holds from `port`.
std::vector<size_t> segmentsFrom(const std::string& path, unsigned short port) {
    std::vector<size_t> sizes;
    editCapture(path, path + ".read", [&](std::vector<Frame>& frames) {
        for (const Frame& frame : frames) {
            const Bytes& b = frame.bytes;  // Ethernet, IPv4, TCP
            if (b.size() < 54 || b[12] != 0x08 || b[13] != 0x00)
                continue;
            const size_t ip_header = (b[14] & 0x0F) * 4;
            const size_t tcp = 14 + ip_header;
            const size_t payload = (b[16] << 8 | b[17]) - ip_header - (b[tcp + 12] >> 4) * 4;
            if ((b[tcp] << 8 | b[tcp + 1]) == port && payload > 0)
                sizes.push_back(payload);
        }
    });
    return sizes;
}

// Sixteen requests that one send brings are answered in one segment, the answers of those
// around a delayed one on either side of it: before it and after it in order, all but it at
// once with --concurrent.
TEST(SimServing, AnswersDueTogetherGoOutInOneWrite) {
    if (!canCapture())
        GTEST_SKIP() << "capturing needs root and /usr/bin/tcpdump";
    const struct {
        std::vector<std::string> args;
        size_t first;  // answers in the first segment
        size_t most;   // segments at most
    } cases[] = {
        {{}, 16, 1},
        {{"--concurrent"}, 16, 1},
        {{"--fault", "delay_header,ms=300,nth=9"}, 8, 3},
        {{"--concurrent", "--fault", "delay_header,ms=300,nth=9"}, 15, 2},
    };
    Bytes all;
    for (int i = 0; i < 16; ++i) all = concat(all, version(i));
    const size_t answer_size = 30 + queryAnswer(QUERY_VERSION_REQUEST).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "in order" : c.args.back());
        TempDir dir;
        std::vector<size_t> segments;
        // A busy machine's kernel may drop a packet from the capture: taken again then.
        for (int attempt = 0; attempt < 5; ++attempt) {
            SimProcess sim(onFreePort(c.args));
            Tcpdump capture("lo", sim.port(), dir.path("lo.pcap"));
            {
                WireClient client(sim.port());
                client.send(all);
                for (int i = 0; i < 16; ++i) ASSERT_EQ(client.readAnswer().size(), answer_size);
            }
            EXPECT_EQ(sim.stop(), 0);
            if (!capture.complete())
                continue;
            segments = segmentsFrom(dir.path("lo.pcap"), sim.port());
            break;
        }
        ASSERT_FALSE(segments.empty());
        EXPECT_EQ(segments.front(), c.first * answer_size);
        EXPECT_LE(segments.size(), c.most);
        size_t bytes = 0;
        for (const size_t size : segments) bytes += size;
        EXPECT_EQ(bytes, 16 * answer_size);
    }
}

// Pipelined requests that one read brings keep their faults when their answers go out
// together: the first twice, the second the first's answer (stale), the third none.
TEST(SimServing, PipelinedAnswersKeepTheirFaults) {
    Bytes all;
    for (int i = 0; i < 4; ++i) all = concat(all, version(i));
    for (const bool concurrent : {false, true}) {
        SCOPED_TRACE(concurrent);
        std::vector<std::string> args{"--fault",     "duplicate,nth=1", "--fault",
                                      "stale,nth=2", "--fault",         "no_answer,nth=3"};
        if (concurrent)
            args.push_back("--concurrent");
        SimProcess sim(onFreePort(args));
        WireClient client(sim.port());
        client.send(all);
        for (const int expected : {0, 0, 0, 3}) {
            const Bytes answer = client.readAnswer();
            EXPECT_TRUE(answers(answer, version(expected), QUERY_VERSION_RESPONSE));
            EXPECT_EQ(payloadOf(answer), queryAnswer(QUERY_VERSION_REQUEST));
        }
        EXPECT_EQ(sim.stop(), 0);
    }
}

// A client that sends 2,000 requests in one go gets 2,000 answers: in their order, or with
// --concurrent each once.
TEST(SimServing, EveryRequestThatOneSendBringsIsAnswered) {
    const int count = 2000;
    Bytes all;
    for (int i = 0; i < count; ++i) all = concat(all, version(i));
    for (const bool concurrent : {false, true}) {
        SCOPED_TRACE(concurrent);
        SimProcess sim(onFreePort(concurrent ? std::vector<std::string>{"--concurrent"}
                                             : std::vector<std::string>{}));
        WireClient client(sim.port());
        std::thread sender([&] { client.send(all); });
        std::set<int> seen;
        for (int i = 0; i < count; ++i) {
            const Bytes answer = client.readAnswer();
            const int number = correlatorOf(answer);
            ASSERT_TRUE(answers(answer, version(number), QUERY_VERSION_RESPONSE)) << i;
            if (!concurrent) {
                ASSERT_EQ(number, i);
            }
            seen.insert(number);
        }
        sender.join();
        EXPECT_EQ(seen.size(), static_cast<size_t>(count));
        EXPECT_EQ(sim.stop(), 0);
    }
}

// 16 clients on 4 threads, 50 pipelined requests each, one rule hitting every fifth request:
// the counters and the record file hold every exchange once, per connection in its order.
TEST(SimServing, CountersAndRecordHoldEveryExchangeUnderThreads) {
    const int clients = 16, each = 50;
    TempDir dir;
    const std::string record = dir.path("record.jsonl");
    const std::string control = dir.path("control");
    SimProcess sim(onFreePort({"--threads", "4", "--record", record, "--control", control,
                               "--fault", "failure,rc=1004,nth=5-5"}));
    std::vector<std::string> failures(clients);
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            WireClient client(sim.port());
            Bytes all;
            for (int i = 0; i < each; ++i) all = concat(all, version(i));
            client.send(all);
            for (int i = 0; i < each; ++i) {
                const Bytes answer = client.readAnswer();
                const unsigned char minor = i == 4 ? QUERY_VERSION_FAILURE : QUERY_VERSION_RESPONSE;
                if (!answers(answer, version(i), minor))
                    failures[t] = "answer " + std::to_string(i) + " wrong";
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");

    const auto counters = runSim({"ctl", control, "counters"});
    ASSERT_EQ(counters.status, 0) << counters.err;
    const json got = json::parse(counters.out);
    EXPECT_EQ(got["requests"], clients * each);
    EXPECT_EQ(got["answers"], clients * each);
    EXPECT_EQ(got["faults"], clients);
    EXPECT_EQ(got["connections"], clients);
    EXPECT_EQ(sim.stop(), 0);

    std::istringstream lines(dir.read("record.jsonl"));
    std::string line;
    std::getline(lines, line);                // the format line
    std::map<int, std::vector<int>> numbers;  // connection: its request numbers, in file order
    int exchanges = 0;
    while (std::getline(lines, line)) {
        const json entry = json::parse(line);
        numbers[entry["connection"].get<int>()].push_back(entry["request_no"].get<int>());
        ++exchanges;
    }
    EXPECT_EQ(exchanges, clients * each);
    ASSERT_EQ(numbers.size(), static_cast<size_t>(clients));
    for (const auto& [connection, list] : numbers) {
        std::vector<int> expected(each);
        for (int i = 0; i < each; ++i) expected[i] = i + 1;
        EXPECT_EQ(list, expected) << "connection " << connection;
    }
}

// --exit-after counts across threads: 8 clients that keep asking get 100 answers between them.
TEST(SimServing, ExitAfterAnswersThatManyRequestsUnderThreads) {
    TempDir dir;
    SimProcess sim({"--listen", "127.0.0.1:0", "--threads", "4", "--exit-after", "100"},
                   dir.path("sim.log"));
    // Every client connects before any asks: the simulator may be gone once 100 are answered.
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int t = 0; t < 8; ++t) clients.push_back(std::make_unique<WireClient>(sim.port()));
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (const auto& each : clients) {
        threads.emplace_back([&answered, &client = *each] {
            try {
                for (int i = 0; i < 100; ++i) {
                    client.send(version(i));
                    if (!answers(client.readAnswer(5000), version(i), QUERY_VERSION_RESPONSE))
                        return;
                    ++answered;
                }
            } catch (const std::exception&) {
                // The simulator has gone, its 100 answered.
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), 100);
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_NE(dir.read("sim.log").find(" 100 request(s), 100 answer(s)"), std::string::npos)
        << dir.read("sim.log");
}

// Twenty identical requests recorded with twenty answers, asked by twenty clients at once on
// four threads: each recorded answer is served once.
TEST(SimServing, ReplayServesEachRecordedAnswerOnceUnderThreads) {
    const int count = 20;
    TempDir dir;
    std::string file = R"({"format":"hws-sim record","version":2})"
                       "\n";
    for (int i = 0; i < count; ++i) {
        const Bytes answer =
            request(HS_QUERY, QUERY_VERSION_RESPONSE, 0, textBytes(std::to_string(i)), 0, 0);
        file += R"({"connection":1,"request_no":)" + std::to_string(i + 1) + R"(,"request":")" +
                hwskit::toHex(version(0).data(), 30) + R"(","answer":")" +
                hwskit::toHex(answer.data(), answer.size()) + "\"}\n";
    }
    SimProcess sim(onFreePort({"--threads", "4", "--replay", dir.write("record.jsonl", file)}));
    std::vector<std::string> served(count);
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            WireClient client(sim.port());
            client.send(version(t));
            const Bytes answer = client.readAnswer();
            if (answers(answer, version(t), QUERY_VERSION_RESPONSE))
                served[t].assign(answer.begin() + 30, answer.end());
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> distinct(served.begin(), served.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(distinct.count(std::to_string(i)), 1u) << i;
    EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
}  // namespace simtest
