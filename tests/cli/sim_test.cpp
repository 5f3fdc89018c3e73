// hwsq against the simulator: each subcommand's answer in each format, the requests its
// arguments make, the exit status of each kind of failure, bad input that sends nothing, and
// --timeout against a hardware server that never answers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hwskit/hex.h"
#include "hwsq_process.h"
#include "report.h"
#include "sim_process.h"

namespace {

using hwsq::Bytes;
using hwstest::HwsqInput;
using hwstest::runHwsq;
using Args = std::vector<std::string>;

// Payloads of more than one dump line, with bytes outside printable ASCII.
const char* const kConfig = R"({
  "queries": {
    "GLOBAL_BPAS": "000102416263ff7f200a0b0c0d0e0f1011121314",
    "VK_BPAS": {"7": {"text": "vk seven"}},
    "FSPS": {"65536": "f5f5"},
    "VERSION": {"text": "version 9"}
  },
  "vports": {
    "0x1234": {"generation": "older",
               "answers": [{"command": "0a0b", "status": 255, "data": "c1c2"}]},
    "0x5": {"generation": "newer", "answers_with": "VK_BPA_PASSTHROUGH",
            "answers": [{"command": "01020304", "status": 7, "data": "d1d2d3"}]},
    "0x6": {"generation": "newer", "answers_with": "FSP_PASSTHROUGH"}
  }
})";

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string shown(const Args& args) {
    std::string text = "hwsq";
    for (const std::string& arg : args) text += " " + arg;
    return text;
}

// The two faces: the legacy one on localhost:8877, and the Client there.
const Args kFaces[] = {{}, {"--connect", "127.0.0.1"}};

Args through(const Args& face, const Args& args) {
    Args all = face;
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

class HwsqAgainstSim : public ::testing::Test {
  protected:
    void start(const Args& faults = {}) {
        Args args = {"--config", dir.write("sim.json", kConfig), "--record",
                     dir.path("record.jsonl")};
        for (const std::string& fault : faults) {
            args.push_back("--fault");
            args.push_back(fault);
        }
        sim = std::make_unique<hwstest::SimProcess>(args, dir.path("sim.log"));
    }

    // The exchanges on record, in order, after the format's line; stops the simulator first
    // so that every record is written.
    std::vector<nlohmann::json> recorded() {
        sim->stop();
        std::vector<nlohmann::json> entries;
        std::istringstream lines(dir.read("record.jsonl"));
        std::string version;
        std::getline(lines, version);
        for (std::string line; std::getline(lines, line);)
            entries.push_back(nlohmann::json::parse(line));
        return entries;
    }

    // The requests that the simulator recorded, in order, as bytes.
    std::vector<Bytes> recordedRequests() {
        std::vector<Bytes> requests;
        for (const auto& entry : recorded()) {
            const std::string hex = entry.at("request");
            Bytes bytes;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes.push_back(
                    static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            requests.push_back(bytes);
        }
        return requests;
    }

    // The connection number of each exchange on record, in order.
    std::vector<int> recordedConnections() {
        std::vector<int> connections;
        for (const auto& entry : recorded()) connections.push_back(entry.at("connection"));
        return connections;
    }

    hwstest::TempDir dir;
    std::unique_ptr<hwstest::SimProcess> sim;
};

// The lines of `text`.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(HwsqAgainstSim, EachSubcommandAnswersInEachFormat) {
    const struct {
        Args args;
        Bytes answer;
        int status;  // the pass-through's status value, or -1
    } cases[] = {
        {{"bpas"},
         hwsq::Bytes{0x00, 0x01, 0x02, 0x41, 0x62, 0x63, 0xff, 0x7f, 0x20, 0x0a,
                     0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14},
         -1},
        {{"vk-bpas", "--cm", "7"}, bytesOf("vk seven"), -1},
        {{"fsps", "--cm", "0x10000"}, Bytes{0xf5, 0xf5}, -1},
        {{"query", "version"}, bytesOf("version 9"), -1},
        {{"query", "29", "30", "31"}, bytesOf("version 9"), -1},
        {{"query", "global-ips"}, Bytes{}, -1},  // a query the simulator answers empty
        {{"--timeout", "30", "passthru", "--port", "0x1234", "0a0b"}, Bytes{0xc1, 0xc2}, 255},
        {{"passthru", "--port", "5", "--newer", "--dca", "01020304"}, Bytes{0xd1, 0xd2, 0xd3}, 7},
        {{"passthru", "--port", "6", "--newer", "0x99,0x98"}, Bytes{0x99, 0x98}, 0},  // echoed
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.args));
        const auto dump = runHwsq(c.args);
        EXPECT_EQ(dump.status, 0) << dump.err;
        EXPECT_EQ(dump.err, "");
        std::string expected = hwsq::hexDump(c.answer);
        if (c.status >= 0) {
            char line[32];
            std::snprintf(line, sizeof line, "status %d (0x%02x)\n", c.status, c.status);
            expected = line + expected;
        }
        EXPECT_EQ(dump.out, expected);

        Args raw_args = c.args;
        raw_args.insert(raw_args.begin(), "--raw");
        const auto raw = runHwsq(raw_args);
        EXPECT_EQ(raw.status, 0);
        EXPECT_EQ(raw.out, std::string(c.answer.begin(), c.answer.end()));
        EXPECT_EQ(raw.err, c.status >= 0 ? "hwsq: status " + std::to_string(c.status) + "\n" : "");

        Args json_args = c.args;
        json_args.push_back("--json");
        const auto json = runHwsq(json_args);
        EXPECT_EQ(json.status, 0);
        EXPECT_EQ(json.err, "");
        const auto object = nlohmann::json::parse(json.out);
        EXPECT_EQ(object["rc"], 0);
        EXPECT_EQ(object["name"], "HWS_RC_OK");
        EXPECT_EQ(object["length"], c.answer.size());
        EXPECT_EQ(object["data"], hwskit::toHex(c.answer));
        if (c.status >= 0) {
            EXPECT_EQ(object["status"], c.status);
        } else {
            EXPECT_FALSE(object.contains("status"));
        }
    }
}

TEST_F(HwsqAgainstSim, RequestsCarryWhatTheArgumentsSay) {
    const std::string file = dir.write("payload.bin", std::string("\x00\xff\x10", 3));
    const struct {
        Args args;
        std::string stdin_bytes;
        const char* header;  // bytes 4 to 12: major, minor, length, virtual port, cage
        Bytes payload;       // the end of the request
    } cases[] = {
        {{"bpas"}, "", "10 1a 0000 00000000 00", {}},
        {{"vk-bpas", "--cm", "0x01020304"}, "", "10 35 0400 00000000 00", {4, 3, 2, 1}},
        {{"fsps", "--cm", "4294967295"}, "", "10 20 0400 00000000 00", {255, 255, 255, 255}},
        {{"query", "GLOBAL_IPS", "--data", "0x0a,0x0b"}, "", "10 26 0200 00000000 00", {10, 11}},
        {{"query", "47", "48", "49", "--data", "@" + file},
         "",
         "10 2f 0300 00000000 00",
         {0x00, 0xff, 0x10}},
        {{"query", "0x1d", "30", "31", "--data", "-"},
         "\x01\x02",
         "10 1d 0200 00000000 00",
         {1, 2}},
        {{"passthru", "--port", "0x1234", "--cage", "3", "0a", "0b"},
         "",
         "80 54 0200 34120000 03",
         {10, 11}},
        {{"passthru", "--port", "0x1234", "--no-data", "0a0b"},
         "",
         "80 51 0200 34120000 00",
         {10, 11}},
        {{"passthru", "--port", "6", "--newer", "-"},
         "\x01\x02\x03\x04",
         "50 73 1c00 06000000 00",
         {1, 2, 3, 4}},
        {{"passthru", "--port", "5", "--newer", "--dca", "@/dev/null"},
         "",
         "50 73 1800 05000000 00",
         {}},
    };
    start();
    for (const auto& c : cases) {
        const auto run = runHwsq(c.args, HwsqInput{c.stdin_bytes, {}, false});
        EXPECT_EQ(run.status, 0) << shown(c.args) << ": " << run.err;
    }
    const std::vector<Bytes> requests = recordedRequests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(shown(cases[i].args));
        const Bytes& request = requests[i];
        ASSERT_GE(request.size(), 30u);
        std::string header = hwskit::toHex(Bytes(request.begin() + 4, request.begin() + 13));
        for (size_t at : {2, 5, 10, 19}) header.insert(at, " ");
        EXPECT_EQ(header, cases[i].header);
        const Bytes& payload = cases[i].payload;
        ASSERT_GE(request.size(), 30 + payload.size());
        EXPECT_EQ(Bytes(request.end() - static_cast<long>(payload.size()), request.end()), payload);
    }
}

TEST_F(HwsqAgainstSim, FailuresExitWithTheStatusOfTheirKind) {
    const struct {
        Args faults;
        Args args;
        int rc;
        const char* line;
        int exit;
    } cases[] = {
        {{},
         {"passthru", "--port", "0x999", "01"},
         1003,
         "hwsq: 1003 HS_BAD_VPORT: the hardware server has no device on that virtual port; "
         "check --port\n",
         4},
        {{"failure,rc=HS_TOO_FEW_PARMS"},
         {"fsps", "--cm", "1"},
         -268435455,
         "hwsq: -268435455 (0xf0000001) HS_TOO_FEW_PARMS: ",
         4},
        {{"failure,rc=4242"}, {"query", "version"}, 4242, "hwsq: 4242 UNKNOWN: ", 4},
        {{"wrong,field=minor,value=0x99"}, {"bpas"}, 1202, "hwsq: 1202 HWS_RC_BAD_RESPONSE: ", 5},
        {{"close_after,bytes=10"}, {"bpas"}, 1205, "hwsq: 1205 HWS_RC_CONNECTION_CLOSED: ", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.args));
        start(c.faults);
        const auto text = runHwsq(c.args);
        EXPECT_EQ(text.status, c.exit);
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.err.rfind(c.line, 0), 0u) << text.err;
        EXPECT_EQ(std::count(text.err.begin(), text.err.end(), '\n'), 1) << text.err;

        Args json_args = c.args;
        json_args.insert(json_args.begin(), "--json");
        const auto json = runHwsq(json_args);
        EXPECT_EQ(json.status, c.exit);
        EXPECT_EQ(json.err, "");
        const auto object = nlohmann::json::parse(json.out);
        EXPECT_EQ(object["rc"], c.rc);
        EXPECT_EQ(object["exit"], c.exit);
        EXPECT_EQ(object["command"], c.args[0]);
        sim->stop();
    }
}

TEST_F(HwsqAgainstSim, BadInputIsRefusedWithNothingSent) {
    const Args bad[] = {
        {"query", "nosuch"},
        {"query", "29", "30", "0x100"},
        {"query", "version", "--data", "0a0"},
        {"vk-bpas", "--cm", "-1"},
        {"fsps", "--cm", "08"},
        {"passthru", "--port", "0x1234", "0a", "0xg"},
        {"passthru", "--port", "0x1234", "--cage", "0x100", "0a"},
        {"passthru", "--port", "5", "--newer",
         "@" + dir.write("long.bin", std::string(65512, 'x'))},
        {"passthru", "--port", "0x1234", "@" + dir.path("missing.bin")},
        {"passthru", "--port", "0x1234", ""},
        {"passthru", "--port", "0x1234", "@/dev/zero"},
        {"query", "version", "--data", "@/dev/zero"},
        {"--timeout", "nan", "bpas"},
        {"--json", "query", "\xff\xfe"},
        {"bpas", "--", "--json"},
    };
    start();
    for (const Args& args : bad) {
        const auto run = runHwsq(args);
        EXPECT_EQ(run.status, 2) << shown(args) << ": " << run.err;
    }
    // A good command afterwards is the one request on record.
    EXPECT_EQ(runHwsq({"bpas"}).status, 0);
    EXPECT_EQ(recordedRequests().size(), 1u);
}

// A time-out has one shape through either face: 1206 HWS_RC_TIMED_OUT, exit status 6.
TEST_F(HwsqAgainstSim, TimeoutEndsACommandThatGetsNoAnswer) {
    start({"no_answer"});
    const struct {
        Args face;
        const char* message;  // of the 0.5-second time-out
    } faces[] = {
        {{}, "no answer before --timeout (0.5 s) expired"},
        {{"--connect", "127.0.0.1"}, "no answer header within "},
    };
    for (const auto& face : faces) {
        Args text_args = face.face;
        text_args.insert(text_args.end(), {"--timeout", "1", "query", "version"});
        SCOPED_TRACE(shown(text_args));
        const auto text = runHwsq(text_args);
        EXPECT_EQ(text.status, 6);
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.err.rfind("hwsq: 1206 HWS_RC_TIMED_OUT: ", 0), 0u) << text.err;
        EXPECT_EQ(std::count(text.err.begin(), text.err.end(), '\n'), 1) << text.err;
        EXPECT_GE(text.seconds, 0.9);
        EXPECT_LT(text.seconds, 10.0);  // far from the library's own 120 seconds

        Args json_args = face.face;
        json_args.insert(json_args.end(), {"--json", "--timeout", "0.5", "bpas"});
        const auto json = runHwsq(json_args);
        EXPECT_EQ(json.status, 6);
        EXPECT_EQ(json.err, "");
        const auto object = nlohmann::json::parse(json.out);
        EXPECT_EQ(object["rc"], 1206);
        EXPECT_EQ(object["name"], "HWS_RC_TIMED_OUT");
        EXPECT_EQ(object["exit"], 6);
        EXPECT_EQ(object["message"].get<std::string>().rfind(face.message, 0), 0u) << json.out;
    }
}

// The private file of trace records goes with the process that the timer ends.
TEST_F(HwsqAgainstSim, TimeoutLeavesNoTraceFileBehind) {
    start({"no_answer"});
    const std::string tmp = dir.path("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    HwsqInput input;
    input.env = {{"TMPDIR", tmp}, {"QUILLET_TRACE_FILE", std::nullopt}};
    const auto run = runHwsq({"--timeout", "0.3", "query", "version"}, input);
    EXPECT_EQ(run.status, 6) << run.err;
    DIR* const listing = opendir(tmp.c_str());
    ASSERT_NE(listing, nullptr);
    std::vector<std::string> left;
    while (const dirent* entry = readdir(listing))
        if (entry->d_name[0] != '.')
            left.push_back(entry->d_name);
    closedir(listing);
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(HwsqAgainstSim, TimeoutAlsoBoundsInputThatNeverEnds) {
    start();
    HwsqInput input;
    input.keep_stdin_open = true;
    const auto run = runHwsq({"--timeout", "0.5", "passthru", "--port", "0x1234", "-"}, input);
    EXPECT_EQ(run.status, 6);
    EXPECT_EQ(run.err,
              "hwsq: 1206 HWS_RC_TIMED_OUT: the byte data was not read before --timeout (0.5 s) "
              "expired\n");
    EXPECT_TRUE(recordedRequests().empty());
}

// --text prints the answer's bytes as text, escaping what is not printable.
TEST_F(HwsqAgainstSim, TextShowsPrintableBytesAndEscapesTheRest) {
    start();
    const auto list = runHwsq({"--text", "bpas"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(
        list.out,
        "\\x00\\x01\\x02Abc\\xff\\x7f \n\\x0b\\x0c\\x0d\\x0e\\x0f\\x10\\x11\\x12\\x13\\x14\n");
    const auto passthru = runHwsq({"--text", "passthru", "--port", "0x1234", "0a0b"});
    EXPECT_EQ(passthru.out, "status 255 (0xff)\n\\xc1\\xc2\n");
}

// Five exchanges on one connection; the answer that the simulator holds back 250 ms is the one
// slow round trip, and the figures show it. The text is the round trips, not the answers.
TEST_F(HwsqAgainstSim, RepeatWithLatencyTimesEachExchangeOnOneConnection) {
    start({"delay_header,ms=250,nth=3"});
    const auto text = runHwsq({"--repeat", "5", "--latency", "query", "version"});
    EXPECT_EQ(text.status, 0) << text.err;
    const std::vector<std::string> lines = linesOf(text.out);
    ASSERT_EQ(lines.size(), 6u) << text.out;
    std::vector<double> round_trips;
    for (size_t i = 0; i < 5; ++i) {
        double ms = 0;
        unsigned n = 0;
        char end = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "exchange %u: %lf m%c", &n, &ms, &end), 3)
            << lines[i];
        EXPECT_EQ(n, i + 1);
        round_trips.push_back(ms);
    }
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(round_trips[i] >= 250, i == 2) << round_trips[i];
    double min = 0, mean = 0, median = 0, p99 = 0, max = 0;
    ASSERT_EQ(std::sscanf(lines[5].c_str(),
                          "5 exchanges made, 0 failed, 0 not made, 1 connection; round trip "
                          "min/mean/median/p99/max %lf/%lf/%lf/%lf/%lf ms",
                          &min, &mean, &median, &p99, &max),
              5)
        << lines[5];
    EXPECT_LT(median, 250);
    EXPECT_GT(mean, 250.0 / 5);
    EXPECT_EQ(max, round_trips[2]);
    EXPECT_EQ(p99, max);  // of five, the 99th percentile is the slowest
    EXPECT_EQ(min, *std::min_element(round_trips.begin(), round_trips.end()));

    // JSON keeps each answer, with its round trip, then the figures.
    const auto json = runHwsq({"--json", "--repeat", "5", "--latency", "query", "version"});
    EXPECT_EQ(json.status, 0);
    const std::vector<std::string> objects = linesOf(json.out);
    ASSERT_EQ(objects.size(), 6u) << json.out;
    for (unsigned i = 0; i < 5; ++i) {
        const auto object = nlohmann::json::parse(objects[i]);
        EXPECT_EQ(object["exchange"], i + 1);
        EXPECT_EQ(object["data"], hwskit::toHex(bytesOf("version 9")));
        EXPECT_EQ(object["ms"].get<double>() >= 250, i == 2);
    }
    const auto summary = nlohmann::json::parse(objects[5])["summary"];
    EXPECT_EQ(summary["made"], 5);
    EXPECT_EQ(summary["failed"], 0);
    EXPECT_EQ(summary["not_made"], 0);
    EXPECT_EQ(summary["connections"], 1);
    EXPECT_GE(summary["max_ms"].get<double>(), 250);
    EXPECT_LT(summary["median_ms"].get<double>(), 250);
    EXPECT_GT(summary["mean_ms"].get<double>(), 250.0 / 5);

    // Each command's five exchanges on its own one connection.
    const std::vector<int> connections = recordedConnections();
    ASSERT_EQ(connections.size(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(connections[i], connections[i < 5 ? 0 : 5]);
    EXPECT_NE(connections[0], connections[5]);
}

// A failure in a series is reported and counted; where it cost the connection, the next
// exchange goes on a new one. The exit status is that of the failure.
TEST_F(HwsqAgainstSim, RepeatGoesOnAfterAFailureOnANewConnection) {
    start({"close_after,bytes=10,nth=2,major=HS_QUERY", "failure,rc=1006,vport=0x1234"});
    const auto lost = runHwsq({"--repeat", "3", "--latency", "query", "version"});
    EXPECT_EQ(lost.status, 5);
    const std::vector<std::string> lines = linesOf(lost.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lost.out.find("exchange 2: failed; the next exchange makes a new connection\n"),
              std::string::npos)
        << lost.out;
    EXPECT_NE(lost.out.find("exchange 3: "), std::string::npos);
    EXPECT_EQ(
        lines.back().rfind("3 exchanges made, 1 failed, 0 not made, 2 connections; round trip", 0),
        0u)
        << lines.back();
    EXPECT_NE(lost.err.find("HWS_RC_CONNECTION_CLOSED"), std::string::npos) << lost.err;

    // A failure answer keeps the connection: every exchange on the one.
    const auto refused =
        runHwsq({"--json", "--repeat", "2", "passthru", "--port", "0x1234", "0a0b"});
    EXPECT_EQ(refused.status, 4);
    const std::vector<std::string> objects = linesOf(refused.out);
    ASSERT_EQ(objects.size(), 3u) << refused.out;
    for (unsigned i = 0; i < 2; ++i) {
        const auto object = nlohmann::json::parse(objects[i]);
        EXPECT_EQ(object["exchange"], i + 1);
        EXPECT_EQ(object["name"], "HS_BPA_REJECTED_BUSY");
    }
    const auto summary = nlohmann::json::parse(objects[2])["summary"];
    EXPECT_EQ(summary["failed"], 2);
    EXPECT_EQ(summary["connections"], 1);
    EXPECT_EQ(summary["last_failure"]["name"], "HS_BPA_REJECTED_BUSY");
    const std::vector<int> connections = recordedConnections();
    ASSERT_EQ(connections.size(), 5u);
    EXPECT_EQ(connections[0], connections[1]);
    EXPECT_NE(connections[1], connections[2]);
    EXPECT_NE(connections[2], connections[3]);
    EXPECT_EQ(connections[3], connections[4]);
}

// An assembly that answers with the other pair's minors: the answer is rejected, and the error
// names the minor and suggests --dca, or leaving it out, through either face; with the pair it
// answers with, its answer comes through.
TEST_F(HwsqAgainstSim, TheOtherPairsMinorSuggestsDca) {
    const struct {
        Args faults;
        Args args;
        const char* hint;  // what the error adds to the rejection, up to its end
        Args right;        // the command with the assembly's own pair
        int right_exit;
    } cases[] = {
        {{"failure,rc=1003,vport=0x5"},
         {"passthru", "--port", "5", "--newer", "01"},
         "the answer carries VK_BPA_PASSTHROUGH_FAILURE, the failure minor of the other pair: "
         "the port is unknown or fails, and its assembly answers with VK_BPA_PASSTHROUGH_*; "
         "try --dca",
         {"passthru", "--port", "5", "--newer", "--dca", "01"},
         4},
        {{},
         {"passthru", "--port", "5", "--newer", "01020304"},
         "the answer carries VK_BPA_PASSTHROUGH_RESPONSE, the response minor of the other pair: "
         "its assembly answers with VK_BPA_PASSTHROUGH_*; try --dca",
         {"passthru", "--port", "5", "--newer", "--dca", "01020304"},
         0},
        {{},
         {"passthru", "--port", "6", "--newer", "--dca", "01"},
         "the answer carries FSP_PASSTHROUGH_RESPONSE, the response minor of the other pair: "
         "its assembly answers with FSP_PASSTHROUGH_*; try without --dca",
         {"passthru", "--port", "6", "--newer", "01"},
         0},
    };
    for (const auto& c : cases) {
        start(c.faults);
        // Through either face: the Client's from the field and value of its rejection.
        for (const Args& face : kFaces) {
            const Args args = through(face, c.args);
            SCOPED_TRACE(shown(args));
            const auto text = runHwsq(args);
            EXPECT_EQ(text.status, 5);
            EXPECT_EQ(text.err.rfind("hwsq: 1202 HWS_RC_BAD_RESPONSE: ", 0), 0u) << text.err;
            const std::string hint = std::string("; ") + c.hint + "\n";
            ASSERT_GE(text.err.size(), hint.size());
            EXPECT_EQ(text.err.substr(text.err.size() - hint.size()), hint) << text.err;

            const std::string message =
                nlohmann::json::parse(runHwsq(through({"--json"}, args)).out)["message"];
            EXPECT_NE(message.find(c.hint), std::string::npos) << message;

            const auto right = runHwsq(through(face, c.right));
            EXPECT_EQ(right.status, c.right_exit);
            EXPECT_EQ(right.err.find("--dca"), std::string::npos) << right.err;
        }
        sim->stop();
    }
}

}  // namespace

// --verbose: the request header as sent and what is known of the answer header, each of its
// fields saying where it is known from; the last exchange of each case is compared.
TEST_F(HwsqAgainstSim, VerboseShowsBothHeadersAndWhereEachFieldIsKnownFrom) {
    using nlohmann::json;
    const struct {
        Args faults;
        Args args;
        int exit;
        json request;  // fields of the request header
        json answer;   // fields of the answer header, and which one was rejected
    } cases[] = {
        // The legacy face records no header bytes for a query: what failed is not known.
        {{"wrong,field=minor,value=0x99"},
         {"query", "version"},
         5,
         {{"minor", {{"value", 29}, {"name", "QUERY_VERSION_REQUEST"}, {"from", "rebuilt"}}}},
         {{"minor", {{"value", nullptr}, {"from", "unknown"}}},
          {"length", {{"value", nullptr}, {"from", "unknown"}}},
          {"correlator", {{"value", nullptr}, {"from", "unknown"}}}}},
        // The second exchange on one connection takes the instance's second correlator.
        {{"wrong,field=correlator,nth=2"},
         {"--repeat", "2", "bpas"},
         5,
         {{"correlator", {{"value", "HwSComm:1:"}, {"from", "rebuilt"}}}},
         {{"correlator", {{"value", nullptr}, {"from", "unknown"}}}}},
        // A failure answer's code tells that every check passed.
        {{"failure,rc=1006"},
         {"bpas"},
         4,
         {{"minor", {{"value", 26}, {"name", "QUERY_GLOBAL_BPAS_REQUEST"}, {"from", "rebuilt"}}}},
         {{"minor", {{"value", 28}, {"name", "QUERY_GLOBAL_BPAS_FAILURE"}, {"from", "checked"}}},
          {"length", {{"value", 4}, {"from", "checked"}}},
          {"correlator", {{"value", "HwSComm:0:"}, {"from", "checked"}}}}},
        {{},
         {"query", "version"},
         0,
         {{"length", {{"value", 0}, {"from", "rebuilt"}}}},
         {{"minor", {{"value", 30}, {"name", "QUERY_VERSION_RESPONSE"}, {"from", "checked"}}},
          {"length", {{"value", 9}, {"from", "library"}}}}},
        // The pass-through's failure record carries the answer header's bytes.
        {{},
         {"passthru", "--port", "0x999", "--cage", "2", "01"},
         4,
         {{"vport", {{"value", 0x999}, {"from", "rebuilt"}}},
          {"cage", {{"value", 2}, {"from", "rebuilt"}}},
          {"length", {{"value", 1}, {"from", "rebuilt"}}}},
         {{"minor", {{"value", 86}, {"name", "BPA_DATA_FAILURE"}, {"from", "wire"}}},
          {"length", {{"value", 4}, {"from", "wire"}}},
          {"vport", {{"value", 0x999}, {"from", "wire"}}}}},
        // A new instance after a lost connection starts its correlators again at 0; the Client
        // counts on across its own reconnect.
        {{"wrong,field=correlator,nth=2"},
         {"--repeat", "3", "bpas"},
         5,
         {{"correlator", {{"value", "HwSComm:0:"}, {"from", "rebuilt"}}}},
         {{"correlator", {{"value", "HwSComm:0:"}, {"from", "checked"}}}}},
        {{"wrong,field=correlator,nth=2"},
         {"--connect", "127.0.0.1:8877", "--repeat", "3", "bpas"},
         5,
         {{"correlator", {{"value", "HwSComm:2:"}, {"from", "rebuilt"}}}},
         {{"correlator", {{"value", "HwSComm:2:"}, {"from", "checked"}}}}},
        // Through the Client, which writes no records: what its Error names, or not known.
        {{"wrong,field=correlator,nth=2"},
         {"--connect", "127.0.0.1:8877", "--repeat", "2", "bpas"},
         5,
         {{"correlator", {{"value", "HwSComm:1:"}, {"from", "rebuilt"}}}},
         {{"rejected", "correlator"},
          {"correlator", {{"value", "IwSComm:1:"}, {"from", "message"}}},
          {"cage", {{"value", 0}, {"from", "checked"}}},
          {"minor", {{"value", nullptr}, {"from", "unreported"}}}}},
        {{"wrong,field=minor,value=0x99"},
         {"--connect", "127.0.0.1:8877", "query", "version"},
         5,
         {{"minor", {{"value", 29}, {"name", "QUERY_VERSION_REQUEST"}, {"from", "rebuilt"}}}},
         {{"rejected", "minor"},
          {"minor", {{"value", 0x99}, {"from", "message"}}},
          {"length", {{"value", nullptr}, {"from", "unreported"}}}}},
        {{},
         {"--connect", "127.0.0.1:8877", "query", "version"},
         0,
         {{"length", {{"value", 0}, {"from", "rebuilt"}}}},
         {{"length", {{"value", 9}, {"from", "client"}}}}},
        {{},
         {"--connect", "127.0.0.1:8877", "passthru", "--port", "0x999", "--cage", "2", "01"},
         4,
         {{"cage", {{"value", 2}, {"from", "rebuilt"}}}},
         {{"minor", {{"value", 86}, {"name", "BPA_DATA_FAILURE"}, {"from", "checked"}}},
          {"length", {{"value", 4}, {"from", "checked"}}},
          {"vport", {{"value", 0x999}, {"from", "checked"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.args));
        start(c.faults);
        Args args = c.args;
        args.insert(args.begin(), {"--json", "--verbose"});
        const auto run = runHwsq(args);
        EXPECT_EQ(run.status, c.exit) << run.out;
        // The last exchange's object: a series ends with its figures.
        std::vector<std::string> objects = linesOf(run.out);
        if (objects.size() > 1)
            objects.pop_back();
        const auto object = json::parse(objects.back());
        for (const auto& [field, expected] : c.request.items())
            EXPECT_EQ(object["request"][field], expected) << field;
        for (const auto& [field, expected] : c.answer.items())
            EXPECT_EQ(object["answer_header"][field], expected) << field;
        EXPECT_EQ(object["answer_header"].contains("rejected"), c.answer.contains("rejected"));
        sim->stop();
    }

    // The text form: both headers on standard error, the error line after them.
    start({"wrong,field=minor,value=0x99"});
    const auto text = runHwsq({"--verbose", "query", "version"});
    EXPECT_EQ(text.status, 5);
    const std::vector<std::string> lines = linesOf(text.err);
    ASSERT_EQ(lines.size(), 15u) << text.err;
    EXPECT_EQ(lines[0], "> request header, rebuilt by hwsq as the library sends it");
    EXPECT_EQ(lines[2], ">   minor       0x1d QUERY_VERSION_REQUEST");
    EXPECT_EQ(lines[7],
              "< answer header; the library's records carry the header bytes of a pass-through "
              "only: which field failed is not known");
    EXPECT_EQ(lines[9], "<   minor       ?                                  not known");
    EXPECT_EQ(lines[10], "<   length      ?                                  not known");
    EXPECT_EQ(lines[14].rfind("hwsq: 1202 HWS_RC_BAD_RESPONSE", 0), 0u);

    // Through --connect the text says which fields are not known, and why.
    const auto client = runHwsq({"--verbose", "--connect", "127.0.0.1:8877", "query", "version"});
    const std::vector<std::string> client_lines = linesOf(client.err);
    ASSERT_EQ(client_lines.size(), 15u) << client.err;
    EXPECT_EQ(client_lines[7],
              "< answer header, rejected by the library for its minor; the Client writes no trace "
              "records: fields it does not report are not known through --connect");
    EXPECT_EQ(client_lines[9],
              "<   minor       0x99 (no name)                     named in the Client's message");
    EXPECT_EQ(client_lines[10],
              "<   length      ?                                  not known through --connect");
}

// --verbose for each kind of rejection, on both faces: the legacy face's pass-through record
// carries the answer header's bytes, which the library's own check names the rejected field
// of; the Client's Error names the field and its value, the fields checked before it carrying
// the request's. The older pass-through to 0x1234 sends major 0x80, minor 84, cage 0.
TEST_F(HwsqAgainstSim, VerboseNamesTheRejectedFieldOnBothFaces) {
    using nlohmann::json;
    const Args passthru = {"--json", "--verbose", "passthru", "--port", "0x1234", "0a0b"};
    const struct {
        const char* fault;
        const char* rejected;  // "" for none
        const char* field;     // the field that the wire and the Error show
        json wire;             // its value in the header bytes
        json error;            // its value and source through the Client
    } cases[] = {
        {"wrong,field=mark", "mark", "major", 0x80, {{"value", nullptr}, {"from", "unreported"}}},
        {"wrong,field=major", "major", "major", 0x81, {{"value", 0x81}, {"from", "message"}}},
        {"wrong,field=vport", "vport", "vport", 0x1235, {{"value", 0x1235}, {"from", "message"}}},
        {"wrong,field=cage", "cage", "cage", 1, {{"value", 1}, {"from", "message"}}},
        {"wrong,field=correlator",
         "correlator",
         "correlator",
         "IwSComm:0:",
         {{"value", "IwSComm:0:"}, {"from", "message"}}},
        {"wrong,field=minor", "minor", "minor", 84, {{"value", 84}, {"from", "message"}}},
        {"failure,rc=1006,length=6", "length", "length", 6, {{"value", 6}, {"from", "message"}}},
        {"failure,rc=1006", "", "minor", 86, {{"value", 86}, {"from", "checked"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        start({c.fault});
        const json legacy = json::parse(runHwsq(passthru).out)["answer_header"];
        EXPECT_EQ(legacy.value("rejected", ""), c.rejected);
        EXPECT_EQ(legacy[c.field]["value"], c.wire);
        for (const char* field : {"major", "minor", "length", "vport", "cage", "correlator"})
            EXPECT_EQ(legacy[field]["from"], "wire") << field;

        const json client = json::parse(runHwsq(through(kFaces[1], passthru)).out)["answer_header"];
        EXPECT_EQ(client.value("rejected", ""), c.rejected);
        EXPECT_EQ(client[c.field]["value"], c.error["value"]);
        EXPECT_EQ(client[c.field]["from"], c.error["from"]);
        // The checks run mark, major, vport, cage, correlator, minor: those before the
        // rejected one passed.
        if (std::string(c.rejected) == "cage") {
            EXPECT_EQ(client["vport"], json({{"value", 0x1234}, {"from", "checked"}}));
            EXPECT_EQ(client["correlator"]["from"], "unreported");
        }

        // A list on the legacy face: its records carry no header bytes.
        const json list = json::parse(runHwsq({"--json", "--verbose", "bpas"}).out);
        const bool failure_answer = *c.rejected == 0;
        EXPECT_EQ(list["answer_header"].contains("rejected"), false);
        EXPECT_EQ(list["answer_header"]["minor"]["from"], failure_answer ? "checked" : "unknown");
        sim->stop();
    }
}

namespace {

TEST_F(HwsqAgainstSim, ConnectGivesTheSameOutputAndStatusAsTheLegacyFace) {
    start({"failure,rc=HS_BAD_VPORT,minor=QUERY_FSPS_REQUEST"});
    const std::vector<Args> commands = {
        {"bpas"},
        {"--raw", "bpas"},
        {"vk-bpas", "--cm", "7"},
        {"--json", "query", "version"},
        {"passthru", "--port", "0x1234", "0a0b"},
        {"--json", "passthru", "--newer", "--dca", "--port", "0x5", "01020304"},
        {"passthru", "--newer", "--port", "0x6", "0102"},
        {"--json", "fsps", "--cm", "1"},
    };
    for (const Args& command : commands) {
        SCOPED_TRACE(shown(command));
        Args through_client = {"--connect", "127.0.0.1:8877"};
        through_client.insert(through_client.end(), command.begin(), command.end());
        const auto legacy = runHwsq(command);
        const auto client = runHwsq(through_client);
        EXPECT_EQ(client.status, legacy.status);
        // Answers print alike; a failure's message says more through the Client.
        if (legacy.status == 0) {
            EXPECT_EQ(client.out, legacy.out);
        }
    }
}

// --wait bounds each exchange of a series, as ping's -W: the one that gets no answer fails
// with HWS_RC_TIMED_OUT and the series goes on, on a new connection.
TEST_F(HwsqAgainstSim, WaitBoundsEachExchangeAndTheSeriesGoesOn) {
    for (const Args& face : kFaces) {
        const Args args =
            through(face, {"--repeat", "3", "--wait", "0.3", "--latency", "query", "version"});
        SCOPED_TRACE(shown(args));
        start({"no_answer,nth=2"});
        const auto run = runHwsq(args);
        EXPECT_EQ(run.status, 6);
        EXPECT_LT(run.seconds, 5.0);  // not the library's 120 seconds for one answer
        const std::vector<std::string> lines = linesOf(run.out);
        ASSERT_EQ(lines.size(), 4u) << run.out;
        EXPECT_EQ(lines[1], "exchange 2: failed; the next exchange makes a new connection");
        for (size_t i : {0, 2}) EXPECT_NE(lines[i].find(" ms"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[3].rfind("3 exchanges made, 1 failed, 0 not made, 2 connections; round "
                                 "trip min/mean/median/p99/max ",
                                 0),
                  0u)
            << lines[3];
        EXPECT_NE(lines[3].find("; the last failure 1206 HWS_RC_TIMED_OUT"), std::string::npos);
        EXPECT_EQ(run.err.rfind("hwsq: 1206 HWS_RC_TIMED_OUT: ", 0), 0u) << run.err;
        // The exchange after the time-out went on a connection of its own.
        const std::vector<int> connections = recordedConnections();
        ASSERT_EQ(connections.size(), 3u);
        EXPECT_EQ(connections[0], connections[1]);
        EXPECT_NE(connections[1], connections[2]);
    }
}

// --timeout bounds the whole series: where it leaves exchanges of the count not made, they are
// counted and the exit status is the time-out's; a series until interrupted ends there.
TEST_F(HwsqAgainstSim, TimeoutEndsTheWholeSeries) {
    start();
    for (const Args& face : kFaces) {
        const Args counted = through(face, {"--json", "-q", "--repeat", "20", "--interval", "0.2",
                                            "--timeout", "0.5", "query", "version"});
        SCOPED_TRACE(shown(counted));
        const auto left = runHwsq(counted);
        EXPECT_EQ(left.status, 6) << left.out;
        EXPECT_LT(left.seconds, 5.0);
        const auto figures = nlohmann::json::parse(left.out)["summary"];
        EXPECT_GE(figures["made"], 2);
        EXPECT_LE(figures["made"], 3);
        EXPECT_EQ(figures["failed"], 0);
        EXPECT_EQ(figures["made"].get<int>() + figures["not_made"].get<int>(), 20);

        const auto endless =
            runHwsq(through(face, {"--json", "-q", "--repeat", "0", "--interval", "0.2",
                                   "--timeout", "0.5", "query", "version"}));
        EXPECT_EQ(endless.status, 0) << endless.out;
        const auto endless_figures = nlohmann::json::parse(endless.out)["summary"];
        EXPECT_GE(endless_figures["made"], 2);
        EXPECT_EQ(endless_figures["not_made"], 0);
    }
}

// SIGINT ends a series and prints its figures, as ping does; an exchange that it cuts short,
// waiting for an answer that does not come, ends at once and is not made.
TEST_F(HwsqAgainstSim, InterruptEndsTheSeriesWithItsFigures) {
    for (const Args& face : kFaces) {
        const Args args =
            through(face, {"--repeat", "0", "--interval", "0.05", "--latency", "query", "version"});
        SCOPED_TRACE(shown(args));
        start({"no_answer,nth=4"});
        hwstest::HwsqInput input;
        input.interrupt_after = 1.0;
        const auto run = runHwsq(args, input);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_LT(run.seconds, 5.0);
        EXPECT_EQ(run.err, "");
        const std::vector<std::string> lines = linesOf(run.out);
        ASSERT_EQ(lines.size(), 4u) << run.out;
        EXPECT_EQ(lines[3].rfind("3 exchanges made, 0 failed, 0 not made, 1 connection; round "
                                 "trip min/mean/median/p99/max ",
                                 0),
                  0u)
            << lines[3];
        sim->stop();
    }
    // Between exchanges too, and with a count: the rest is not made, and the exit status says
    // that the command was interrupted.
    start();
    hwstest::HwsqInput input;
    input.interrupt_after = 0.5;
    const auto run =
        runHwsq({"--json", "-q", "--repeat", "100", "--interval", "0.2", "bpas"}, input);
    EXPECT_EQ(run.status, 130);
    const auto figures = nlohmann::json::parse(run.out)["summary"];
    EXPECT_GE(figures["made"], 2);
    EXPECT_EQ(figures["made"].get<int>() + figures["not_made"].get<int>(), 100);
    sim->stop();

    // A single exchange that waits for its answer ends at once, interrupted, not a success.
    start({"no_answer"});
    for (const Args& face : kFaces) {
        const Args single = through(face, {"query", "version"});
        SCOPED_TRACE(shown(single));
        const auto cut = runHwsq(single, input);
        EXPECT_EQ(cut.status, 130);
        EXPECT_EQ(cut.out, "");
        EXPECT_LT(cut.seconds, 5.0);
    }
}

// -q prints the figures alone: no answer, no error line; the last failure is named in them.
TEST_F(HwsqAgainstSim, QuietPrintsOnlyTheFigures) {
    start({"failure,rc=HS_BPA_REJECTED_BUSY,nth=2"});
    for (const Args& face : kFaces) {
        const Args args = through(face, {"-q", "--repeat", "3", "query", "version"});
        SCOPED_TRACE(shown(args));
        const auto text = runHwsq(args);
        EXPECT_EQ(text.status, 4);
        EXPECT_EQ(text.err, "");
        const std::vector<std::string> lines = linesOf(text.out);
        ASSERT_EQ(lines.size(), 1u) << text.out;
        EXPECT_EQ(lines[0].rfind("3 exchanges made, 1 failed, 0 not made, 1 connection; ", 0), 0u)
            << lines[0];
        EXPECT_NE(lines[0].find("; the last failure 1006 HS_BPA_REJECTED_BUSY"), std::string::npos);

        Args json_args = args;
        json_args.insert(json_args.begin(), "--json");
        const auto json = runHwsq(json_args);
        ASSERT_EQ(linesOf(json.out).size(), 1u) << json.out;
        const auto figures = nlohmann::json::parse(json.out)["summary"];
        for (const char* key : {"made", "failed", "not_made", "connections", "min_ms", "mean_ms",
                                "median_ms", "p99_ms", "max_ms"})
            EXPECT_TRUE(figures.contains(key)) << key;
        EXPECT_EQ(figures["last_failure"]["rc"], 1006);
    }
    // A single exchange with no hardware server: the figures say that no connection was made.
    sim->stop();
    const auto none = runHwsq({"-q", "bpas"});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.out,
              "1 exchange made, 1 failed, 0 not made, 0 connections; the last failure 1201 "
              "HWS_RC_NO_CONNECTION\n");
}

// --connect with a host alone means the hardware server's port, 8877.
TEST_F(HwsqAgainstSim, ConnectWithoutAPortMeansTheHardwareServersPort) {
    start();
    const auto legacy = runHwsq({"bpas"});
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        const auto run = runHwsq({"--connect", host, "bpas"});
        EXPECT_EQ(run.status, 0) << host << ": " << run.err;
        EXPECT_EQ(run.out, legacy.out) << host;
    }
}

}  // namespace
