// hwsclient::Client against a hardware server that the test plays on a free port of its own:
// deadlines at several lengths, timeouts without limit or below the least wait, the stream
// between calls (stale bytes, an early answer, a restart, a reset), and the facts that each
// error about an answer carries.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "HwServrComm.h"
#include "client_options.h"
#include "fake_hws.h"
#include "hs_constants.h"
#include "hwsclient/client.h"

using hwsclient::Client;
using hwsclient::Field;
using hwsclient::Options;
using hwstest::at;
using hwstest::Bytes;
using hwstest::Conn;
using hwstest::Header;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The test's hardware server: `script` runs on a thread of its own with the listener, and
// accepts the connections it wants to. `receive_buffer` (when not 0) bounds what the kernel
// takes in for each of them. A script may wait for the test's release(), which comes at the
// latest with the end of the instance.
class Played {
  public:
    explicit Played(std::function<void(Played&)> script, int receive_buffer = 0)
        : released_(release_.get_future().share()) {
        if (receive_buffer > 0)
            setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                       sizeof receive_buffer);
        thread_ = std::thread([this, script = std::move(script)] { script(*this); });
    }
    ~Played() {
        release();
        thread_.join();
    }
    void release() {
        if (!is_released_.exchange(true))
            release_.set_value();
    }
    const std::shared_future<void>& released() const { return released_; }
    unsigned short port() const { return listener_.port(); }
    // The next connection, or a closed one when none comes within 10 s.
    Conn accept() {
        if (!listener_.waitForClient(10000)) {
            ADD_FAILURE() << "the client did not connect";
            return Conn(-1);
        }
        return Conn(listener_.accept());
    }
    // Whether a connection comes to be accepted within `timeout_ms`.
    bool pending(int timeout_ms) const { return listener_.waitForClient(timeout_ms); }

  private:
    hwskit::Listener listener_{0};
    std::promise<void> release_;
    std::atomic<bool> is_released_{false};
    std::shared_future<void> released_;
    std::thread thread_;
};

// The well-formed answer to `request` with `payload`; nothing for no request.
Bytes answerTo(const Bytes& request, const Bytes& payload) {
    if (request.size() < HS_HEADER_SIZE)
        return {};
    return hwstest::answer(request, static_cast<unsigned char>(request[5] + 1), payload);
}

// Everything the client still sends on `conn` until it closes it.
Bytes restOf(Conn& conn) {
    Bytes rest;
    unsigned char chunk[512];
    while (hwskit::waitReadable(conn.fd(), 10000)) {
        const ssize_t got = read(conn.fd(), chunk, sizeof chunk);
        if (got <= 0)
            break;
        rest.insert(rest.end(), chunk, chunk + got);
    }
    return rest;
}

milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

const Bytes kLongest(0xFFFF, 0x5a);

// How a server fails to answer in time, and what the Client says about it.
struct Unanswered {
    const char* what;
    std::function<void(Conn&, const std::shared_future<void>& done)> serve;
    bool long_request;
    const char* message;  // a regular expression, before " within N ms"
};

const Unanswered kUnanswered[] = {
    {"silent",
     [](Conn& conn, const std::shared_future<void>& done) {
         conn.readRequest();
         done.wait();
     },
     false, "no answer header"},
    {"a header, then a payload byte every 100 ms",
     [](Conn& conn, const std::shared_future<void>& done) {
         const Bytes answer = answerTo(conn.readRequest(), Bytes(100, 0x33));
         conn.send(Bytes(answer.begin(), answer.begin() + HS_HEADER_SIZE));
         for (size_t i = HS_HEADER_SIZE; i < answer.size(); ++i) {
             if (done.wait_for(milliseconds(100)) == std::future_status::ready)
                 break;
             conn.send({answer[i]});
         }
         done.wait();
     },
     false, "answer incomplete: [0-9]+ of 130 bytes arrived"},
    {"never reading", [](Conn&, const std::shared_future<void>& done) { done.wait(); }, true,
     "request not written: [0-9]+ of 65565 bytes sent"},
};

// Each wait ends by the deadline, to within the margin, at every length: the answer's header,
// its payload, the request's write.
void expectDeadlinesKept(const Unanswered& server) {
    for (const milliseconds deadline :
         {milliseconds(300), milliseconds(1000), milliseconds(2500)}) {
        SCOPED_TRACE(std::string(server.what) + ", " + std::to_string(deadline.count()) + " ms");
        // Small buffers on both sides, so that a request of 64 KiB cannot all be taken in.
        const int small = 4096;
        Played played(
            [&](Played& self) {
                Conn conn = self.accept();
                server.serve(conn, self.released());
                conn.close();
            },
            small);
        auto client = Client::connect(at(played.port(), deadline));
        ASSERT_TRUE(client) << client.error().message();
        setsockopt(client.value().nativeHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        const auto start = Clock::now();
        auto result = server.long_request ? client.value().query(29, 30, 31, kLongest)
                                          : client.value().bpaList();
        const milliseconds spent = since(start);
        played.release();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), HWS_RC_TIMED_OUT);
        EXPECT_TRUE(std::regex_match(result.error().message(),
                                     std::regex(std::string(server.message) + " within " +
                                                std::to_string(deadline.count()) + " ms")))
            << result.error().message();
        EXPECT_GE(spent, deadline);
        EXPECT_LE(spent, deadline + hwstest::kDeadlineMargin);
        EXPECT_EQ(client.value().nativeHandle(), -1);  // the stream is out of step
    }
}

TEST(ClientDeadline, ASilentServer) {
    expectDeadlinesKept(kUnanswered[0]);
}

TEST(ClientDeadline, AServerThatTrickles) {
    expectDeadlinesKept(kUnanswered[1]);
}

TEST(ClientDeadline, AServerThatNeverReads) {
    expectDeadlinesKept(kUnanswered[2]);
}

// milliseconds::max(), or a span too long to add to the clock, waits as long as the answer
// takes, for the connect (through the resolver) as for the call, by Options and setTimeout.
TEST(ClientDeadline, ATimeoutTooLongForTheClockIsNoLimit) {
    const milliseconds kLate{300};
    for (const milliseconds timeout : {milliseconds::max(), milliseconds(10000000000000)}) {
        for (const bool later : {false, true}) {
            SCOPED_TRACE(std::to_string(timeout.count()) + (later ? " by setTimeout" : ""));
            Played played([&](Played& self) {
                Conn conn = self.accept();
                const Bytes request = conn.readRequest();
                std::this_thread::sleep_for(kLate);
                conn.send(answerTo(request, {0x01, 0x02}));
                conn.waitForEof();
                conn.close();
            });
            Options options = at(played.port(), later ? milliseconds(1) : timeout);
            options.host = "localhost";  // through the resolver, to whichever address accepts
            options.connect_timeout = timeout;
            auto client = Client::connect(options);
            ASSERT_TRUE(client) << client.error().message();
            if (later)
                client.value().setTimeout(timeout);
            const auto start = Clock::now();
            auto list = client.value().bpaList();
            ASSERT_TRUE(list) << list.error().message();
            EXPECT_EQ(list.value(), Bytes({0x01, 0x02}));
            EXPECT_GE(since(start), kLate);
        }
    }
}

// interrupt() from another thread ends a call and a batch that wait for ever, at once: the
// call with 1207, its connection closed; the batch writes nothing after it. The next call
// connects again.
TEST(ClientInterrupt, EndsACallAndABatchThatWaitForEver) {
    std::atomic<int> requests{0};
    Played played([&](Played& self) {
        for (int connection = 0; connection < 3; ++connection) {
            Conn conn = self.accept();
            for (int i = 0; i < (connection == 1 ? 2 : 1); ++i) {
                const Bytes request = conn.readRequest();
                ++requests;
                if (connection == 2)
                    conn.send(answerTo(request, {0x07}));
            }
            EXPECT_EQ(restOf(conn), Bytes());  // nothing more, up to its close
        }
    });
    auto client = Client::connect(at(played.port(), milliseconds::max()));
    ASSERT_TRUE(client) << client.error().message();
    const auto interruptAt = [&](int count) {
        return std::thread([&, count] {
            while (requests.load() < count) std::this_thread::sleep_for(milliseconds(1));
            std::this_thread::sleep_for(milliseconds(50));
            client.value().interrupt();
        });
    };
    std::thread interrupter = interruptAt(1);
    auto start = Clock::now();
    auto list = client.value().bpaList();
    interrupter.join();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().code(), static_cast<int>(hwsclient::Errc::cancelled));
    EXPECT_EQ(list.error().message(), "interrupted after 0 of 30 answer bytes");
    EXPECT_LT(since(start), milliseconds(5000));
    EXPECT_EQ(client.value().nativeHandle(), -1);

    interrupter = interruptAt(3);
    const std::vector<hwsclient::Request> batch(5, hwsclient::Request::bpaList());
    const auto results = client.value().pipeline(batch, 2);
    interrupter.join();
    ASSERT_EQ(results.size(), batch.size());
    for (const auto& result : results) {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().code() == static_cast<int>(hwsclient::Errc::cancelled) ||
                    result.error().code() == static_cast<int>(hwsclient::Errc::connection_closed))
            << result.error().message();
    }
    auto after = client.value().bpaList();
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after.value(), Bytes({0x07}));
    EXPECT_EQ(requests.load(), 4);
}

// Zero and negative timeouts are taken as the least wait, 1 ms, by Options and setTimeout.
TEST(ClientDeadline, ATimeoutBelowOneMillisecondIsTheLeastWait) {
    for (const milliseconds timeout : {milliseconds(0), milliseconds(-5)}) {
        for (const bool later : {false, true}) {
            SCOPED_TRACE(std::to_string(timeout.count()) + (later ? " by setTimeout" : ""));
            Played played([&](Played& self) {
                Conn conn = self.accept();
                conn.readRequest();
                self.released().wait();
                conn.close();
            });
            auto client = Client::connect(at(played.port(), later ? milliseconds(10000) : timeout));
            ASSERT_TRUE(client);
            if (later)
                client.value().setTimeout(timeout);
            const auto start = Clock::now();
            auto list = client.value().bpaList();
            const milliseconds spent = since(start);
            played.release();
            ASSERT_FALSE(list);
            EXPECT_EQ(list.error().message(), "no answer header within 1 ms");
            EXPECT_LE(spent, hwstest::kDeadlineMargin);
        }
    }
}

// What the server does on the first connection after it answered request 0; the next call
// must make a new connection and take its answer from there.
struct BetweenCalls {
    const char* what;
    std::function<void(Conn&, const Bytes& request)> after;
};

const BetweenCalls kBetweenCalls[] = {
    {"a duplicate of answer 0, 100 ms late",
     [](Conn& conn, const Bytes& request) {
         std::this_thread::sleep_for(milliseconds(100));
         conn.send(answerTo(request, {0x0a}));
     }},
    {"what looks like the answer to request 1, before it is sent",
     [](Conn& conn, const Bytes& request) {
         conn.send(hwstest::answer(request, static_cast<unsigned char>(request[5] + 1),
                                   {'E', 'A', 'R', 'L', 'Y'}, [](Header& h) { h.corr[8] = '1'; }));
     }},
    {"a close of the idle connection (a restart)", [](Conn& conn, const Bytes&) { conn.close(); }},
};

TEST(ClientStream, BytesThatArriveBetweenCallsAreNeverTheNextAnswer) {
    for (const BetweenCalls& c : kBetweenCalls) {
        SCOPED_TRACE(c.what);
        Bytes sent_later;  // what the first connection received after request 0
        {
            Played played([&](Played& self) {
                Conn first = self.accept();
                const Bytes request = first.readRequest();
                first.send(answerTo(request, {0x0a}));
                c.after(first, request);
                if (first.fd() >= 0)
                    sent_later = restOf(first);
                first.close();
                Conn second = self.accept();
                second.send(answerTo(second.readRequest(), {0x0b}));
                second.waitForEof();
                second.close();
            });
            auto client = Client::connect(at(played.port()));
            ASSERT_TRUE(client);
            auto list = client.value().bpaList();
            ASSERT_TRUE(list) << list.error().message();
            EXPECT_EQ(list.value(), Bytes({0x0a}));
            std::this_thread::sleep_for(milliseconds(200));
            list = client.value().bpaList();
            ASSERT_TRUE(list) << list.error().message();
            EXPECT_EQ(list.value(), Bytes({0x0b}));
        }
        EXPECT_TRUE(sent_later.empty()) << hwstest::hexOf(sent_later);
    }
}

// A request already written is not written again, on this connection or another, whatever
// becomes of its answer; and a reset is the server's end of the connection, as a close is.
TEST(ClientStream, AWrittenRequestIsNeverWrittenAgain) {
    struct Case {
        const char* what;
        std::function<void(Conn&, const Bytes& request)> end;
        int code;
        const char* message;
    } cases[] = {
        {"closed before the answer", [](Conn& conn, const Bytes&) { conn.close(); },
         HWS_RC_CONNECTION_CLOSED,
         "connection closed by 127\\.0\\.0\\.1:[0-9]+ after 0 of 30 answer bytes"},
        {"reset inside the answer",
         [](Conn& conn, const Bytes&) {
             conn.send(Bytes(10, 0xab));
             std::this_thread::sleep_for(milliseconds(50));
             const linger abort{1, 0};
             setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             conn.close();
         },
         HWS_RC_CONNECTION_CLOSED,
         "connection reset by 127\\.0\\.0\\.1:[0-9]+ after (0|10) of 30 answer bytes"},
        {"no answer within 300 ms", [](Conn& conn, const Bytes&) { conn.waitForEof(); },
         HWS_RC_TIMED_OUT, "no answer header within 300 ms"},
        // Past its first read a long answer's payload is read into the reply itself.
        {"closed inside a long answer",
         [](Conn& conn, const Bytes& request) {
             const Bytes answer = answerTo(request, Bytes(10000, 0x44));
             conn.send(Bytes(answer.begin(), answer.begin() + 6030));
             std::this_thread::sleep_for(milliseconds(50));
         },
         HWS_RC_CONNECTION_CLOSED,
         "connection closed by 127\\.0\\.0\\.1:[0-9]+ after 6030 of 10030 answer bytes"},
        {"a long answer cut short",
         [](Conn& conn, const Bytes& request) {
             const Bytes answer = answerTo(request, Bytes(10000, 0x44));
             conn.send(Bytes(answer.begin(), answer.begin() + 6030));
             conn.waitForEof();
         },
         HWS_RC_TIMED_OUT, "answer incomplete: 6030 of 10030 bytes arrived within 300 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool another = true;
        {
            Played played([&](Played& self) {
                Conn conn = self.accept();
                c.end(conn, conn.readRequest());
                conn.close();
                self.released().wait();
                another = self.pending(100);
            });
            auto client = Client::connect(at(played.port(), milliseconds(300)));
            ASSERT_TRUE(client);
            auto passed = client.value().passThrough({});
            played.release();
            ASSERT_FALSE(passed);
            EXPECT_EQ(passed.error().code(), c.code);
            EXPECT_TRUE(std::regex_match(passed.error().message(), std::regex(c.message)))
                << passed.error().message();
            EXPECT_EQ(client.value().nativeHandle(), -1);
        }
        EXPECT_FALSE(another) << "the request was sent again";
    }
}

// An answer comes back byte for byte whatever its length and however it is cut: in the read
// that brings its header, or beyond it, a pass-through's status byte too.
TEST(ClientStream, AnswersOfEveryLengthInPiecesComeBackWhole) {
    // The queries' lengths; the pass-throughs' the other way round, a too short one last.
    const std::vector<size_t> lengths = {0, 1, 2, 3, 4095, 4096, 4097, 4098, 30000, 0xFFFF};
    const std::vector<size_t> backwards(lengths.rbegin(), lengths.rend());
    const auto payloadOf = [](size_t length) {
        Bytes payload(length);
        for (size_t i = 0; i < length; ++i) payload[i] = static_cast<unsigned char>(i * 7 + 1);
        return payload;
    };
    Played played([&](Played& self) {
        Conn conn = self.accept();
        for (const auto* order : {&lengths, &backwards})
            for (const size_t length : *order) {
                const Bytes answer = answerTo(conn.readRequest(), payloadOf(length));
                if (answer.empty())
                    break;
                // The header and one byte, then the rest in two pieces.
                const size_t first = std::min(answer.size(), size_t{HS_HEADER_SIZE + 1});
                const size_t cuts[] = {0, first, std::max(first, answer.size() / 2), answer.size()};
                for (int i = 0; i < 3; ++i) {
                    if (cuts[i + 1] > cuts[i])
                        conn.send(Bytes(answer.begin() + static_cast<long>(cuts[i]),
                                        answer.begin() + static_cast<long>(cuts[i + 1])));
                    std::this_thread::sleep_for(milliseconds(5));
                }
            }
        self.released().wait();
    });
    auto client = Client::connect(at(played.port(), milliseconds(2000)));
    ASSERT_TRUE(client);
    for (const size_t length : lengths) {
        SCOPED_TRACE("query, " + std::to_string(length) + " bytes");
        auto got = client.value().query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE,
                                        QUERY_VERSION_FAILURE);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got.value(), payloadOf(length));
    }
    for (const size_t length : backwards) {
        SCOPED_TRACE("pass-through, " + std::to_string(length) + " bytes");
        auto got = client.value().passThrough({});
        const Bytes payload = payloadOf(length);
        if (length < 2) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code(), HWS_RC_BAD_RESPONSE);
            return;
        }
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got.value().status, payload[0]);
        EXPECT_EQ(got.value().data, Bytes(payload.begin() + 2, payload.end()));
    }
}

// Each error about an answer names the request it answered and carries what was wrong: the
// field, the value received and the value expected.
TEST(ClientErrorFacts, EachRejectionAndFailureAnswerStatesItsFacts) {
    const uint32_t kPort = 0x999;
    const auto edited = [](const std::function<void(Header&)>& edit, Bytes payload = {1, 2}) {
        return [edit, payload](const Bytes& r) {
            return hwstest::answer(r, static_cast<unsigned char>(r[5] + 1), payload, edit);
        };
    };
    const auto failing = [](uint32_t code) {
        return [code](const Bytes& r) {
            return hwstest::failureAnswer(r, static_cast<unsigned char>(r[5] + 2), code);
        };
    };
    struct Case {
        const char* what;
        bool pass;  // through passThrough to virtual port 0x999, cage 3, rather than bpaList
        std::function<Bytes(const Bytes& request)> answer;
        int code;
        Field field;
        uint32_t received, expected;
        std::string message;  // before the request's part
    } cases[] = {
        {"mark", false, edited([](Header& h) { h.bop = 0x00ABABABu; }), 1202, Field::mark,
         0x00ABABABu, HS_BOP, "answer rejected: mark ab ab ab 00 is not ab ab ab ab"},
        {"HS_ERROR", false, edited([](Header& h) { h.major = HS_ERROR; }), 1202, Field::major,
         HS_ERROR, HS_QUERY,
         "answer rejected: major 0xb0 (HS_ERROR) is not the request's 0x10; 2 payload bytes"},
        {"virtual port", false, edited([](Header& h) { h.vport = 0x77; }), 1202, Field::port, 0x77,
         0, "answer rejected: virtual port 0x77 is not the request's 0x0"},
        {"cage", true, edited([](Header& h) { h.cage = 4; }), 1202, Field::cage, 4, 3,
         "answer rejected: cage 4 is not the request's 3"},
        {"correlator", false, edited([](Header& h) { h.corr[0] = 'I'; }), 1202, Field::correlator,
         0, 0, "answer rejected: correlator \"IwSComm:0:\" is not the request's \"HwSComm:0:\""},
        {"correlator beyond its text", false, edited([](Header& h) { h.corr[12] = 0x01; }), 1202,
         Field::correlator, 0, 0,
         "answer rejected: correlator \"HwSComm:0:\\x00\\x00\\x01\" is not the request's "
         "\"HwSComm:0:\""},
        {"correlator with a digit after an escape", false,
         edited([](Header& h) { h.corr[0] = 0, h.corr[1] = 'a'; }), 1202, Field::correlator, 0, 0,
         "answer rejected: correlator \"\\x00aSComm:0:\" is not the request's \"HwSComm:0:\""},
        {"minor", false, edited([](Header& h) { h.minor = QUERY_GLOBAL_BPAS_REQUEST; }), 1202,
         Field::minor, QUERY_GLOBAL_BPAS_REQUEST, QUERY_GLOBAL_BPAS_RESPONSE,
         "answer rejected: minor 0x1a is neither the response's 0x1b nor the failure's 0x1c"},
        {"failure answer of 6 bytes", false,
         edited([](Header& h) { h.minor = QUERY_GLOBAL_BPAS_FAILURE; }, Bytes(6, 1)), 1202,
         Field::failure_length, 6, 4,
         "answer rejected: failure answer of 6 payload bytes, not its 4-byte return code"},
        {"return code 0", false, failing(0), 1202, Field::none, 0, 0,
         "answer rejected: failure answer (minor 0x1c) with return code 0"},
        {"no room for the status byte", true, edited(nullptr, {7}), 1202, Field::none, 0, 0,
         "answer rejected: pass-through answer of 1 payload bytes has no room for its status "
         "byte (needs 2)"},
        {"HS_BAD_VPORT", true, failing(HS_BAD_VPORT), 1003, Field::none, 0, 0,
         "failure answer of the hardware server: HS_BAD_VPORT (1003)"},
        {"HS_BAD_INPUT_PARM", false, failing(HS_BAD_INPUT_PARM), -65536, Field::none, 0, 0,
         "failure answer of the hardware server: HS_BAD_INPUT_PARM (-65536, 0xffff0000)"},
        {"0xFFFFFFFF", false, failing(0xFFFFFFFFu), -1, Field::none, 0, 0,
         "failure answer of the hardware server: UNKNOWN (-1, 0xffffffff)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes header;
        Played played([&](Played& self) {
            Conn conn = self.accept();
            const Bytes request = conn.readRequest();
            if (request.size() < HS_HEADER_SIZE)
                return conn.close();
            const Bytes answer = c.answer(request);
            header.assign(answer.begin(), answer.begin() + HS_HEADER_SIZE);
            conn.send(answer);
            conn.waitForEof();
            conn.close();
        });
        hwsclient::Error error(0, "");
        {
            auto client = Client::connect(at(played.port()));
            ASSERT_TRUE(client);
            hwsclient::PassThru command;
            command.port = kPort;
            command.cage = 3;
            command.command = {0x01};
            if (c.pass) {
                auto reply = client.value().passThrough(command);
                ASSERT_FALSE(reply);
                error = reply.error();
            } else {
                auto list = client.value().bpaList();
                ASSERT_FALSE(list);
                error = list.error();
            }
        }
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.message(),
                  c.message + (c.pass ? " (request: passThrough, virtual port 0x999, minor 0x54)"
                                      : " (request: bpaList, virtual port 0x0, minor 0x1a)"));
        const hwsclient::Rejection rejection = error.rejection();
        EXPECT_EQ(rejection.field, c.field);
        EXPECT_STREQ(hwsclient::fieldName(rejection.field), hwsclient::fieldName(c.field));
        EXPECT_EQ(rejection.received, c.received);
        EXPECT_EQ(rejection.expected, c.expected);
        if (c.field == Field::correlator) {
            EXPECT_EQ(hwstest::hexOf(rejection.received_correlator, 15),
                      hwstest::hexOf(header.data() + 14, 15));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(rejection.expected_correlator)),
                      "HwSComm:0:");
        }
        const hwsclient::SentRequest request = error.request();
        EXPECT_STREQ(request.method, c.pass ? "passThrough" : "bpaList");
        EXPECT_EQ(request.port, c.pass ? kPort : 0u);
        EXPECT_EQ(request.minor, c.pass ? BPA_DATA_REQUEST : QUERY_GLOBAL_BPAS_REQUEST);
        // Every copy holds them; an error made of the same code and text holds none.
        const hwsclient::Error copy = error;
        EXPECT_EQ(copy.rejection().field, c.field);
        EXPECT_STREQ(copy.request().method, request.method);
        const hwsclient::Error other(error.code(), error.message());
        EXPECT_EQ(other.rejection().field, Field::none);
        EXPECT_STREQ(other.request().method, "");
    }
}

// The facts are an error's data, never read from its text: an Error made with a message of
// the caller's own holds none, even one in the Client's own words.
TEST(ClientErrorFacts, AnErrorMadeFromATextHoldsNoFacts) {
    const std::string request = " (request: query, virtual port 0x0, minor 0x1d)";
    for (const std::string& message :
         {"answer rejected: cage 7 is not the request's 0" + request,
          "failure answer of the hardware server: HS_BAD_VPORT (1003)" + request,
          std::string("no answer header within 300 ms"), std::string()}) {
        SCOPED_TRACE(message);
        const hwsclient::Error error(1202, message);
        EXPECT_EQ(error.rejection().field, Field::none);
        EXPECT_STREQ(error.request().method, "");
        EXPECT_EQ(error.message(), message);
    }
    EXPECT_STREQ(hwsclient::codeName(4711), "UNKNOWN");
    EXPECT_EQ(hwsclient::Error(-1, "x").errorCode().message(),
              "UNKNOWN (-1, 0xffffffff): a return code of the hardware server without a name");
}

}  // namespace
