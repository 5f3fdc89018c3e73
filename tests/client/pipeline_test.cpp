// Client::pipeline(): against the simulator, in order and --concurrent, beside the single
// calls; its bytes at depth 1; and against played servers that answer in reverse, close with
// requests in flight, or stay silent. Each server on a free port of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "calls.h"
#include "hs_constants.h"
#include "hwsclient/client.h"
#include "scripted_server.h"
#include "sim_process.h"

using hwsclient::Client;
using hwsclient::Reply;
using hwsclient::Request;
using hwsclient::Result;
using hwstest::Bytes;
using hwstest::Conn;
using hwstest::ScriptedServer;
using namespace hwstest::calls;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

TEST(Pipeline, ResultsAreTheSingleCallsAtEveryDepthInOrderAndConcurrent) {
    const std::vector<Request> requests = mix(48);
    for (const bool concurrent : {false, true}) {
        std::vector<std::string> args{"--listen", "127.0.0.1:0", "--quiet", "--fault",
                                      "delay_header,ms=20,vport=0x0102"};
        if (concurrent)
            args.push_back("--concurrent");
        hwstest::SimProcess sim(args);
        Client one = connected(sim.port());
        std::vector<std::string> expected;
        for (const Request& request : requests) expected.push_back(shown(single(one, request)));
        for (const size_t depth : {1, 4, 16}) {
            SCOPED_TRACE((concurrent ? "concurrent, depth " : "in order, depth ") +
                         std::to_string(depth));
            Client client = connected(sim.port());
            const std::vector<Result<Reply>> results = client.pipeline(requests, depth);
            ASSERT_EQ(results.size(), requests.size());
            for (size_t i = 0; i < results.size(); ++i)
                EXPECT_EQ(shown(results[i]), expected[i]) << i;
            // The Client goes on with single calls on the same connection.
            EXPECT_EQ(shown(single(client, requests[3])), expected[3]);
        }
        EXPECT_EQ(sim.stop(), 0);
    }
}

// A results vector kept from batch to batch is refilled: whatever it held before (failures,
// other replies of other lengths, more or fewer entries), each batch's results are those of the
// single calls.
TEST(Pipeline, AResultsVectorKeptAcrossBatchesHoldsEachBatchsResults) {
    hwstest::SimProcess sim({"--listen", "127.0.0.1:0", "--quiet"});
    Client one = connected(sim.port());
    const std::vector<Request> requests = mix(48);
    std::vector<std::string> expected;
    for (const Request& request : requests) expected.push_back(shown(single(one, request)));
    Client client = connected(sim.port());
    std::vector<Result<Reply>> results(60, hwsclient::Error(1206, "left from before"));
    for (const auto& [from, count] : {std::pair<size_t, size_t>{0, 48}, {5, 7}, {1, 40}}) {
        SCOPED_TRACE(std::to_string(from) + ", " + std::to_string(count));
        const std::vector<Request> batch(requests.begin() + from, requests.begin() + from + count);
        client.pipeline(batch, 16, results);
        ASSERT_EQ(results.size(), count);
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(shown(results[i]), expected[from + i]) << i;
    }
    EXPECT_EQ(sim.stop(), 0);
}

// The requests of each connection in the simulator's record, as hex, in order.
std::map<int, std::vector<std::string>> recordedRequests(const std::string& record) {
    std::map<int, std::vector<std::string>> requests;
    std::istringstream lines(record);
    std::string line;
    std::getline(lines, line);  // the format line
    while (std::getline(lines, line)) {
        const size_t connection = line.find("\"connection\":");
        const size_t request = line.find("\"request\":\"");
        if (connection == std::string::npos || request == std::string::npos)
            continue;
        const size_t from = request + 11;
        requests[std::stoi(line.substr(connection + 13))].push_back(
            line.substr(from, line.find('"', from) - from));
    }
    return requests;
}

TEST(Pipeline, DepthOneWritesTheBytesOfTheSingleCalls) {
    hwstest::TempDir dir;
    const std::string record = dir.path("record.jsonl");
    const std::vector<Request> requests = mix(12);
    {
        hwstest::SimProcess sim({"--listen", "127.0.0.1:0", "--quiet", "--record", record});
        Client singly = connected(sim.port());
        for (const Request& request : requests) single(singly, request);
        Client batch = connected(sim.port());
        for (const Result<Reply>& result : batch.pipeline(requests, 1)) EXPECT_TRUE(result);
        EXPECT_EQ(sim.stop(), 0);
    }
    const auto recorded = recordedRequests(dir.read("record.jsonl"));
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded.at(1).size(), requests.size());
    EXPECT_EQ(recorded.at(1), recorded.at(2));
}

TEST(Pipeline, AServerThatAnswersInReverseIsServed) {
    const int count = 8;
    ScriptedServer server({[&](Conn& conn) {
        std::vector<Bytes> read;
        for (int i = 0; i < count; ++i) read.push_back(conn.readRequest());
        for (int i = count - 1; i >= 0; --i) conn.send(hwstest::echoAnswer(read[i]));
        conn.waitForEof();
    }});
    Client client = connected(server.port());
    std::vector<Request> requests;
    for (int i = 0; i < count; ++i) requests.push_back(version(Bytes(i + 1, 0xA0 + i)));
    const std::vector<Result<Reply>> results = client.pipeline(requests, count);
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().message();
        EXPECT_EQ(results[i].value().data, requests[i].data);
    }
}

// The server takes two requests and closes: both fail with 1205, and the two not yet written go
// out on a new connection, numbered on; none is written twice.
TEST(Pipeline, AServerThatClosesFailsWhatWasInFlightAndTheRestGoesOn) {
    std::vector<std::string> second_correlators;
    ScriptedServer server({[](Conn& conn) {
                               conn.readRequest();
                               conn.readRequest();
                           },
                           [&](Conn& conn) {
                               for (int i = 0; i < 2; ++i) {
                                   const Bytes request = conn.readRequest();
                                   second_correlators.push_back(
                                       reinterpret_cast<const char*>(request.data() + 14));
                                   conn.send(hwstest::echoAnswer(request));
                               }
                               conn.waitForEof();
                           }});
    std::vector<Request> requests;
    for (int i = 0; i < 4; ++i) requests.push_back(version({static_cast<std::uint8_t>(i)}));
    const std::vector<Result<Reply>> results = connected(server.port()).pipeline(requests, 2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(results[i]);
        EXPECT_EQ(results[i].error().code(), 1205);
        EXPECT_EQ(results[i].error().message(),
                  "connection closed by 127.0.0.1:" + std::to_string(server.port()) +
                      " with 2 requests in flight");
    }
    for (int i = 2; i < 4; ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().message();
        EXPECT_EQ(results[i].value().data, requests[i].data);
    }
    EXPECT_EQ(second_correlators, (std::vector<std::string>{"HwSComm:2:", "HwSComm:3:"}));
    EXPECT_EQ(server.accepted(), 2);
}

// A request too long for the header completes with 1204 when its turn comes, at every depth
// and wherever it stands in the batch: the batch never waits for an answer that nothing asked
// for, and the requests around it are answered.
TEST(Pipeline, ARequestTooLongFailsAtOnceAtEveryDepth) {
    hwstest::SimProcess sim({"--listen", "127.0.0.1:0", "--quiet"});
    const Request too_long = version(Bytes(70000));
    const std::vector<std::vector<Request>> batches{
        {version({1}), too_long}, {too_long, version({1})}, {too_long}, {too_long, too_long}};
    Client one = connected(sim.port());
    const std::string answered = shown(single(one, version({1})));
    for (const size_t depth : {1, 4}) {
        for (const std::vector<Request>& batch : batches) {
            SCOPED_TRACE("depth " + std::to_string(depth) + ", " + std::to_string(batch.size()) +
                         " requests");
            Client client = connected(sim.port(), milliseconds(2000));
            const auto start = Clock::now();
            const std::vector<Result<Reply>> results = client.pipeline(batch, depth);
            EXPECT_LT(Clock::now() - start, milliseconds(1000));
            ASSERT_EQ(results.size(), batch.size());
            for (size_t i = 0; i < batch.size(); ++i) {
                if (batch[i].data.size() == 70000)
                    EXPECT_EQ(shown(results[i]),
                              "1204 request of 70000 payload bytes: the header's length field "
                              "holds at most 65535");
                else
                    EXPECT_EQ(shown(results[i]), answered);
            }
        }
    }
    EXPECT_EQ(sim.stop(), 0);
}

// Each request's deadline runs from when it is written: two by two, behind a silent server.
TEST(Pipeline, DeadlinesEndEachRequestBehindASilentServer) {
    const milliseconds timeout{300};
    const auto silent = [](Conn& conn) { conn.waitForEof(); };
    ScriptedServer server({silent, silent});
    Client client = connected(server.port(), timeout);
    std::vector<Request> requests(4, version({}));
    const auto start = Clock::now();
    const std::vector<Result<Reply>> results = client.pipeline(requests, 2);
    const auto took = Clock::now() - start;
    for (const Result<Reply>& result : results) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), 1206);
        EXPECT_EQ(result.error().message(), "no answer header within 300 ms");
    }
    // The first two end together, their places then all the window: the next two go out on a
    // new connection.
    EXPECT_GE(took, 2 * timeout);
    // Two deadlines in turn, each overrun by at most the margin.
    EXPECT_LT(took, 2 * (timeout + hwstest::kDeadlineMargin));
    EXPECT_EQ(client.nativeHandle(), -1);
}

}  // namespace
