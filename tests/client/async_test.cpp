// hwsclient::AsyncClient on an io_context: the three kinds of token, many calls against the
// simulator in order and --concurrent, and played servers that answer in reverse, close, go
// silent, stop reading or leave an idle connection spoilt; one queue for the connections,
// connections that fail, deadlines per call, cancellation per call and of all, close and
// destruction. Every server on a free port of its own. Built as C++20, for the coroutines.
#include "hwsclient/async.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "hs_constants.h"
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
using namespace asio::experimental::awaitable_operators;

namespace {

const std::string kCancelledWritten = "1207 cancelled after it was written: its answer is dropped";
const std::string kCancelledUnwritten = "1207 cancelled before it was written";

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

// Answers each request with its own bytes until the client closes, or is silent for 3 s;
// `seen` sees each request first.
void echoEach(Conn& conn, const std::function<void(const Bytes&)>& seen = nullptr) {
    for (;;) {
        const Bytes request = conn.readRequest(3000);
        if (request.size() < HS_HEADER_SIZE)
            return;
        if (seen)
            seen(request);
        conn.send(hwstest::echoAnswer(request));
    }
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

// Two calls in flight, four queued, then cancel(): all six complete with 1207 at once, each
// saying whether it was written. The window held by cancelled calls, the next call goes out on
// a new connection once their deadlines pass.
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
        client->async_call(version({static_cast<std::uint8_t>(i)}), milliseconds(300),
                           [&results, i](Result<Reply> result) { results[i] = shown(result); });
    while (read < 2) io.run_for(std::chrono::milliseconds(10));
    client->cancel();
    io.run_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(results[i], i < 2 ? kCancelledWritten : kCancelledUnwritten) << i;

    std::string after;
    client->async_call(version({9}), [&](Result<Reply> result) { after = shown(result); });
    runUntil(io, [&] { return !after.empty(); });
    EXPECT_EQ(after, "0 09");
    client.reset();  // the connection closes, and the second script ends
    EXPECT_EQ(server.accepted(), 2);
}

// close(), or the client's end, after one call answered: the call written and the one queued
// complete with 1207, and nothing of the client's stays pending, the idle read included:
// io.run() returns. A call after close() completes with 1207 too.
TEST(Async, CloseAndDestructionCompleteEveryPendingCallAndLeaveNothingPending) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        ScriptedServer server({[](Conn& conn) {
            conn.send(hwstest::echoAnswer(conn.readRequest()));
            conn.waitForEof();
        }});
        asio::io_context io;
        std::optional<AsyncClient> client;
        client.emplace(io.get_executor(), at(server.port()));
        EXPECT_EQ(callAll(io, *client, {version({1})}), std::vector<std::string>{"0 01"});
        std::vector<std::string> results(2, "not completed");
        for (int i = 0; i < 2; ++i)
            client->async_call(version({}),
                               [&results, i](Result<Reply> result) { results[i] = shown(result); });
        io.run_for(std::chrono::milliseconds(50));
        std::string after;
        if (destroy) {
            client.reset();
        } else {
            client->close();
            client->async_call(version({}), [&](Result<Reply> result) { after = shown(result); });
        }
        const auto start = Clock::now();
        io.run_for(std::chrono::seconds(10));
        EXPECT_TRUE(io.stopped());
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(results, (std::vector<std::string>{kCancelledWritten, kCancelledUnwritten}));
        if (!destroy) {
            EXPECT_EQ(after, "1207 cancelled: the client is closed");
        }
    }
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

// After one answer the server closes the idle connection, sends an answer again, or a few stray
// bytes: noticed by the read while the loop runs, or by the look before the next request when
// it does not, the next request goes out on a new connection.
TEST(Async, AnIdleConnectionClosedOrSpoiltIsReplacedBeforeTheNextRequest) {
    struct Case {
        const char* what;
        bool closed;
        size_t stray;  // bytes of the answer sent again; all of them when SIZE_MAX
        bool run;      // whether the loop runs while they come
    };
    const Case cases[] = {{"closed, loop running", true, 0, true},
                          {"closed", true, 0, false},
                          {"answer again, loop running", false, SIZE_MAX, true},
                          {"answer again", false, SIZE_MAX, false},
                          {"5 stray bytes, loop running", false, 5, true},
                          {"5 stray bytes", false, 5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> spoilt{false};
        ScriptedServer server(
            {[&](Conn& conn) {
                 const Bytes request = conn.readRequest();
                 const Bytes answer = hwstest::echoAnswer(request);
                 conn.send(answer);
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                 if (!c.closed)
                     conn.send(Bytes(
                         answer.begin(),
                         answer.begin() + static_cast<long>(std::min(c.stray, answer.size()))));
                 spoilt = true;
                 if (!c.closed)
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
            while (!spoilt) {
                if (c.run)
                    io.run_for(std::chrono::milliseconds(1));
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (c.run)
                io.run_for(std::chrono::milliseconds(20));
            else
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

namespace {

// Against the simulator, whose assembly at 0x0101 answers a second late: with four connections
// the seven other pass-throughs, queued behind it or not, are answered at once on the other
// three; with one, the call queued behind it is never written (the simulator's record holds
// none of it) and says so.
TEST(Async, ASlowAnswerHoldsOnlyItsOwnPlaceAndALateCallIsNeverWritten) {
    hwsclient::PassThru slow_command;
    slow_command.port = 0x0101;
    slow_command.command = {0x01};
    hwsclient::PassThru fast_command;
    fast_command.port = 0x0102;
    fast_command.command = {0xC0, 0xFF, 0xEE};
    const Request slow = Request::passThrough(slow_command);
    const Request fast = Request::passThrough(fast_command);
    struct Case {
        size_t connections;
        size_t calls;  // the slow one first
        milliseconds fast_timeout;
        std::string fast_result;
        bool fast_written;
    };
    const std::string late = "1206 no answer header within 700 ms";
    const Case cases[] = {
        {4, 8, milliseconds(700), "", true},
        {1, 2, milliseconds(690),
         "1206 request not written within 690 ms: queued, every place on 1 connection taken",
         false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.connections) + " connections");
        hwstest::TempDir dir;
        const std::string record = dir.path("record.jsonl");
        hwstest::SimProcess sim({"--listen", "127.0.0.1:0", "--quiet", "--record", record,
                                 "--fault", "delay_header,ms=1000,vport=0x0101"});
        std::string answered;
        {
            hwstest::SimProcess plain({"--listen", "127.0.0.1:0", "--quiet"});
            Client one = connected(plain.port());
            answered = shown(single(one, fast));
        }
        std::vector<Request> requests{slow};
        std::vector<std::string> expected{late};
        for (size_t i = 1; i < c.calls; ++i) {
            requests.push_back(fast);
            expected.push_back(c.fast_result.empty() ? answered : c.fast_result);
        }
        asio::io_context io;
        AsyncClient client(io.get_executor(), at(sim.port(), milliseconds(700)),
                           {1, c.connections});
        const auto start = Clock::now();
        std::vector<std::string> results(requests.size(), "not completed");
        std::vector<Clock::duration> took(requests.size());
        size_t completed = 0;
        for (size_t i = 0; i < requests.size(); ++i)
            client.async_call(requests[i], i == 0 ? milliseconds(700) : c.fast_timeout,
                              [&, i](Result<Reply> result) {
                                  results[i] = shown(result);
                                  took[i] = Clock::now() - start;
                                  ++completed;
                              });
        runUntil(io, [&] { return completed == requests.size(); });
        EXPECT_EQ(results, expected);
        if (c.fast_written) {
            for (size_t i = 1; i < requests.size(); ++i) EXPECT_LT(took[i], milliseconds(500));
        }
        // The slow answer has gone out (or been dropped) before the record is read.
        io.run_for(milliseconds(500));
        client.close();
        EXPECT_EQ(sim.stop(), 0);
        const std::string recorded = dir.read("record.jsonl");
        EXPECT_EQ(recorded.find("c0ffee") != std::string::npos, c.fast_written) << recorded;
    }
}

// A server that stops reading: 100 calls of 65 kB at D=104 fill the connection and the kernel's
// buffers, then 6 small calls with a shorter deadline. The small ones fail with 1206 saying they
// were never written; the big ones end by their deadline, one of them written part way, and the
// connection is replaced: the next call is answered on a new one, which never sees the small
// calls.
TEST(Async, AConnectionWhoseWriteStoppedIsReplacedAndNothingLateIsWritten) {
    std::vector<Bytes> second_read;
    ScriptedServer server(
        {[](Conn&) {
             // Reads nothing; then the connection closes, its bytes unread.
             std::this_thread::sleep_for(std::chrono::milliseconds(500));
         },
         [&](Conn& conn) {
             echoEach(conn, [&](const Bytes& request) { second_read.push_back(request); });
         }});
    asio::io_context io;
    std::optional<AsyncClient> client;
    client.emplace(io.get_executor(), at(server.port(), milliseconds(300)), AsyncOptions{104, 1});
    const size_t big = 100;
    std::vector<std::string> results(big + 6, "not completed");
    size_t completed = 0;
    const auto start = Clock::now();
    for (size_t i = 0; i < results.size(); ++i) {
        auto done = [&, i](Result<Reply> result) {
            results[i] = shown(result);
            ++completed;
        };
        if (i < big)
            client->async_call(version(Bytes(65000, 0xB0)), done);
        else
            client->async_call(version({0x5A}), milliseconds(150), done);
    }
    runUntil(io, [&] { return completed == results.size(); });
    EXPECT_LT(Clock::now() - start, milliseconds(300) + hwstest::kDeadlineMargin);
    size_t partly = 0;
    for (size_t i = 0; i < big; ++i) {
        const std::string& r = results[i];
        EXPECT_TRUE(r == "1206 no answer header within 300 ms" ||
                    r.rfind("1206 request not written within 300 ms: being written, ", 0) == 0 ||
                    r.rfind("1206 request not written within 300 ms: queued, ", 0) == 0 ||
                    r.rfind("1205 connection replaced: ", 0) == 0)
            << r;
        partly +=
            r.find("being written") != std::string::npos && r.find(" 0 of ") == std::string::npos;
    }
    EXPECT_EQ(partly, 1u);
    for (size_t i = big; i < results.size(); ++i)
        EXPECT_EQ(results[i].rfind("1206 request not written within 150 ms: ", 0), 0u)
            << results[i];
    std::string next;
    client->async_call(version({0x67}), std::chrono::seconds(5),
                       [&](Result<Reply> result) { next = shown(result); });
    runUntil(io, [&] { return !next.empty(); });
    EXPECT_EQ(next, "0 67");
    client.reset();
    for (const Bytes& request : second_read)
        EXPECT_FALSE(request.size() == 31 && request[HS_HEADER_SIZE] == 0x5A);
    EXPECT_EQ(server.accepted(), 2);
}

// One connection of four is up, the server then refusing more: the calls wait for the one that
// is, none failing; the others are tried again later, not once per call.
TEST(Async, CallsWaitForTheConnectionsThatAreUp) {
    std::optional<hwskit::Listener> listener;
    listener.emplace(0);
    const unsigned short port = listener->port();
    std::thread server([&] {
        if (!listener->waitForClient(10000))
            return;
        Conn conn(listener->accept(true));
        listener.reset();  // refused from now on
        echoEach(conn);
        conn.close();
    });
    asio::io_context io;
    std::vector<std::string> results;
    {
        AsyncClient client(io.get_executor(), at(port), {1, 4});
        EXPECT_EQ(callAll(io, client, {version({0})}), std::vector<std::string>{"0 00"});
        std::vector<Request> requests;
        std::vector<std::string> expected;
        for (std::uint8_t i = 1; i <= 40; ++i) {
            requests.push_back(version({i}));
            expected.push_back("0 " + hwskit::toHex(&i, 1));
        }
        EXPECT_EQ(callAll(io, client, requests), expected);
    }
    server.join();
}

// With no connection up, a connect that fails fails the calls waiting; the next attempt comes
// after 100 ms, the one after it after 200 ms: the calls made meanwhile wait for it, within
// their deadlines.
TEST(Async, AConnectionThatFailsIsTriedAgainAfterAGrowingDelay) {
    unsigned short port;
    {
        hwskit::Listener gone(0);
        port = gone.port();
    }
    asio::io_context io;
    AsyncClient client(io.get_executor(), at(port));
    const std::string refused =
        "1201 connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused";
    std::vector<Clock::duration> took;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(callAll(io, client, {version({})}), std::vector<std::string>{refused});
        took.push_back(Clock::now() - start);
    }
    EXPECT_LT(took[0], milliseconds(90));
    EXPECT_GE(took[1], milliseconds(90));
    EXPECT_GE(took[2], milliseconds(190));
    EXPECT_LT(took[2], milliseconds(200) + hwstest::kDeadlineMargin);
    // A deadline shorter than the wait: the call fails by it, never written.
    std::vector<std::string> short_one(1, "not completed");
    client.async_call(version({}), milliseconds(50),
                      [&](Result<Reply> result) { short_one[0] = shown(result); });
    runUntil(io, [&] { return short_one[0] != "not completed"; });
    EXPECT_EQ(short_one[0], "1206 request not written within 50 ms: queued, no connection (" +
                                refused.substr(5) + ")");
}

// A call's own timeout ends it alone: its place held until its late answer or the connection's
// end, the call beside it goes on to its answer.
TEST(Async, APerCallTimeoutEndsThatCallAlone) {
    ScriptedServer server({[](Conn& conn) {
        conn.readRequest();
        const Bytes second = conn.readRequest();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        conn.send(hwstest::echoAnswer(second));
        conn.waitForEof();
    }});
    asio::io_context io;
    AsyncClient client(io.get_executor(), at(server.port()), {2, 1});
    std::string quick, patient;
    const auto start = Clock::now();
    Clock::duration quick_took{};
    client.async_call(version({1}), milliseconds(100), [&](Result<Reply> result) {
        quick = shown(result);
        quick_took = Clock::now() - start;
    });
    client.async_call(version({2}), [&](Result<Reply> result) { patient = shown(result); });
    runUntil(io, [&] { return !quick.empty() && !patient.empty(); });
    EXPECT_EQ(quick, "1206 no answer header within 100 ms");
    EXPECT_LT(quick_took, milliseconds(100) + hwstest::kDeadlineMargin);
    EXPECT_EQ(patient, "0 02");
}

// Cancellation through the handler's slot, by the call's state and the type of cancellation:
// queued, it is removed and never written; written, terminal or partial, it completes at once
// and its answer is dropped, the connection kept; written, total, it goes on. Calls A, B and C
// at once at D=1; the server answers A once the signal was emitted.
TEST(Async, CancellationOfOneCallByItsStateAndType) {
    struct Case {
        const char* what;
        int target;  // 0: A, 1: B
        asio::cancellation_type type;
        std::vector<std::string> results;
        std::vector<int> written;  // the calls' data bytes as the server reads them
    };
    const Case cases[] = {
        {"queued, terminal",
         1,
         asio::cancellation_type::terminal,
         {"0 01", kCancelledUnwritten, "0 03"},
         {1, 3}},
        {"queued, total",
         1,
         asio::cancellation_type::total,
         {"0 01", kCancelledUnwritten, "0 03"},
         {1, 3}},
        {"written, terminal",
         0,
         asio::cancellation_type::terminal,
         {kCancelledWritten, "0 02", "0 03"},
         {1, 2, 3}},
        {"written, partial",
         0,
         asio::cancellation_type::partial,
         {kCancelledWritten, "0 02", "0 03"},
         {1, 2, 3}},
        {"written, total", 0, asio::cancellation_type::total, {"0 01", "0 02", "0 03"}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> read_first{false}, emitted{false};
        std::vector<int> written;
        ScriptedServer server({[&](Conn& conn) {
            const Bytes first = conn.readRequest();
            written.push_back(first[HS_HEADER_SIZE]);
            read_first = true;
            while (!emitted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            conn.send(hwstest::echoAnswer(first));
            echoEach(conn, [&](const Bytes& next) { written.push_back(next[HS_HEADER_SIZE]); });
        }});
        asio::io_context io;
        std::vector<std::string> results(3);
        std::vector<int> order;
        {
            AsyncClient client(io.get_executor(), at(server.port()));
            asio::cancellation_signal signal;
            for (int i = 0; i < 3; ++i) {
                auto done = [&, i](Result<Reply> result) {
                    results[i] = shown(result);
                    order.push_back(i);
                };
                if (i == c.target)
                    client.async_call(version({static_cast<std::uint8_t>(i + 1)}),
                                      asio::bind_cancellation_slot(signal.slot(), done));
                else
                    client.async_call(version({static_cast<std::uint8_t>(i + 1)}), done);
            }
            runUntil(io, [&] { return read_first.load(); });
            signal.emit(c.type);
            // Completed at once, before the server answers, when it completes at all.
            io.run_for(std::chrono::milliseconds(10));
            emitted = true;
            if (c.results[c.target][0] == '1') {
                EXPECT_EQ(order, std::vector<int>{c.target});
            }
            runUntil(io, [&] { return order.size() == 3; });
            EXPECT_EQ(results, c.results);
        }
        EXPECT_EQ(server.accepted(), 1);
        EXPECT_EQ(written, c.written);
    }
}

// The awaitable `||`: the call against a timer of 100 ms, the answer coming after a second. The
// timer wins at 100 ms, the call completes cancelled, and the next call goes on the same
// connection once the late answer was dropped.
TEST(Async, TheAwaitableOrOperatorCancelsTheSlowerCall) {
    ScriptedServer server({[](Conn& conn) {
        const Bytes first = conn.readRequest();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        conn.send(hwstest::echoAnswer(first));
        conn.send(hwstest::echoAnswer(conn.readRequest()));
        conn.waitForEof();
    }});
    asio::io_context io;
    AsyncClient client(io.get_executor(), at(server.port()));
    // Made out here: GCC 12 does not take a braced list in a coroutine.
    const Request slow = version({1}), next = version({2});
    Clock::duration raced{};
    size_t winner = 99;
    std::string after;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, milliseconds(100));
            const auto start = Clock::now();
            auto first = co_await (client.async_call(slow, asio::use_awaitable) ||
                                   timer.async_wait(asio::use_awaitable));
            raced = Clock::now() - start;
            winner = first.index();
            after = shown(co_await client.async_call(next, asio::use_awaitable));
        },
        asio::detached);
    runUntil(io, [&] { return !after.empty(); });
    EXPECT_EQ(winner, 1u);
    EXPECT_LT(raced, milliseconds(100) + hwstest::kDeadlineMargin);
    EXPECT_EQ(after, "0 02");
    EXPECT_EQ(server.accepted(), 1);
}

}  // namespace
