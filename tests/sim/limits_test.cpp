// The simulator's bounds and its own reports: --check, the summary at exit, output that
// cannot be written, --max-connections and --idle-timeout (only for a message begun).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "sim_expect.h"
#include "sim_process.h"
#include "wire_client.h"

namespace simtest {
namespace {

using hwstest::runSim;
using hwstest::SimProcess;
using hwstest::TempDir;

// Runs the simulator as a child process and checks its exit status, its output and what its
// clients see. runSim serves the runs that end by themselves, SimProcess those that WireClient
// connects to; port 0 in --listen picks a free port, which sim.port() then gives. The log is read
// after stop() or wait(), when the simulator has written all of it. Status 0 is a normal end, 2 a
// refused option or configuration and 3 a record that could not be written.
std::vector<std::string> concatArgs(std::vector<std::string> first,
                                    const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// std::getline drops the line ends, so a text that ends in a newline gives its last full line and
// not an empty one. An empty text gives an empty string.
std::string lastLine(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::string last;
    while (std::getline(lines, line)) last = line;
    return last;
}

TEST(SimLimits, CheckReportsTheConfigurationAndDoesNotListen) {
    TempDir dir;
    const std::string good = dir.write("good.json", R"({"faults": [{"kind": "stale"}]})");
    // runSim hands back the status of a finished process, so a simulator that went on to listen
    // would not get past this line.
    const auto ok = runSim({"--check", "--config", good, "--fault", "no_answer"});
    EXPECT_EQ(ok.status, 0);
    // The two rules are one from the file and one from the command line, which add up. The file
    // names no ports or answers, so both counts are 0 and the default inventory is not mixed in.
    EXPECT_EQ(ok.out,
              "hws-sim: " + good + ": 0 virtual port(s), 0 query answer(s), 2 fault rule(s)\n");
    EXPECT_EQ(ok.err, "");

    const auto bad = runSim({"--check", "--fault", "explode"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    // rfind from position 0 tests the beginning alone, which leaves the rest of the message open.
    EXPECT_EQ(bad.err.rfind("hws-sim: --fault \"explode\": kind: unknown kind", 0), 0u) << bad.err;
}

TEST(SimLimits, ConfigThatIsADirectoryOrTheRecordIsRefused) {
    TempDir dir;
    // An empty name gives the path of the temporary directory itself.
    const auto directory = runSim({"--config", dir.path("")});
    EXPECT_EQ(directory.status, 2);
    EXPECT_NE(directory.err.find("cannot read: Is a directory"), std::string::npos)
        << directory.err;

    const std::string config = dir.write("sim.json", "{}");
    const auto same = runSim({"--config", config, "--record", config});
    EXPECT_EQ(same.status, 2);
    EXPECT_NE(same.err.find("is the configuration file"), std::string::npos) << same.err;
    // Opening the record for writing would have emptied the file, so the refusal has to come
    // before that.
    EXPECT_EQ(dir.read("sim.json"), "{}");
}

TEST(SimLimits, RecordThatCannotBeWrittenStopsWithStatusThree) {
    TempDir dir;
    // /dev/full can be opened, but each write to it fails with "No space left on device". The
    // simulator therefore starts normally and fails once it writes the record.
    SimProcess sim({"--listen", "127.0.0.1:0", "--record", "/dev/full"}, dir.path("sim.log"));
    WireClient client(sim.port());
    client.send(request(HS_QUERY, QUERY_VERSION_REQUEST));
    // The answer is not checked: the simulator may end before or after sending it.
    client.readAnswer();
    // wait() lets the process end by itself, where stop() would ask it to.
    EXPECT_EQ(sim.wait(), 3);
    EXPECT_NE(dir.read("sim.log").find("--record /dev/full: cannot write: No space left on device"),
              std::string::npos)
        << dir.read("sim.log");
}

// A record that runs out of room (here the file size limit, as a full disk does) keeps whole
// lines only: every exchange written before is replayed.
TEST(SimLimits, RecordThatRunsOutOfRoomKeepsWholeLines) {
    TempDir dir;
    const std::string record = dir.path("sent.jsonl");
    SimProcess sim({"--listen", "127.0.0.1:0", "--quiet", "--record", record}, dir.path("sim.log"));
    // Soft and hard limit in bytes, for each file the process writes.
    const rlimit limit{3000, 3000};
    // Set from outside on the running process, before the first exchange. A write beyond the limit
    // also raises SIGXFSZ, which kills a process by default, so status 3 below requires that the
    // simulator outlives the signal.
    ASSERT_EQ(prlimit(sim.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    WireClient client(sim.port());
    const Bytes version = request(HS_QUERY, QUERY_VERSION_REQUEST);
    int answered = 0;
    // The bound ends the loop if the limit has no effect; an empty answer means that the simulator
    // has gone.
    for (; answered < 100; ++answered) {
        client.send(version);
        if (client.readAnswer().empty())
            break;
    }
    EXPECT_LT(answered, 100);
    EXPECT_EQ(sim.wait(), 3);
    EXPECT_NE(dir.read("sim.log").find("--record " + record + ": cannot write: File too large"),
              std::string::npos)
        << dir.read("sim.log");
    const std::string written = dir.read("sent.jsonl");
    ASSERT_FALSE(written.empty());
    // The line that did not fit must leave no beginning behind, or the replay would stumble over
    // it.
    EXPECT_EQ(written.back(), '\n');
    const auto replay = runSim({"--replay", record, "--dump"});
    EXPECT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(replay.err, "");
    // One line of the record has no line in the dump: a record of 12 lines is dumped as 11.
    EXPECT_EQ(std::count(replay.out.begin(), replay.out.end(), '\n'),
              std::count(written.begin(), written.end(), '\n') - 1);
    // Makes sure that the counts above compare a record with several exchanges in it.
    EXPECT_GE(answered, 5);
}

TEST(SimLimits, ExitSummaryCountsWhatWasServed) {
    TempDir dir;
    SimProcess sim(
        {"--listen", "127.0.0.1:0", "--fault", "no_answer,nth=2", "--fault", "delay_header,ms=1"},
        dir.path("sim.log"));
    {
        // The block closes this connection before stop() is called.
        WireClient client(sim.port());
        const Bytes version = request(HS_QUERY, QUERY_VERSION_REQUEST);
        client.send(version);
        client.readAnswer();
        // The second request gets no answer, so the third is sent at once and the next
        // readAnswer() returns the third's.
        client.send(version);
        client.send(version);
        client.readAnswer();
    }
    EXPECT_EQ(sim.stop(), 0);
    // The delay applies to all three requests and no_answer to the second as well. A request hit
    // by two rules counts twice: 3 + 1 = 4 faults, with 2 answers.
    EXPECT_EQ(lastLine(dir.read("sim.log")),
              "hws-sim: served 1 connection(s) (0 refused), 3 request(s), 2 answer(s), 4 fault(s) "
              "applied");
}

TEST(SimLimits, ConnectionsOverTheMaximumAreRefusedOthersServed) {
    TempDir dir;
    SimProcess sim({"--listen", "127.0.0.1:0", "--max-connections", "2"}, dir.path("sim.log"));
    WireClient first(sim.port());
    WireClient second(sim.port());
    const Bytes version = request(HS_QUERY, QUERY_VERSION_REQUEST);
    first.send(version);
    // An answer proves that the simulator has accepted this connection. Without both answers the
    // third client might be counted before the second.
    ASSERT_TRUE(answers(first.readAnswer(), version, QUERY_VERSION_RESPONSE));
    second.send(version);
    ASSERT_TRUE(answers(second.readAnswer(), version, QUERY_VERSION_RESPONSE));
    WireClient third(sim.port());
    // The connect itself succeeds, since the kernel completes it for a listening socket; the
    // refusal shows as a close.
    EXPECT_TRUE(third.closedByPeer());
    first.send(version);
    EXPECT_TRUE(answers(first.readAnswer(), version, QUERY_VERSION_RESPONSE));
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_NE(
        dir.read("sim.log").find(" refused: 2 connections open, the most --max-connections allows"),
        std::string::npos);
}

TEST(SimLimits, APartialMessageIsClosedAfterTheIdleTimeout) {
    TempDir dir;
    SimProcess sim({"--listen", "127.0.0.1:0", "--idle-timeout", "0.3"}, dir.path("sim.log"));
    const Bytes version = request(HS_QUERY, QUERY_VERSION_REQUEST);
    WireClient waiting(sim.port());  // no message begun: never closed
    WireClient http(sim.port());
    // 18 bytes are fewer than the 30 of a header, so this stays a message begun, although its
    // first bytes are no valid mark.
    http.send(textBytes("GET / HTTP/1.0\r\n\r\n"));
    WireClient stalled(sim.port());
    Bytes announced = request(HS_QUERY, QUERY_VERSION_REQUEST, 0, Bytes(100, 0));
    // The message is 30 + 100 = 130 bytes long; the 60 kept are the whole header and 30 bytes of
    // payload.
    announced.resize(60);
    stalled.send(announced);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(http.closedByPeer(5000));
    EXPECT_TRUE(stalled.closedByPeer(5000));
    // The clock was read after the sends, when the 300 ms were already running, so the bound is a
    // little lower.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    // This connection has by now been open for longer than the time-out without sending a byte.
    waiting.send(version);
    EXPECT_TRUE(answers(waiting.readAnswer(), version, QUERY_VERSION_RESPONSE));
    EXPECT_EQ(sim.stop(), 0);
    const std::string log = dir.read("sim.log");
    EXPECT_NE(log.find("idle for 300 ms with 18 bytes of a message: connection closed"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("idle for 300 ms with 60 bytes of a message: connection closed"),
              std::string::npos)
        << log;
}

// A client between whole messages, or waiting for the simulator's own answer, is never idle,
// however long it waits: the time-out is for a client that has begun a message and stopped.
struct IdleCase {
    const char* name;
    std::vector<std::string> args;  // beside --idle-timeout 0.2
    bool upstream;                  // through --upstream to a simulator with `args`
};

void PrintTo(const IdleCase& c, std::ostream* out) {
    *out << c.name;
}

class SimIdleTimeout : public ::testing::TestWithParam<IdleCase> {};

// The time-out of 0.2 s is given to the simulator that the client talks to. With an upstream the
// fault rules go to the other one, so the delay is spent waiting for it.
TEST_P(SimIdleTimeout, SparesAClientThatSentWholeMessages) {
    const IdleCase& c = GetParam();
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--quiet", "--idle-timeout", "0.2"};
    // Declared before sim and so destroyed after it: the upstream is there for as long as the
    // simulator that uses it.
    std::unique_ptr<SimProcess> upstream;
    if (c.upstream) {
        upstream = std::make_unique<SimProcess>(
            concatArgs({"--listen", "127.0.0.1:0", "--quiet"}, c.args));
        args.insert(args.end(), {"--upstream", upstream->address()});
    } else {
        args.insert(args.end(), c.args.begin(), c.args.end());
    }
    SimProcess sim(args);
    WireClient client(sim.port());
    const Bytes version = request(HS_QUERY, QUERY_VERSION_REQUEST);
    for (int i = 0; i < 2; ++i) {
        // The pause of 500 ms comes before the second request and is more than twice the time-out.
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        client.send(version);
        // The 5 seconds leave room for the 500 ms by which the faults hold the answer back.
        EXPECT_TRUE(answers(client.readAnswer(5000), version, QUERY_VERSION_RESPONSE))
            << "request " << i + 1;
    }
}

// The last argument names the cases; GoogleTest accepts letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimIdleTimeout,
    ::testing::Values(IdleCase{"BetweenMessages", {}, false},
                      IdleCase{
                          "WhileTheAnswerIsDelayed", {"--fault", "delay_header,ms=500"}, false},
                      IdleCase{"WhileTheSimulatorStalls", {"--fault", "stall,ms=500"}, false},
                      IdleCase{"WhileTheUpstreamThinks", {"--fault", "delay_header,ms=500"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simtest
