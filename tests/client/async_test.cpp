// hwsclient::AsyncClient on an io_context: the three kinds of token, many calls against the
// simulator in order and --concurrent, and played servers that answer in reverse, close, go
// silent or leave an idle connection spoilt; cancellation and destruction. Every server on a
// free port of its own. Built as C++20, for the coroutine.
#include "hwsclient/async.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "scripted_server.h"
#include "sim_process.h"

using hwsclient::AsyncClient;
using hwsclient::AsyncOptions;
using hwsclient::Reply;
using hwsclient::Request;
using hwsclient::Result;
using hwstest::Bytes;
using hwstest::Conn;
using hwstest::ScriptedServer;
using namespace hwstest::calls;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `io` until `done` holds, at most 30 s. (A client always has a read pending on its open
// connections, so that the server closing one is noticed: `io` never runs out of work.)
template <class Done>
void runUntil(asio::io_context& io, Done done) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!done() && Clock::now() < until) io.run_one_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(done()) << "calls still pending after 30 s";
}

// Makes `requests` at once through `client`; their results in order.
std::vector<std::string> callAll(asio::io_context& io, AsyncClient& client,
                                 const std::vector<Request>& requests) {
    std::vector<std::string> results(requests.size(), "not completed");
    size_t completed = 0;
    for (size_t i = 0; i < requests.size(); ++i)
        client.async_call(requests[i], [&results, &completed, i](Result<Reply> result) {
            results[i] = shown(result);
            ++completed;
        });
    runUntil(io, [&] { return completed == requests.size(); });
    return results;
}

hwstest::SimProcess simulator(bool concurrent = false) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--quiet", "--fault",
                                  "delay_header,ms=20,vport=0x0102"};
    if (concurrent)
        args.push_back("--concurrent");
    return hwstest::SimProcess(args);
}

TEST(Async, CallbackFutureAndCoroutineTokensEachGetTheAnswer) {
    hwstest::SimProcess sim({"--listen", "127.0.0.1:0", "--quiet"});
    Client one = connected(sim.port());
    const std::string expected = shown(single(one, Request::bpaList()));
    asio::io_context io;
    AsyncClient client(io.get_executor(), at(sim.port()));

    std::string by_callback;
    client.async_call(Request::bpaList(),
                      [&](Result<Reply> result) { by_callback = shown(result); });

    std::future<Result<Reply>> future = client.async_call(Request::bpaList(), asio::use_future);

    std::string by_coroutine;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Result<Reply> result =
                co_await client.async_call(Request::bpaList(), asio::use_awaitable);
            by_coroutine = shown(result);
        },
        asio::detached);

    runUntil(io, [&] {
        return !by_callback.empty() && !by_coroutine.empty() &&
               future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    EXPECT_EQ(by_callback, expected);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(shown(future.get()), expected);
    EXPECT_EQ(by_coroutine, expected);
    EXPECT_EQ(sim.stop(), 0);
}

// Many calls at once, on one or four connections with one or sixteen in flight on each: the
// results are those of the single calls, whichever order the simulator answers in.
TEST(Async, ResultsAreTheSingleCallsInOrderAndConcurrent) {
    const std::vector<Request> requests = mix(60);
    for (const bool concurrent : {false, true}) {
        hwstest::SimProcess sim = simulator(concurrent);
        Client one = connected(sim.port());
        std::vector<std::string> expected;
        for (const Request& request : requests) expected.push_back(shown(single(one, request)));
        for (const AsyncOptions spread :
             {AsyncOptions{1, 1}, AsyncOptions{16, 1}, AsyncOptions{1, 4}, AsyncOptions{16, 4}}) {
            SCOPED_TRACE(std::string(concurrent ? "concurrent" : "in order") + ", in flight " +
                         std::to_string(spread.max_in_flight) + ", connections " +
                         std::to_string(spread.connections));
            asio::io_context io;
            AsyncClient client(io.get_executor(), at(sim.port()), spread);
            EXPECT_EQ(callAll(io, client, requests), expected);
        }
        EXPECT_EQ(sim.stop(), 0);
    }
}

TEST(Async, AServerThatAnswersInReverseIsServed) {
    const int count = 8;
    ScriptedServer server({[&](Conn& conn) {
        std::vector<Bytes> read;
        for (int i = 0; i < count; ++i) read.push_back(conn.readRequest());
        for (int i = count - 1; i >= 0; --i) conn.send(hwstest::echoAnswer(read[i]));
        conn.waitForEof();
    }});
    asio::io_context io;
    AsyncClient client(io.get_executor(), at(server.port()), {count, 1});
    std::vector<Request> requests;
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
        requests.push_back(version(Bytes(i + 1, 0xA0 + i)));
        expected.push_back(shown(Reply{0, requests.back().data}));
    }
    EXPECT_EQ(callAll(io, client, requests), expected);
}

// Two calls in flight, four queued, then cancel(): all six complete with 1207 at once. The
// window held by cancelled calls, the next call goes out on a new connection.
TEST(Async, CancelCompletesEveryPendingCallWith1207) {
    std::atomic<int> read{0};
    ScriptedServer server({[&](Conn& conn) {
                               conn.readRequest();
                               conn.readRequest();
                               read = 2;
                               conn.waitForEof();
                           },
                           [](Conn& conn) {
                               conn.send(hwstest::echoAnswer(conn.readRequest()));
                               conn.waitForEof();
                           }});
    asio::io_context io;
    std::optional<AsyncClient> client;
    client.emplace(io.get_executor(), at(server.port()), AsyncOptions{2, 1});
    std::vector<std::string> results(6, "not completed");
    for (int i = 0; i < 6; ++i)
        client->async_call(version({static_cast<std::uint8_t>(i)}),
                           [&results, i](Result<Reply> result) { results[i] = shown(result); });
    while (read < 2) io.run_for(std::chrono::milliseconds(10));
    client->cancel();
    io.run_for(std::chrono::milliseconds(50));
    for (const std::string& result : results) EXPECT_EQ(result, "1207 cancelled");

    std::string after;
    client->async_call(version({9}), [&](Result<Reply> result) { after = shown(result); });
    runUntil(io, [&] { return !after.empty(); });
    EXPECT_EQ(after, "0 09");
    client.reset();  // the connection closes, and the second script ends
    EXPECT_EQ(server.accepted(), 2);
}

TEST(Async, DestructionCompletesEveryPendingCallWith1207) {
    ScriptedServer server({[](Conn& conn) { conn.waitForEof(); }});
    asio::io_context io;
    std::vector<std::string> results(3, "not completed");
    {
        AsyncClient client(io.get_executor(), at(server.port()));
        for (int i = 0; i < 3; ++i)
            client.async_call(version({}),
                              [&results, i](Result<Reply> result) { results[i] = shown(result); });
        io.run_for(std::chrono::milliseconds(50));
    }
    // Gone, it leaves nothing pending but the handlers it has posted.
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(io.stopped());
    for (const std::string& result : results) EXPECT_EQ(result, "1207 cancelled");
}

// The server takes two requests and closes: both fail with 1205; the two calls queued behind
// them go out on a new connection.
TEST(Async, AServerThatClosesFailsWhatWasInFlightAndTheRestGoesOn) {
    ScriptedServer server({[](Conn& conn) {
                               conn.readRequest();
                               conn.readRequest();
                           },
                           [](Conn& conn) {
                               for (int i = 0; i < 2; ++i)
                                   conn.send(hwstest::echoAnswer(conn.readRequest()));
                               conn.waitForEof();
                           }});
    asio::io_context io;
    std::vector<std::string> results;
    {
        AsyncClient client(io.get_executor(), at(server.port()), {2, 1});
        std::vector<Request> requests;
        for (int i = 0; i < 4; ++i) requests.push_back(version({static_cast<std::uint8_t>(i)}));
        results = callAll(io, client, requests);
    }
    const std::string closed =
        "1205 connection closed by 127.0.0.1:" + std::to_string(server.port()) +
        " with 2 requests in flight";
    EXPECT_EQ(results, (std::vector<std::string>{closed, closed, "0 02", "0 03"}));
}

// Each call's deadline counts from async_call: the two in flight and the two queued behind
// them, all behind a silent server, end together.
TEST(Async, DeadlinesCountFromTheCall) {
    ScriptedServer server({[](Conn& conn) { conn.waitForEof(); }});
    asio::io_context io;
    std::vector<std::string> results;
    const auto start = Clock::now();
    {
        AsyncClient client(io.get_executor(), at(server.port(), milliseconds(300)), {2, 1});
        results = callAll(io, client, std::vector<Request>(4, version({})));
    }
    const auto took = Clock::now() - start;
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0], "1206 no answer header within 300 ms");
    EXPECT_EQ(results[1], "1206 no answer header within 300 ms");
    // Written or not before their deadline, by a hair, as the first two's places free.
    for (size_t i = 2; i < 4; ++i) EXPECT_EQ(results[i].substr(0, 5), "1206 ") << results[i];
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, milliseconds(300) + hwstest::kDeadlineMargin);
}

// After one answer the server closes the idle connection, or sends bytes that answer
// nothing: either is noticed before the next request, which goes out on a new connection.
TEST(Async, AnIdleConnectionClosedOrSpoiltIsReplacedBeforeTheNextRequest) {
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale bytes" : "closed");
        std::atomic<bool> spoilt{false};
        ScriptedServer server({[&](Conn& conn) {
                                   const Bytes request = conn.readRequest();
                                   conn.send(hwstest::echoAnswer(request));
                                   if (stale)
                                       conn.send(hwstest::echoAnswer(request));
                                   spoilt = true;
                                   if (stale)
                                       conn.waitForEof();
                               },
                               [](Conn& conn) {
                                   conn.send(hwstest::echoAnswer(conn.readRequest()));
                                   conn.waitForEof();
                               }});
        asio::io_context io;
        std::vector<std::string> first, second;
        {
            AsyncClient client(io.get_executor(), at(server.port()));
            first = callAll(io, client, {version({1})});
            while (!spoilt) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            second = callAll(io, client, {version({2})});
        }
        EXPECT_EQ(first, std::vector<std::string>{"0 01"});
        EXPECT_EQ(second, std::vector<std::string>{"0 02"});
        EXPECT_EQ(server.accepted(), 2);
    }
}

TEST(Async, ACallWithNoServerFailsWithTheConnectError) {
    unsigned short port;
    {
        hwskit::Listener gone(0);
        port = gone.port();
    }
    asio::io_context io;
    AsyncClient client(io.get_executor(), at(port));
    const std::string refused =
        "1201 connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused";
    EXPECT_EQ(callAll(io, client, {version({}), version({})}),
              (std::vector<std::string>{refused, refused}));
}

}  // namespace
