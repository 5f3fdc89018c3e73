// The sans-I/O engine fed bytes alone: what it writes, how it matches answers in any order and
// cut anywhere, what breaks its stream, and deadlines, on a clock the test sets.
#include "hwsclient/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_hws.h"
#include "hs_constants.h"

namespace {

using hwsclient::Engine;
using hwsclient::Request;
using hwstest::Bytes;
using hwstest::Header;
using Clock = Engine::Clock;
using std::chrono::milliseconds;

const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);
const milliseconds kTimeout{1000};

struct Done {
    std::uint64_t ticket;
    int code;          // 0 for a reply
    std::string text;  // the reply's data as hex, or the error's message
    int status;
    hwsclient::Field field = hwsclient::Field::none;  // the error's rejected header field
};

std::vector<Done> drain(Engine& engine) {
    std::vector<Done> all;
    while (auto done = engine.completed()) {
        if (done->result)
            all.push_back({done->ticket, 0, hwstest::hexOf(done->result.value().data),
                           done->result.value().status});
        else
            all.push_back({done->ticket, done->result.error().code(),
                           done->result.error().message(), 0,
                           done->result.error().rejection().field});
    }
    return all;
}

// The requests that output() gives now, each cut out by its header's length; all written.
std::vector<Bytes> writeAll(Engine& engine) {
    std::vector<Bytes> requests;
    auto [data, size] = engine.output();
    Bytes all(data, data + size);
    engine.written(size);
    for (size_t at = 0; at < all.size();) {
        const size_t end = at + HS_HEADER_SIZE + hwskit::getLe16(all.data() + at + 6);
        requests.emplace_back(all.begin() + static_cast<long>(at),
                              all.begin() + static_cast<long>(end));
        at = end;
    }
    return requests;
}

// An answer to a version query with `payload`, its header `edit`ed.
Bytes reply(const Bytes& request, const Bytes& payload,
            const std::function<void(Header&)>& edit = nullptr) {
    return hwstest::answer(request, QUERY_VERSION_RESPONSE, payload, edit);
}

Request version(Bytes data = {}) {
    return Request::query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE,
                          std::move(data));
}

Engine connectedEngine(size_t depth) {
    Engine engine(depth);
    engine.connected();
    return engine;
}

std::string correlatorOf(const Bytes& request) {
    return reinterpret_cast<const char*>(request.data() + 14);
}

TEST(Engine, DepthOneWritesOneRequestAtATimeAsTheClientDoes) {
    hwsclient::PassThru older;
    older.port = 0x0101;
    older.cage = 3;
    older.command = {0x01, 0x02};
    hwsclient::PassThru newer = older;
    newer.newer = true;
    newer.dca = true;
    struct Case {
        Request request;
        unsigned char major, minor;
        uint32_t vport;
        unsigned char cage;
        const char* payload;
        unsigned char answer_minor;
        size_t answer_length;
    } cases[] = {
        {Request::bpaList(), HS_QUERY, QUERY_GLOBAL_BPAS_REQUEST, 0, 0, "",
         QUERY_GLOBAL_BPAS_RESPONSE, 0},
        {Request::vkBpaList(0x01020304), HS_QUERY, QUERY_VK_BPAS_REQUEST, 0, 0, "04 03 02 01",
         QUERY_VK_BPAS_RESPONSE, 0},
        {Request::fspList(7), HS_QUERY, QUERY_FSPS_REQUEST, 0, 0, "07 00 00 00",
         QUERY_FSPS_RESPONSE, 0},
        {version({9, 8}), HS_QUERY, QUERY_VERSION_REQUEST, 0, 0, "09 08", QUERY_VERSION_RESPONSE,
         0},
        {Request::passThrough(older), HS_BPA_PASS_THROUGH, BPA_DATA_REQUEST, 0x0101, 3, "01 02",
         BPA_DATA_RESPONSE, 2},
        {Request::passThrough(newer), HS_FSP_MAJOR, VK_BPA_PASSTHROUGH_REQUEST, 0x0101, 0,
         "de ca ff 00 00 00 00 1a 00 00 00 00 00 1a 08 00 00 00 00 00 80 00 00 00 01 02",
         VK_BPA_PASSTHROUGH_RESPONSE, 26},
    };
    Engine engine = connectedEngine(1);
    for (Case& c : cases) engine.submit(c.request, kTimeout, kStart);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::vector<Bytes> written = writeAll(engine);
        ASSERT_EQ(written.size(), 1u);
        const Bytes& request = written[0];
        Header h = Header::parse(request);
        EXPECT_EQ(h.bop, HS_BOP);
        EXPECT_EQ(h.major, c.major);
        EXPECT_EQ(h.minor, c.minor);
        EXPECT_EQ(h.vport, c.vport);
        EXPECT_EQ(h.cage, c.cage);
        EXPECT_EQ(h.trailer, 0);
        unsigned char corr[HS_CORRELATOR_SIZE] = {};
        std::snprintf(reinterpret_cast<char*>(corr), sizeof corr, "HwSComm:%d:", n);
        EXPECT_EQ(0, std::memcmp(h.corr, corr, sizeof corr));
        EXPECT_EQ(hwstest::hexOf(request.data() + HS_HEADER_SIZE, h.length), c.payload);
        EXPECT_EQ(h.length + HS_HEADER_SIZE, request.size());
        // Nothing more is written until the answer comes.
        EXPECT_EQ(engine.output().second, 0u);
        const Bytes answer = hwstest::answer(request, c.answer_minor, Bytes(c.answer_length));
        engine.receive(answer.data(), answer.size());
        const std::vector<Done> done = drain(engine);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].code, 0) << done[0].text;
        ++n;
    }
}

TEST(Engine, TheWindowBoundsWhatIsWrittenAheadOfItsAnswers) {
    Engine engine = connectedEngine(3);
    for (int i = 0; i < 5; ++i) engine.submit(version(), kTimeout, kStart);
    std::vector<Bytes> first = writeAll(engine);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(engine.queued(), 2u);
    EXPECT_EQ(engine.inFlight(), 3u);
    const Bytes answer = reply(first[1], {0x42});
    engine.receive(answer.data(), answer.size());
    std::vector<Bytes> next = writeAll(engine);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(correlatorOf(next[0]), "HwSComm:3:");
    const std::vector<Done> done = drain(engine);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].ticket, 2u);
    EXPECT_EQ(done[0].text, "42");
}

TEST(Engine, AnswersAreMatchedByCorrelatorInAnyOrder) {
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}, {1, 3, 0, 2}};
    for (const std::vector<int>& order : orders) {
        Engine engine = connectedEngine(4);
        for (int i = 0; i < 4; ++i) engine.submit(version(), kTimeout, kStart);
        const std::vector<Bytes> requests = writeAll(engine);
        ASSERT_EQ(requests.size(), 4u);
        Bytes stream;
        for (int i : order) {
            const Bytes one = reply(requests[i], Bytes(static_cast<size_t>(i + 1), 0xA0 + i));
            stream.insert(stream.end(), one.begin(), one.end());
        }
        engine.receive(stream.data(), stream.size());
        const std::vector<Done> done = drain(engine);
        ASSERT_EQ(done.size(), 4u);
        for (size_t k = 0; k < done.size(); ++k) {
            const int i = order[k];
            EXPECT_EQ(done[k].ticket, static_cast<uint64_t>(i + 1));
            EXPECT_EQ(done[k].code, 0);
            EXPECT_EQ(done[k].text, hwstest::hexOf(Bytes(static_cast<size_t>(i + 1), 0xA0 + i)));
        }
        EXPECT_TRUE(engine.open());
        EXPECT_EQ(engine.inFlight(), 0u);
    }
}

// Three answers, one of them the hardware server's failure answer and one a pass-through's,
// fed cut at every offset and in pieces of every size: each piece completes what it finishes.
TEST(Engine, AnswersCutAnywhereCompleteTheSame) {
    hwsclient::PassThru command;
    command.port = 0x0202;
    command.command = {0x07};
    auto make = [&](Engine& engine, Bytes* stream) {
        engine.submit(version(), kTimeout, kStart);
        engine.submit(version(), kTimeout, kStart);
        engine.submit(Request::passThrough(command), kTimeout, kStart);
        const std::vector<Bytes> requests = writeAll(engine);
        const Bytes answers[] = {
            reply(requests[0], Bytes(100, 0x5A)),
            hwstest::failureAnswer(requests[1], QUERY_VERSION_FAILURE, HS_BAD_VPORT),
            hwstest::answer(requests[2], BPA_DATA_RESPONSE, {0x80, 0x00, 0xCA, 0xFE})};
        for (const Bytes& answer : answers)
            stream->insert(stream->end(), answer.begin(), answer.end());
    };
    auto check = [](const std::vector<Done>& done) {
        ASSERT_EQ(done.size(), 3u);
        EXPECT_EQ(done[0].text, hwstest::hexOf(Bytes(100, 0x5A)));
        EXPECT_EQ(done[1].code, static_cast<int>(HS_BAD_VPORT));
        EXPECT_EQ(
            done[1].text,
            "failure answer of the hardware server: HS_BAD_VPORT (1003) (request: query, virtual port 0x0, minor 0x1d)");
        EXPECT_EQ(done[2].code, 0);
        EXPECT_EQ(done[2].status, 0x80);
        EXPECT_EQ(done[2].text, "ca fe");
    };
    Bytes stream;
    {
        Engine probe = connectedEngine(3);
        make(probe, &stream);
    }
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Engine engine = connectedEngine(3);
        Bytes same;
        make(engine, &same);
        engine.receive(same.data(), cut);
        engine.receive(same.data() + cut, same.size() - cut);
        check(drain(engine));
    }
    for (size_t piece = 1; piece <= 31; ++piece) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        Engine engine = connectedEngine(3);
        Bytes same;
        make(engine, &same);
        for (size_t at = 0; at < same.size(); at += piece)
            engine.receive(same.data() + at, std::min(piece, same.size() - at));
        check(drain(engine));
        EXPECT_TRUE(engine.open());
    }
}

// What breaks the stream: every request in flight completes with 1202, the one the bytes were
// checked against with the reason; the queued request goes out on the next connection.
TEST(Engine, BytesThatAnswerNothingBreakTheStream) {
    hwsclient::PassThru command;
    command.port = 0x0202;
    struct Case {
        const char* what;
        // The bytes the server sends, made from the three requests in flight.
        std::function<Bytes(const std::vector<Bytes>&)> bytes;
        size_t culprit;  // the request named by the reason
        std::string reason;
        hwsclient::Field field;  // the header field the reason states, if any
    } cases[] = {
        {"an unknown correlator",
         [](const std::vector<Bytes>& r) {
             return reply(r[0], {}, [](Header& h) { std::memcpy(h.corr, "HwSComm:77:", 12); });
         },
         0, "answer rejected: correlator \"HwSComm:77:\" is none of the 3 requests' in flight",
         hwsclient::Field::none},
        {"not a header", [](const std::vector<Bytes>&) { return Bytes(HS_HEADER_SIZE, 0x20); }, 0,
         "answer rejected: mark 20 20 20 20 is not ab ab ab ab (request: query, virtual port 0x0, minor 0x1d)",
         hwsclient::Field::mark},
        {"a wrong minor for the second",
         [](const std::vector<Bytes>& r) { return hwstest::answer(r[1], 0x77, {}); }, 1,
         "answer rejected: minor 0x77 is neither the response's 0x1e nor the failure's 0x1f"
         " (request: query, virtual port 0x0, minor 0x1d)",
         hwsclient::Field::minor},
        {"a failure answer with return code 0",
         [](const std::vector<Bytes>& r) {
             return hwstest::failureAnswer(r[1], QUERY_VERSION_FAILURE, 0);
         },
         1,
         "answer rejected: failure answer (minor 0x1f) with return code 0 (request: query, virtual port 0x0, minor 0x1d)",
         hwsclient::Field::none},
        {"a pass-through answer without its status byte",
         [](const std::vector<Bytes>& r) { return hwstest::answer(r[2], BPA_DATA_RESPONSE, {1}); },
         2,
         "answer rejected: pass-through answer of 1 payload bytes has no room for its status "
         "byte (needs 2) (request: passThrough, virtual port 0x202, minor 0x54)",
         hwsclient::Field::none},
        {"a good answer, then a foreign major",
         [](const std::vector<Bytes>& r) {
             Bytes both = reply(r[0], {0x01});
             const Bytes bad = reply(r[1], {}, [](Header& h) { h.major = HS_ERROR; });
             both.insert(both.end(), bad.begin(), bad.end());
             return both;
         },
         1,
         "answer rejected: major 0xb0 (HS_ERROR) is not the request's 0x10; 0 payload bytes"
         " (request: query, virtual port 0x0, minor 0x1d)",
         hwsclient::Field::major},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Engine engine = connectedEngine(3);
        engine.submit(version(), kTimeout, kStart);
        engine.submit(version(), kTimeout, kStart);
        engine.submit(Request::passThrough(command), kTimeout, kStart);
        engine.submit(version(), kTimeout, kStart);
        const std::vector<Bytes> requests = writeAll(engine);
        ASSERT_EQ(requests.size(), 3u);
        const Bytes bytes = c.bytes(requests);
        engine.receive(bytes.data(), bytes.size());
        EXPECT_FALSE(engine.open());
        std::vector<Done> done = drain(engine);
        std::sort(done.begin(), done.end(),
                  [](const Done& a, const Done& b) { return a.ticket < b.ticket; });
        // A good answer ahead of the fault keeps its reply.
        const bool kept = std::string(c.what).find("a good answer") == 0;
        ASSERT_EQ(done.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            if (kept && i == 0) {
                EXPECT_EQ(done[i].code, 0);
                continue;
            }
            EXPECT_EQ(done[i].code, 1202) << i;
            if (i == c.culprit) {
                EXPECT_EQ(done[i].text, c.reason);
                // The error's facts are the Client's, read off its message.
                EXPECT_EQ(done[i].field, c.field);
            } else
                EXPECT_EQ(done[i].text, "in flight when the stream broke: " + c.reason);
        }
        // Bytes read after the break belong to the old connection: dropped.
        engine.receive(bytes.data(), bytes.size());
        EXPECT_TRUE(drain(engine).empty());
        EXPECT_EQ(engine.output().second, 0u);
        engine.connected();
        const std::vector<Bytes> again = writeAll(engine);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(correlatorOf(again[0]), "HwSComm:3:");
    }
}

TEST(Engine, AnAnswerWithNothingInFlightBreaksTheStream) {
    // The same answer again (a duplicate, or an early one for a request not sent), or a few
    // stray bytes, fewer than a header.
    for (const size_t stray : {size_t{HS_HEADER_SIZE}, size_t{5}}) {
        SCOPED_TRACE(stray);
        Engine engine = connectedEngine(2);
        engine.submit(version(), kTimeout, kStart);
        const Bytes request = writeAll(engine)[0];
        const Bytes answer = reply(request, {});
        engine.receive(answer.data(), answer.size());
        ASSERT_EQ(drain(engine).size(), 1u);
        engine.receive(answer.data(), stray);
        EXPECT_FALSE(engine.open());
        EXPECT_TRUE(drain(engine).empty());
    }
}

TEST(Engine, AnAnswerBeforeItsRequestWasWrittenBreaksTheStream) {
    Engine engine = connectedEngine(2);
    engine.submit(version(), kTimeout, kStart);
    engine.submit(version(), kTimeout, kStart);
    auto [data, size] = engine.output();
    const Bytes both(data, data + size);
    engine.written(HS_HEADER_SIZE);  // the first request only
    const Bytes early = reply(Bytes(both.begin() + HS_HEADER_SIZE, both.end()), {});
    engine.receive(early.data(), early.size());
    EXPECT_FALSE(engine.open());
    // The first fails; the second, none of whose bytes left, goes on the next connection.
    const std::vector<Done> done = drain(engine);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].text,
              "in flight when the stream broke: answer rejected: correlator \"HwSComm:1:\" "
              "answers a request not yet written");
    EXPECT_EQ(engine.queued(), 1u);
}

// Deadlines on the test's clock: several at once, one in flight whose late answer is then
// dropped, a partial answer, and a request that waited in the queue.
TEST(Engine, DeadlinesCompleteRequestsWith1206) {
    Engine engine = connectedEngine(3);
    engine.submit(version(), milliseconds(100), kStart);
    engine.submit(version(), milliseconds(100), kStart);
    engine.submit(version(), milliseconds(200), kStart);
    engine.submit(version(), milliseconds(150), kStart);  // queued behind a full window
    engine.submit(version(), milliseconds::max(), kStart);
    const std::vector<Bytes> requests = writeAll(engine);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(engine.nextDeadline(), kStart + milliseconds(100));

    // Part of the second's answer has come.
    const Bytes second = reply(requests[1], Bytes(64, 1));
    engine.receive(second.data(), 40);
    engine.tick(kStart + milliseconds(99));
    EXPECT_TRUE(drain(engine).empty());
    engine.tick(kStart + milliseconds(100));
    std::vector<Done> done = drain(engine);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].code, 1206);
    EXPECT_EQ(done[0].text, "no answer header within 100 ms");
    EXPECT_EQ(done[1].code, 1206);
    EXPECT_EQ(done[1].text, "answer incomplete: 40 of 94 bytes arrived within 100 ms");
    EXPECT_TRUE(engine.open());
    EXPECT_EQ(engine.nextDeadline(), kStart + milliseconds(150));

    // Their places stay taken: the queued one is not written, and times out in the queue.
    EXPECT_EQ(engine.output().second, 0u);
    engine.tick(kStart + milliseconds(150));
    done = drain(engine);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].ticket, 4u);
    EXPECT_EQ(done[0].text,
              "request not written within 150 ms: queued, 3 requests in flight ahead of it");

    // The late answers come: dropped, and their places free again.
    engine.receive(second.data() + 40, second.size() - 40);
    const Bytes first = reply(requests[0], {});
    engine.receive(first.data(), first.size());
    EXPECT_TRUE(drain(engine).empty());
    EXPECT_EQ(engine.inFlight(), 1u);
    const std::vector<Bytes> last = writeAll(engine);
    ASSERT_EQ(last.size(), 1u);
    const Bytes third = reply(requests[2], {3});
    const Bytes fifth = reply(last[0], {5});
    engine.receive(fifth.data(), fifth.size());
    engine.receive(third.data(), third.size());
    done = drain(engine);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].ticket, 5u);
    EXPECT_EQ(done[1].ticket, 3u);
    EXPECT_EQ(engine.nextDeadline(), Clock::time_point::max());
}

// Queued (no connection), or in the window (written), in either order of their deadlines.
TEST(Engine, TheNextDeadlineIsTheEarliestWhateverTheOrderOfSubmission) {
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written ? "written" : "queued");
        Engine engine = written ? connectedEngine(3) : Engine(1);
        engine.submit(version(), milliseconds(500), kStart);
        engine.submit(version(), milliseconds(300), kStart);
        engine.submit(version(), milliseconds(400), kStart);
        if (written) {
            ASSERT_EQ(writeAll(engine).size(), 3u);
        }
        EXPECT_EQ(engine.nextDeadline(), kStart + milliseconds(300));
        engine.tick(kStart + milliseconds(300));
        const std::vector<Done> done = drain(engine);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].ticket, 2u);
        EXPECT_EQ(engine.nextDeadline(), kStart + milliseconds(400));
    }
}

TEST(Engine, AWindowHeldOnlyByLateRequestsBreaksTheStream) {
    for (size_t depth : {1, 2}) {
        SCOPED_TRACE(depth);
        Engine engine = connectedEngine(depth);
        for (size_t i = 0; i < depth + 1; ++i)
            engine.submit(version(), milliseconds(10 + i), kStart);
        ASSERT_EQ(writeAll(engine).size(), depth);
        engine.tick(kStart + milliseconds(10));
        EXPECT_EQ(engine.open(), depth > 1);
        engine.tick(kStart + milliseconds(10 + depth - 1));
        EXPECT_FALSE(engine.open());
        EXPECT_EQ(drain(engine).size(), depth);
        EXPECT_EQ(engine.queued(), 1u);
        engine.connected();
        const std::vector<Bytes> again = writeAll(engine);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(correlatorOf(again[0]), "HwSComm:" + std::to_string(depth) + ":");
    }
}

TEST(Engine, ADisconnectFailsWhatWasWrittenAndKeepsTheQueue) {
    Engine engine(2, 999997);
    for (int i = 0; i < 4; ++i) engine.submit(version(), kTimeout, kStart);
    EXPECT_EQ(engine.output().second, 0u);  // no connection yet
    engine.tick(kStart);
    engine.connected();
    auto [data, size] = engine.output();
    ASSERT_NE(data, nullptr);
    engine.written(10);  // part of the first request
    engine.disconnect(hwsclient::Error(1205, "connection closed by 127.0.0.1:8877"));
    EXPECT_FALSE(engine.open());
    // The first, written in part, fails; the second, none of whose bytes left, is queued again.
    const std::vector<Done> done = drain(engine);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].ticket, 1u);
    EXPECT_EQ(done[0].code, 1205);
    EXPECT_EQ(done[0].text, "connection closed by 127.0.0.1:8877");
    EXPECT_EQ(engine.queued(), 3u);
    // The correlators go on from where they were, past their last number to 0.
    engine.connected();
    const std::vector<Bytes> again = writeAll(engine);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(correlatorOf(again[0]), "HwSComm:0:");
    EXPECT_EQ(correlatorOf(again[1]), "HwSComm:1:");
    EXPECT_EQ(engine.nextCorrelator(), 2);
}

TEST(Engine, FailCompletesEveryRequestNotDone) {
    Engine engine = connectedEngine(4);
    for (int i = 0; i < 6; ++i) engine.submit(version(), kTimeout, kStart);
    const std::vector<Bytes> requests = writeAll(engine);
    ASSERT_EQ(requests.size(), 4u);
    const Bytes first = reply(requests[0], {});
    engine.receive(first.data(), first.size());
    engine.fail(hwsclient::Error(1207, "cancelled"));
    const std::vector<Done> done = drain(engine);
    ASSERT_EQ(done.size(), 6u);
    EXPECT_EQ(done[0].code, 0);
    for (size_t i = 1; i < done.size(); ++i) EXPECT_EQ(done[i].code, 1207);
    // Three places of four held by cancelled requests: the connection goes on, and their
    // answers are dropped.
    EXPECT_TRUE(engine.open());
    for (size_t i = 1; i < 4; ++i) {
        const Bytes late = reply(requests[i], {});
        engine.receive(late.data(), late.size());
    }
    EXPECT_TRUE(drain(engine).empty());
    EXPECT_EQ(engine.inFlight(), 0u);
    EXPECT_TRUE(engine.open());
}

// Requests in the window whose bytes the connection did not take by their deadlines: one none of
// whose bytes left is taken out of the output and never written; one stopped part way fails and
// the connection is given up, those written before it failing with 1205 and those behind it
// going on the next connection.
TEST(Engine, ARequestNotWrittenByItsDeadlineIsNeverWrittenAfterIt) {
    Engine engine = connectedEngine(4);
    engine.submit(version(Bytes(10, 1)), milliseconds(500), kStart);
    engine.submit(version(Bytes(10, 2)), milliseconds(500), kStart);
    engine.submit(version(Bytes(10, 3)), milliseconds(100), kStart);
    engine.submit(version(Bytes(10, 4)), milliseconds(500), kStart);
    auto [data, size] = engine.output();
    ASSERT_EQ(size, 4u * 40);
    engine.written(45);  // the first request and part of the second
    engine.tick(kStart + milliseconds(100));
    std::vector<Done> done = drain(engine);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].ticket, 3u);
    EXPECT_EQ(done[0].text, "request not written within 100 ms: being written, 0 of 40 bytes sent");
    // What is left to write: the rest of the second, then the fourth.
    const auto rest = engine.output();
    ASSERT_EQ(rest.second, 35u + 40u);
    EXPECT_EQ(rest.first[35 + HS_HEADER_SIZE], 4);
    engine.tick(kStart + milliseconds(500));
    done = drain(engine);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].text, "no answer header within 500 ms");
    EXPECT_EQ(done[1].text, "request not written within 500 ms: being written, 5 of 40 bytes sent");
    EXPECT_EQ(done[2].text, "request not written within 500 ms: being written, 0 of 40 bytes sent");
    EXPECT_FALSE(engine.open());

    Engine wedged = connectedEngine(4);
    wedged.submit(version(), milliseconds(500), kStart);
    wedged.submit(version(), milliseconds(100), kStart);
    wedged.submit(version(), milliseconds(500), kStart);
    ASSERT_EQ(wedged.output().second, 3u * HS_HEADER_SIZE);
    wedged.written(HS_HEADER_SIZE + 10);
    wedged.tick(kStart + milliseconds(100));
    done = drain(wedged);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].ticket, 2u);
    EXPECT_EQ(done[0].text,
              "request not written within 100 ms: being written, 10 of 30 bytes sent");
    EXPECT_EQ(done[1].ticket, 1u);
    EXPECT_EQ(done[1].code, 1205);
    EXPECT_EQ(done[1].text,
              "connection replaced: a request ahead of it was not written within 500 ms");
    EXPECT_FALSE(wedged.open());
    EXPECT_EQ(wedged.queued(), 1u);
}

// A cancellation by the state of the request: queued or in the window unwritten, it is never
// written; written, it completes and its answer is dropped, the stream going on; written and
// with no error for that case, it goes on.
TEST(Engine, CancelTakesOutWhatWasNotWrittenAndDropsTheAnswerOfWhatWas) {
    Engine engine = connectedEngine(2);
    for (int i = 0; i < 4; ++i)
        engine.submit(version(Bytes{static_cast<std::uint8_t>(i)}), kTimeout, kStart);
    const hwsclient::Error unsent(1207, "unsent"), sent(1207, "sent");
    EXPECT_TRUE(engine.cancel(4, unsent, &sent));  // queued
    const auto [data, size] = engine.output();
    const Bytes first(data, data + HS_HEADER_SIZE + 1);
    engine.written(HS_HEADER_SIZE + 1);
    EXPECT_TRUE(engine.cancel(2, unsent, nullptr));   // in the window, unwritten
    EXPECT_FALSE(engine.cancel(1, unsent, nullptr));  // written: only with an error for it
    EXPECT_TRUE(engine.cancel(1, unsent, &sent));
    EXPECT_FALSE(engine.cancel(1, unsent, &sent));  // done already
    std::vector<Done> done = drain(engine);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].ticket, 4u);
    EXPECT_EQ(done[0].text, "unsent");
    EXPECT_EQ(done[1].ticket, 2u);
    EXPECT_EQ(done[1].text, "unsent");
    EXPECT_EQ(done[2].ticket, 1u);
    EXPECT_EQ(done[2].text, "sent");
    // The third is written next; the first's late answer is dropped and the stream goes on.
    const std::vector<Bytes> next = writeAll(engine);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0][HS_HEADER_SIZE], 2);
    const Bytes late = reply(first, {});
    const Bytes third = reply(next[0], {3});
    engine.receive(late.data(), late.size());
    engine.receive(third.data(), third.size());
    done = drain(engine);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].ticket, 3u);
    EXPECT_TRUE(engine.open());
}

TEST(Engine, ARequestTooLongFailsWith1204AndTakesItsCorrelator) {
    Engine engine = connectedEngine(1);
    engine.submit(version(Bytes(hwskit::HS_MAX_PAYLOAD + 1)), kTimeout, kStart);
    engine.submit(version(Bytes(hwskit::HS_MAX_PAYLOAD)), kTimeout, kStart);
    const std::vector<Bytes> written = writeAll(engine);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].size(), hwskit::HS_MAX_MESSAGE);
    EXPECT_EQ(correlatorOf(written[0]), "HwSComm:1:");
    const std::vector<Done> done = drain(engine);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].code, 1204);
    EXPECT_EQ(done[0].text,
              "request of 65536 payload bytes: the header's length field holds at most 65535");
}

}  // namespace
