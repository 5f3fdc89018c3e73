// hwsq --connect: the subcommands through hwsclient::Client against a simulator on a free port
// of its own, with --timeout as the Client's deadline. (That the output is the legacy face's is
// shown on port 8877, in sim_test.cpp.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "hwsclient_version.h"
#include "hwsq_process.h"
#include "sim_process.h"

using hwstest::runHwsq;

namespace {

std::vector<std::string> simArgs(const std::vector<std::string>& faults) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--quiet"};
    for (const std::string& fault : faults) {
        args.push_back("--fault");
        args.push_back(fault);
    }
    return args;
}

std::vector<std::string> with(std::vector<std::string> args, const std::string& endpoint) {
    args.insert(args.begin(), {"--connect", endpoint});
    return args;
}

TEST(HwsqConnect, EverySubcommandReachesASimulatorOnAFreePort) {
    hwstest::SimProcess sim(simArgs({}));
    const std::string at = "127.0.0.1:" + std::to_string(sim.port());
    const std::vector<std::vector<std::string>> commands = {
        {"bpas"},
        {"vk-bpas", "--cm", "1"},
        {"--raw", "fsps", "--cm", "2"},
        {"query", "version"},
        {"passthru", "--newer", "--dca", "--port", "0x0201", "0a0b"},
    };
    for (const auto& command : commands) {
        const auto run = runHwsq(with(command, at));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(run.out.empty());
        EXPECT_EQ(run.err, "");
    }
    const auto json = runHwsq(with({"--json", "passthru", "--port", "0x0101", "01"}, at));
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(nlohmann::json::parse(json.out)["status"], 0);
}

TEST(HwsqConnect, TimeoutIsTheClientsDeadline) {
    hwstest::SimProcess sim(simArgs({"no_answer"}));
    const std::string at = "127.0.0.1:" + std::to_string(sim.port());
    const auto text = runHwsq(with({"--timeout", "0.5", "query", "version"}, at));
    EXPECT_EQ(text.status, 6);
    // One deadline for the whole command: the call has what connecting left of the 500 ms.
    const std::regex within("no answer header within (4[5-9][0-9]|500) ms");
    EXPECT_EQ(text.err.rfind("hwsq: 1206 HWS_RC_TIMED_OUT: ", 0), 0u) << text.err;
    EXPECT_TRUE(std::regex_search(text.err, within)) << text.err;
    EXPECT_GE(text.seconds, 0.45);
    EXPECT_LT(text.seconds, 5.0);

    const auto json = runHwsq(with({"--json", "--timeout", "0.5", "bpas"}, at));
    EXPECT_EQ(json.status, 6);
    const auto object = nlohmann::json::parse(json.out);
    EXPECT_EQ(object["rc"], 1206);
    EXPECT_EQ(object["name"], "HWS_RC_TIMED_OUT");
    EXPECT_TRUE(std::regex_match(object["message"].get<std::string>(), within)) << json.out;
}

TEST(HwsqConnect, FailuresNameWhatHappened) {
    hwstest::SimProcess sim(simArgs({"failure,rc=HS_BAD_VPORT,minor=QUERY_GLOBAL_BPAS_REQUEST"}));
    const std::string at = "127.0.0.1:" + std::to_string(sim.port());
    const auto failure = runHwsq(with({"bpas"}, at));
    EXPECT_EQ(failure.status, 4);
    EXPECT_EQ(failure.err,
              "hwsq: 1003 HS_BAD_VPORT: failure answer of the hardware server: HS_BAD_VPORT "
              "(1003) (request: bpaList, virtual port 0x0, minor 0x1a)\n");
    sim.stop();
    const auto refused = runHwsq(with({"bpas"}, at));
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.err,
              "hwsq: 1201 HWS_RC_NO_CONNECTION: connect to " + at + ": Connection refused\n");
}

// A stale answer to a first request carries a zeroed correlator: the message shows its 15
// compared zeros, not an empty text.
TEST(HwsqConnect, AZeroedCorrelatorIsShownAsItsZeros) {
    hwstest::SimProcess sim(simArgs({"stale,nth=1"}));
    const auto run = runHwsq(with({"query", "version"}, "127.0.0.1:" + std::to_string(sim.port())));
    EXPECT_EQ(run.status, 5);
    std::string zeros;
    for (int i = 0; i < 15; ++i) zeros += "\\x00";
    EXPECT_NE(run.err.find("answer rejected: correlator \"" + zeros +
                           "\" is not the request's \"HwSComm:0:\""),
              std::string::npos)
        << run.err;
}

// The simulator's version query answers the version it was built as, the one --version shows.
TEST(HwsqConnect, VersionQueryAnswersTheSimulatorsOwnVersion) {
    hwstest::SimProcess sim(simArgs({}));
    const auto run =
        runHwsq(with({"--raw", "query", "version"}, "127.0.0.1:" + std::to_string(sim.port())));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string version = std::to_string(HWSCLIENT_VERSION_MAJOR) + "." +
                                std::to_string(HWSCLIENT_VERSION_MINOR) + "." +
                                std::to_string(HWSCLIENT_VERSION_PATCH);
    EXPECT_EQ(run.out, "hws-sim " + version);
    EXPECT_EQ(hwstest::runSim({"--version"}).out, "hws-sim " + version + "\n");
}

// A series through the Client: a lost connection is made again by the next exchange's call,
// a failure answer keeps it, and --timeout bounds the series, after which none is started.
TEST(HwsqConnect, ASeriesReconnectsAsTheClientDoesWithinOneDeadline) {
    hwstest::TempDir dir;
    std::vector<std::string> args =
        simArgs({"close_after,bytes=10,nth=2,major=HS_QUERY", "failure,rc=1006,vport=0x1234"});
    args.insert(args.end(), {"--record", dir.path("record.jsonl")});
    hwstest::SimProcess sim(args);
    std::string at = "127.0.0.1:" + std::to_string(sim.port());

    const auto lost = runHwsq(with({"--repeat", "3", "--latency", "query", "version"}, at));
    EXPECT_EQ(lost.status, 5);
    EXPECT_NE(lost.out.find("exchange 2: failed; the next exchange makes a new connection\n"),
              std::string::npos)
        << lost.out;
    EXPECT_NE(lost.out.find("\n3 exchanges made, 1 failed, 0 not made, 2 connections; round trip"),
              std::string::npos)
        << lost.out;
    EXPECT_EQ(lost.err.rfind("hwsq: 1205 HWS_RC_CONNECTION_CLOSED: ", 0), 0u) << lost.err;

    const auto refused =
        runHwsq(with({"--json", "--repeat", "2", "passthru", "--port", "0x1234", "0a0b"}, at));
    EXPECT_EQ(refused.status, 4);
    std::istringstream objects(refused.out);
    unsigned n = 0;
    for (std::string line; std::getline(objects, line);) {
        const auto object = nlohmann::json::parse(line);
        if (object.contains("summary")) {
            EXPECT_EQ(object["summary"]["connections"], 1);
            continue;
        }
        EXPECT_EQ(object["exchange"], ++n);
        EXPECT_EQ(object["name"], "HS_BPA_REJECTED_BUSY");
    }
    EXPECT_EQ(n, 2u);

    sim.stop();
    std::vector<int> connections;
    std::istringstream records(dir.read("record.jsonl"));
    std::string format;  // the record's first line names its format
    std::getline(records, format);
    for (std::string line; std::getline(records, line);)
        connections.push_back(nlohmann::json::parse(line).at("connection"));
    // Two connections for the first series, one for the second.
    ASSERT_EQ(connections.size(), 5u);
    EXPECT_EQ(connections[0], connections[1]);
    EXPECT_NE(connections[1], connections[2]);
    EXPECT_NE(connections[2], connections[3]);
    EXPECT_EQ(connections[3], connections[4]);

    // The second request is not answered: its exchange ends the series at the deadline.
    hwstest::SimProcess silent(simArgs({"no_answer,nth=2"}));
    at = "127.0.0.1:" + std::to_string(silent.port());
    const auto late =
        runHwsq(with({"--timeout", "0.5", "--repeat", "5", "--latency", "query", "version"}, at));
    EXPECT_EQ(late.status, 6);
    EXPECT_NE(late.out.find("exchange 1: "), std::string::npos) << late.out;
    EXPECT_NE(
        late.out.find("exchange 2: failed\n2 exchanges made, 1 failed, 3 not made, 1 connection"),
        std::string::npos)
        << late.out;
    EXPECT_EQ(late.err.rfind("hwsq: 1206 HWS_RC_TIMED_OUT: ", 0), 0u) << late.err;
    EXPECT_LT(late.seconds, 5.0);
}

// A call that had to connect again and then got no answer made its connection, though the
// Client closed it: each of the three is counted, as the simulator served them.
TEST(HwsqConnect, ATimedOutCallCountsTheConnectionItMade) {
    hwstest::SimProcess sim(simArgs({"no_answer"}));
    const std::string at = "127.0.0.1:" + std::to_string(sim.port());
    const auto run = runHwsq(with({"--repeat", "3", "--wait", "0.2", "-q", "bpas"}, at));
    EXPECT_EQ(run.status, 6);
    EXPECT_EQ(run.out.rfind("3 exchanges made, 3 failed, 0 not made, 3 connections", 0), 0u)
        << run.out;
}

// --depth: the series as one batch, answered out of order by the simulator and printed in the
// order of the exchanges; a failure among them is the exit status.
TEST(HwsqConnect, ADepthSendsTheSeriesAsOneBatch) {
    std::vector<std::string> args = simArgs({"delay_header,ms=100,nth=1", "failure,rc=1006,nth=3"});
    args.push_back("--concurrent");
    hwstest::SimProcess sim(args);
    const std::string at = "127.0.0.1:" + std::to_string(sim.port());
    const auto run = runHwsq(
        with({"--json", "--latency", "--repeat", "4", "--depth", "4", "query", "version"}, at));
    EXPECT_EQ(run.status, 4) << run.err;
    std::istringstream objects(run.out);
    std::vector<std::string> names;
    nlohmann::json summary;
    for (std::string line; std::getline(objects, line);) {
        ASSERT_TRUE(summary.is_null()) << "an object after the summary: " << line;
        const auto object = nlohmann::json::parse(line);
        if (object.contains("summary"))
            summary = object["summary"];
        else
            names.push_back(object["name"].get<std::string>() + " " +
                            std::to_string(object["exchange"].get<int>()));
    }
    // The last object is the summary, with the batch's figures in place of round trips,
    // which the exchanges of a batch do not have.
    for (const char* figure : {"min_ms", "mean_ms", "median_ms", "p99_ms", "max_ms"})
        EXPECT_FALSE(summary.contains(figure)) << summary.dump();
    const nlohmann::json batch = summary["batch"];
    EXPECT_DOUBLE_EQ(batch["exchanges_per_s"].get<double>(),
                     4 * 1000.0 / batch["ms"].get<double>());
    EXPECT_EQ(names, (std::vector<std::string>{"HWS_RC_OK 1", "HWS_RC_OK 2",
                                               "HS_BPA_REJECTED_BUSY 3", "HWS_RC_OK 4"}));
    EXPECT_EQ(summary["made"], 4);
    EXPECT_EQ(summary["failed"], 1);
    EXPECT_EQ(summary["connections"], 1);
    EXPECT_EQ(batch["depth"], 4);
    // The delayed first answer holds none of the others: the batch takes one delay, not four.
    EXPECT_GE(batch["ms"].get<double>(), 100);
    EXPECT_LT(batch["ms"].get<double>(), 400);
}

TEST(HwsqConnect, EndpointsThatAreNotHostAndPortAreUsageErrors) {
    for (const std::string endpoint : {"::1:8877", "::1", "[::1]8877", "[::1", "[]", ":8877", "",
                                       "host:0", "host:65536", "host:port", "host:"}) {
        const auto run = runHwsq(with({"bpas"}, endpoint));
        EXPECT_EQ(run.status, 2) << endpoint << ": " << run.err;
        EXPECT_NE(run.err.find("--connect"), std::string::npos) << run.err;
    }
}

}  // namespace
