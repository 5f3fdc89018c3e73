// Client::pipeline(): against the simulator, in order and --concurrent, beside the single
// calls; its bytes at depth 1; and against played servers that answer in reverse, close with
// requests in flight, or stay silent. Each server on a free port of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hs_constants.h"
#include "hwsclient/client.h"
#include "hwskit/hex.h"
#include "scripted_server.h"
#include "sim_process.h"

using hwsclient::Client;
using hwsclient::Options;
using hwsclient::Reply;
using hwsclient::Request;
using hwsclient::Result;
using hwstest::Bytes;
using hwstest::Conn;
using hwstest::ScriptedServer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// What a deadline may be overrun by, generously for sanitizer and valgrind runs.
const milliseconds kMargin{700};

Options at(unsigned short port, milliseconds timeout = milliseconds(10000)) {
    Options options;
    options.host = "127.0.0.1";
    options.port = port;
    options.timeout = timeout;
    options.connect_timeout = milliseconds(2000);
    return options;
}

Client connected(unsigned short port, milliseconds timeout = milliseconds(10000)) {
    auto client = Client::connect(at(port, timeout));
    EXPECT_TRUE(client) << client.error().message();
    return std::move(client).value();
}

Request version(Bytes data) {
    return Request::query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE,
                          std::move(data));
}

// Every kind of request, the older pass-throughs to an assembly that the simulator's fault
// rule delays.
std::vector<Request> mix(int count) {
    std::vector<Request> requests;
    for (int i = 0; i < count; ++i) {
        hwsclient::PassThru echo;
        echo.port = i % 2 ? 0x0102 : 0x0211;
        echo.newer = i % 2 == 0;
        echo.dca = true;
        echo.command = {static_cast<std::uint8_t>(i), 0x55};
        switch (i % 6) {
            case 0:
                requests.push_back(Request::bpaList());
                break;
            case 1:
                requests.push_back(Request::vkBpaList(1 + i % 2));
                break;
            case 2:
                requests.push_back(Request::fspList(1 + i % 2));
                break;
            case 3:
                requests.push_back(version({static_cast<std::uint8_t>(i)}));
                break;
            default:
                requests.push_back(Request::passThrough(echo));
                break;
        }
    }
    return requests;
}

// The result of `request` through the Client's own method.
Result<Reply> single(Client& client, const Request& request) {
    if (request.pass_through) {
        auto got = client.passThrough(request.command);
        if (!got)
            return got.error();
        return Reply{got.value().status, got.value().data};
    }
    auto got = client.query(request.minor, request.response, request.failure, request.data);
    if (!got)
        return got.error();
    return Reply{0, got.value()};
}

std::string shown(const Result<Reply>& result) {
    if (!result)
        return std::to_string(result.error().code()) + " " + result.error().message();
    return std::to_string(result.value().status) + " " +
           hwskit::toHex(result.value().data.data(), result.value().data.size());
}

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
    EXPECT_LT(took, 2 * timeout + kMargin);
    EXPECT_EQ(client.nativeHandle(), -1);
}

}  // namespace
