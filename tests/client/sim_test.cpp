// hwsclient::Client against the simulator and against sockets that never answer, each on a free
// port of its own: deadlines, the connection after a failure, and errors that name their values.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <system_error>

#include "client_options.h"
#include "hs_constants.h"
#include "hwsclient/client.h"
#include "sim_process.h"

using hwsclient::Client;
using hwsclient::Options;
using hwstest::at;
using hwstest::SimProcess;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Serves as both the answer deadline and the connect timeout in the tests below. Their expected
// messages spell out "300 ms", so a change here must be made in those texts too.
const milliseconds kDeadline{300};

// The simulator on a free port with `faults`; its log only where a test reads it.
std::vector<std::string> simArgs(const std::vector<std::string>& faults, bool logged = false) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    if (!logged)
        args.push_back("--quiet");
    for (const std::string& fault : faults) {
        args.push_back("--fault");
        args.push_back(fault);
    }
    return args;
}

// A listening socket on a free loopback port that accepts nothing itself; `receive_buffer`
// (when not 0) bounds what the kernel takes in for it.
struct Listener {
    int fd = -1;
    unsigned short port = 0;
    explicit Listener(int backlog, int receive_buffer = 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The buffer size is set before listen(), because accepted connections inherit it from the
        // listening socket and the TCP window is agreed during the handshake.
        if (receive_buffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // EXPECT rather than ASSERT, since the ASSERT macros return from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(listen(fd, backlog), 0);
        // The bind asked for port 0, so the port really given is known only by asking the socket
        // for its address.
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~Listener() { close(fd); }
};

// A port on which nothing listens.
unsigned short closedPort() {
    // The kernel picks a port that is free at this moment. The return value is copied out before
    // the destructor closes the socket, so a later connect to that port on loopback is refused.
    Listener taken(1);
    return taken.port;
}

// Runs `call` once and returns how long it took, with the outcome in `code` and `message`; success
// is code 0 with an empty text. T cannot be deduced from a lambda, so callers name it, as in
// timed<Bytes>.
template <class T>
milliseconds timed(const std::function<hwsclient::Result<T>()>& call, int* code,
                   std::string* message) {
    const auto start = Clock::now();
    hwsclient::Result<T> result = call();
    // The cast drops the fraction, so 300.9 ms counts as 300 and 299.9 ms as 299. A call that ends
    // just before its deadline therefore still fails the lower bound.
    const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    *code = result ? 0 : result.error().code();
    *message = result ? "" : result.error().message();
    return spent;
}

// Each case makes the server fail at another stage of a call, and all must end in the same way:
// code 1206, a time between the deadline and the margin, and a closed connection.
TEST(ClientDeadlines, EveryCallEndsByItsDeadlineWhateverTheServerDoes) {
    // 65535 bytes is the most that the header's length field can state.
    const Bytes longest(0xFFFF, 0x5a);
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        // A bpaList request is short enough for the kernel to take in even when the server does
        // not read. Only the long request can be held up in writing, and its pattern leaves open
        // whether the write or the wait for the answer runs out of time.
        bool long_request;
        // A regular expression that must match the whole message. With one byte a second the
        // 30-byte header cannot be complete after 300 ms, so that case reports a missing header
        // just as silence does.
        const char* message;
    } cases[] = {
        {"no answer", {"no_answer"}, false, "no answer header within 300 ms"},
        {"one byte a second",
         {"split,piece=1,gap_ms=1000"},
         false,
         "no answer header within 300 ms"},
        {"a header, then nothing",
         {"delay_payload,ms=5000"},
         false,
         "answer incomplete: 30 of [0-9]+ bytes arrived within 300 ms"},
        {"a long request not read", {"stall,ms=5000"}, true, ".* within 300 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The faults are fixed when the simulator starts, so each case needs a process of its own.
        SimProcess sim(simArgs(c.faults));
        auto client = Client::connect(at(sim.port(), kDeadline));
        ASSERT_TRUE(client) << client.error().message();
        int code = 0;
        std::string message;
        const milliseconds spent = timed<Bytes>(
            [&] {
                return c.long_request
                           ? client.value().query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE,
                                                  QUERY_VERSION_FAILURE, longest)
                           : client.value().bpaList();
            },
            &code, &message);
        EXPECT_EQ(code, 1206);
        EXPECT_TRUE(std::regex_match(message, std::regex(c.message))) << message;
        // The lower bound catches a call that gives up early, the upper one a call that overruns
        // its deadline.
        EXPECT_GE(spent, kDeadline);
        EXPECT_LT(spent, kDeadline + hwstest::kDeadlineMargin);
        EXPECT_EQ(client.value().nativeHandle(), -1);  // the stream is out of step
    }
}

TEST(ClientDeadlines, AServerThatNeverReadsHoldsTheRequestBackUntilTheDeadline) {
    Listener silent(4, 4096);
    // This succeeds although nothing calls accept(): the kernel completes the handshake for a
    // connection that waits in the backlog.
    auto client = Client::connect(at(silent.port));
    ASSERT_TRUE(client) << client.error().message();
    client.value().setTimeout(kDeadline);
    // Small socket buffers on both sides, so that the request cannot all be taken in.
    const int small = 4096;
    // The handle exists only once connected, so the send buffer is reduced here, before the first
    // request is written.
    setsockopt(client.value().nativeHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const Bytes longest(0xFFFF, 0x5a);
    int code = 0;
    std::string message;
    const milliseconds spent =
        timed<Bytes>([&] { return client.value().query(29, 30, 31, longest); }, &code, &message);
    EXPECT_EQ(code, 1206);
    // The total is the 30-byte header plus 65535 bytes of payload. How many of them the kernel
    // took in depends on its buffers, so that number is left open.
    EXPECT_TRUE(std::regex_match(
        message, std::regex("request not written: [0-9]+ of 65565 bytes sent within 300 ms")))
        << message;
    EXPECT_GE(spent, kDeadline);
    EXPECT_LT(spent, kDeadline + hwstest::kDeadlineMargin);
}

TEST(ClientDeadlines, ConnectToAFullBacklogEndsByTheConnectTimeout) {
    // Even a backlog of 0 leaves room on Linux for a connection or so, hence the loop that fills
    // the queue and finds out when it is full.
    Listener full(0);
    // Connections that the listener never accepts fill its queue; the next one is not answered.
    std::vector<int> queued;
    for (int i = 0; i < 8; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(full.port);
        // The socket is non-blocking, so a return of -1 with EINPROGRESS is normal here; the poll
        // below tells whether the handshake completes.
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Stored before the poll, so that the hanging socket is kept and closed as well. All must
        // stay open until the timed connect is over, or the queue might have room again.
        queued.push_back(fd);
        pollfd entry{fd, POLLOUT, 0};
        // Poll returns 0 when the socket is not writable after 100 ms, which means that the
        // handshake got no reply. Eight attempts are the upper limit.
        if (poll(&entry, 1, 100) == 0)
            break;  // this one hangs: the queue is full
    }
    Options options = at(full.port);
    options.connect_timeout = kDeadline;
    int code = 0;
    std::string message;
    const milliseconds spent =
        timed<Client>([&] { return Client::connect(options); }, &code, &message);
    for (const int fd : queued) close(fd);
    EXPECT_EQ(code, 1206);
    EXPECT_EQ(message,
              "connect to 127.0.0.1:" + std::to_string(full.port) + ": no answer within 300 ms");
    EXPECT_GE(spent, kDeadline);
    EXPECT_LT(spent, kDeadline + hwstest::kDeadlineMargin);
}

// Counts occurrences, which equals the number of lines only while `part` stands at most once in
// each. The search resumes one character further on, so overlapping matches count too.
size_t linesWith(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(ClientConnection, ARejectedAnswerClosesAndTheNextCallConnectsAgain) {
    hwstest::TempDir dir;
    const std::string log = dir.path("sim.log");
    {
        // The fault is limited to the minor of bpaList, so the vkBpaList call that follows gets a
        // proper answer from the same simulator.
        SimProcess sim(simArgs({"wrong,field=correlator,minor=QUERY_GLOBAL_BPAS_REQUEST"}, true),
                       log);
        auto client = Client::connect(at(sim.port()));
        ASSERT_TRUE(client);
        auto rejected = client.value().bpaList();
        ASSERT_FALSE(rejected);
        EXPECT_EQ(rejected.error().code(), 1202);
        EXPECT_EQ(client.value().nativeHandle(), -1);
        // No reconnect is asked for: the call finds the connection closed and opens a new one
        // itself.
        auto list = client.value().vkBpaList(1);
        ASSERT_TRUE(list) << list.error().message();
        EXPECT_FALSE(list.value().empty());
        EXPECT_GE(client.value().nativeHandle(), 0);
        // The simulator is stopped before its log is read, so that the counts below cover the
        // whole run.
        EXPECT_EQ(sim.stop(), 0);
    }
    // Each connection's first request is its #1.
    EXPECT_EQ(linesWith(dir.read("sim.log"), " #1 major="), 2u) << dir.read("sim.log");
}

// A failure answer is well formed and read to its end, so the stream stays in step and the next
// call can use it, unlike after a rejected answer.
TEST(ClientConnection, AFailureAnswerLeavesTheConnectionAsItIs) {
    hwstest::TempDir dir;
    const std::string log = dir.path("sim.log");
    {
        SimProcess sim(
            simArgs({"failure,rc=HS_MSG_TIME_OUT,minor=QUERY_GLOBAL_BPAS_REQUEST"}, true), log);
        auto client = Client::connect(at(sim.port()));
        ASSERT_TRUE(client);
        const int handle = client.value().nativeHandle();
        auto failed = client.value().bpaList();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code(), static_cast<int>(HS_MSG_TIME_OUT));
        EXPECT_EQ(client.value().nativeHandle(), handle);
        EXPECT_TRUE(client.value().vkBpaList(1));
        EXPECT_EQ(client.value().nativeHandle(), handle);
        EXPECT_EQ(sim.stop(), 0);
    }
    // Equal handles alone do not prove that the connection was kept, since the system may give a
    // reopened socket the same number. The log settles it: one connection shows #1 and #2 once
    // each, while two would show #1 twice.
    const std::string text = dir.read("sim.log");
    EXPECT_EQ(linesWith(text, " #1 major="), 1u) << text;
    EXPECT_EQ(linesWith(text, " #2 major="), 1u) << text;
}

TEST(ClientConnection, ANameIsResolvedAndMovedInstancesKeepTheirConnection) {
    SimProcess sim(simArgs({}));
    Options options = at(sim.port());
    options.host = "localhost";  // through the resolver, to whichever address accepts
    auto connected = Client::connect(options);
    ASSERT_TRUE(connected);
    Client first = std::move(connected).value();
    Client second = std::move(first);
    // The moved-from Client is used on purpose: it has no connection, and a call on it must return
    // error 1201 rather than reach the connection that `second` now holds.
    EXPECT_EQ(first.nativeHandle(), -1);
    EXPECT_EQ(first.bpaList().error().code(), 1201);
    EXPECT_TRUE(second.bpaList());
}

TEST(ClientErrors, EachFailureHasItsCodeNameAndAMessageWithItsValues) {
    const unsigned short nowhere = closedPort();
    struct Case {
        const char* what;
        bool simulated;  // runs against the simulator with `faults`
        std::vector<std::string> faults;
        // Receives the simulator's port, or 0 in a case without one, and returns the error that
        // the case brings about.
        std::function<hwsclient::Error(unsigned short port)> provoke;
        int code;
        const char* name;
        std::string message;  // a regular expression
    };
    // Turns a call on a Client into a `provoke` function that connects first. The inner lambda
    // holds `call` by value because it runs after this parameter is gone. Its 1000 ms timeout is
    // the number that the "no answer" case expects in its message.
    const auto callError = [](const std::function<hwsclient::Result<Bytes>(Client&)>& call) {
        return [call](unsigned short port) {
            auto client = Client::connect(at(port, milliseconds(1000)));
            if (!client)
                return client.error();
            auto result = call(client.value());
            // An unexpected success becomes an error with code 0, so the case fails on its code
            // instead of asking a successful result for an error.
            return result ? hwsclient::Error(0, "succeeded") : result.error();
        };
    };
    const auto list = callError([](Client& c) { return c.bpaList(); });
    // What an error about an answer says of the request it answered.
    const std::string kAsked = " \\(request: bpaList, virtual port 0x0, minor 0x1a\\)";
    // The messages are whole-match patterns, so literal dots and parentheses are escaped. Those
    // about a complete answer end with kAsked; a closed connection, a timeout and a request too
    // long do not. In "closed mid-answer" the total is 30, the header alone, because 10 bytes do
    // not yet reveal the payload's length.
    const Case cases[] = {
        {"refused",
         false,
         {},
         [&](unsigned short) { return Client::connect(at(nowhere)).error(); },
         1201,
         "HWS_RC_NO_CONNECTION",
         "connect to 127\\.0\\.0\\.1:" + std::to_string(nowhere) + ": Connection refused"},
        {"no such name",
         false,
         {},
         [](unsigned short) {
             // Port 1 is never tried, because resolving the name fails first: the top-level domain
             // "invalid" is reserved and has no hosts.
             Options options = at(1);
             options.host = "no-such-host.invalid";
             return Client::connect(options).error();
         },
         1200,
         "HWS_RC_NO_HOSTNAME",
         "resolve \"no-such-host\\.invalid\": .+"},
        {"wrong correlator",
         true,
         {"wrong,field=correlator"},
         list,
         1202,
         "HWS_RC_BAD_RESPONSE",
         "answer rejected: correlator \"IwSComm:0:\" is not the request's \"HwSComm:0:\"" + kAsked},
        {"wrong minor",
         true,
         {"wrong,field=minor"},
         list,
         1202,
         "HWS_RC_BAD_RESPONSE",
         "answer rejected: minor 0x1a is neither the response's 0x1b nor the failure's 0x1c" +
             kAsked},
        {"wrong virtual port",
         true,
         {"wrong,field=vport,value=0x77"},
         list,
         1202,
         "HWS_RC_BAD_RESPONSE",
         "answer rejected: virtual port 0x77 is not the request's 0x0" + kAsked},
        {"wrong mark",
         true,
         {"wrong,field=mark"},
         list,
         1202,
         "HWS_RC_BAD_RESPONSE",
         "answer rejected: mark 00 00 00 00 is not ab ab ab ab" + kAsked},
        {"HS_ERROR",
         true,
         {"hs_error,payload=0102"},
         list,
         1202,
         "HWS_RC_BAD_RESPONSE",
         "answer rejected: major 0xb0 \\(HS_ERROR\\) is not the request's 0x10; 2 payload bytes" +
             kAsked},
        {"failure answer",
         true,
         {"failure,rc=HS_BAD_VPORT"},
         list,
         1003,
         "HS_BAD_VPORT",
         "failure answer of the hardware server: HS_BAD_VPORT \\(1003\\)" + kAsked},
        {"failure answer with return code 0",
         true,
         {"failure,rc=0"},
         list,
         1202,
         "HWS_RC_BAD_RESPONSE",
         "answer rejected: failure answer \\(minor 0x1c\\) with return code 0" + kAsked},
        {"failure answer of 6 bytes",
         true,
         {"failure,rc=1004,length=6"},
         list,
         1202,
         "HWS_RC_BAD_RESPONSE",
         "answer rejected: failure answer of 6 payload bytes, not its 4-byte return code" + kAsked},
        {"closed mid-answer",
         true,
         {"close_after,bytes=10"},
         list,
         1205,
         "HWS_RC_CONNECTION_CLOSED",
         "connection closed by 127\\.0\\.0\\.1:[0-9]+ after 10 of 30 answer bytes"},
        {"no answer",
         true,
         {"no_answer"},
         list,
         1206,
         "HWS_RC_TIMED_OUT",
         "no answer header within 1000 ms"},
        {"request too long",
         true,
         {},
         [](unsigned short port) {
             auto client = Client::connect(at(port));
             return client.value().query(29, 30, 31, Bytes(70000)).error();
         },
         1204,
         "HWS_RC_WRITE_FAILED",
         "request of 70000 payload bytes: the header's length field holds at most 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared outside the `if` so that the simulator lives until the end of the iteration,
        // beyond the call that needs it.
        std::unique_ptr<SimProcess> sim;
        if (c.simulated)
            sim.reset(new SimProcess(simArgs(c.faults)));
        const hwsclient::Error error = c.provoke(sim ? sim->port() : 0);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_STREQ(error.name(), c.name);
        EXPECT_TRUE(std::regex_match(error.message(), std::regex(c.message))) << error.message();
        // The cases with no simulator are those that fail before a connection is made.
        EXPECT_EQ(error.duringConnect(), !c.simulated);
        // The same code in the library's std::error_code category.
        const std::error_code ec = error.errorCode();
        EXPECT_EQ(ec.value(), c.code);
        EXPECT_STREQ(ec.category().name(), "hwsclient");
        // Searching backwards from position 0 can match only at the very start, so this requires
        // the category's message to begin with the code's name.
        EXPECT_EQ(ec.message().rfind(c.name, 0), 0u) << ec.message();
    }
}

TEST(ClientErrors, LibraryCodesCompareWithTheirEnumeration) {
    const hwsclient::Error late(1206, "no answer header within 1 ms");
    // The enumeration compares directly with a std::error_code, so callers can test for a timeout
    // without writing 1206.
    EXPECT_EQ(late.errorCode(), hwsclient::Errc::timed_out);
    EXPECT_NE(late.errorCode(), hwsclient::Errc::bad_response);
    // The text given here does not contain the name, so finding it in what() shows that the
    // category's own message is included.
    const std::system_error thrown(late.errorCode(), late.message());
    EXPECT_NE(std::string(thrown.what()).find("HWS_RC_TIMED_OUT"), std::string::npos);
    // Return codes of the hardware server are named by the same function as the library's own.
    // They are passed as signed values, so 0xffff0000 arrives as -65536.
    EXPECT_STREQ(hwsclient::codeName(static_cast<int>(HS_BAD_INPUT_PARM)), "HS_BAD_INPUT_PARM");
}

}  // namespace
