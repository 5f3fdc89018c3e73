// The simulator as scripts use it: options and configurations refused at start, the port
// already taken, the log, the record, and how it ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "hwskit/listener.h"
#include "sim_expect.h"
#include "sim_process.h"
#include "wire_client.h"

namespace simtest {
namespace {

using hwstest::runSim;
using hwstest::SimProcess;
using hwstest::TempDir;

// One row of the table below: a configuration the simulator must refuse, with the two pieces of
// text its error must hold. The pieces are searched for separately, so wording between or around
// them may change without touching the table.
struct BadConfig {
    // Ends up as the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    std::string content;
    // Mostly a full path with its closing ": ", which pins the exact field. It is empty where the
    // problem belongs to no field, and cut short, as in "vports.", where the row leaves open which
    // key gets named.
    std::string field;  // what the message names, after the file
    std::string what;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadConfig. Without it a failure would print the raw bytes of the struct; the name is enough, as
// some contents run to 100,000 characters.
void PrintTo(const BadConfig& c, std::ostream* out) {
    *out << c.name;
}

// Adds nothing to the base: it is there to give TEST_P a suite name and GetParam(). Rows share no
// state, as each run makes its own directory and process.
class SimBadConfig : public ::testing::TestWithParam<BadConfig> {};

TEST_P(SimBadConfig, FailsAtStartNamingFileFieldAndProblem) {
    TempDir dir;
    const std::string path = dir.write("sim.json", GetParam().content);
    // Port 0 lets the system choose, so a busy port can't be the reason for a failure here and
    // tests may run side by side.
    const auto run = runSim({"--config", path, "--listen", "127.0.0.1:0"});
    // Status 2 stands for a refused configuration or command line; a port that can't be bound ends
    // with 1, see PortInUseIsAnErrorNamingThePort.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "") << "it must not listen";
    // For OddHex the text looked for is "hws-sim: ", the path of sim.json, then ":
    // queries.GLOBAL_BPAS: ". With an empty field only the program and the file are checked here,
    // and the problem is left to the next check.
    EXPECT_NE(run.err.find("hws-sim: " + path + ": " + GetParam().field), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(GetParam().what), std::string::npos) << run.err;
}

// Pastes `answer` unescaped between the brackets of the list, so it may hold several objects
// parted by commas. SameCommandTwice passes two, and the error then names the second,
// vports.0x1.answers[1]. Every error from inside the list starts with vports.0x1.answers and an
// index from 0.
std::string olderWithAnswer(const std::string& answer) {
    return R"({"vports": {"0x1": {"generation": "older", "answers": [)" + answer + "]}}}";
}

// Size rows sit one past their limit: 65536 bytes of payload against 65535, the most a two-byte
// length can announce, 65534 bytes of assembly data against 65533, and status 256 against 255.
// SameVportTwice spells one port as "1" and "0x1", so the numbers must be compared, while
// VportTwice repeats the same key text. DeepNesting never closes its 100,000 brackets, so the
// depth limit has to strike before the end of the input does; DeepValueInError stays under 32
// levels and must get as far as the check of the value's form.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimBadConfig,
    ::testing::Values(
        BadConfig{"NotJson", "{\n  \"queries\": [\n}", "", "not valid JSON at line 3, column 1"},
        BadConfig{"UnknownTopField", R"({"colour": 1})", "", "unknown field \"colour\""},
        BadConfig{"OddHex", R"({"queries": {"GLOBAL_BPAS": "0a0"}})",
                  "queries.GLOBAL_BPAS: ", "odd number of hex digits"},
        BadConfig{"NotHex", R"({"queries": {"GLOBAL_BPAS": "0g"}})",
                  "queries.GLOBAL_BPAS: ", "'g' is not a hex digit"},
        BadConfig{"UnknownQuery", R"({"queries": {"NOPE": ""}})", "queries.NOPE: ", "is no query"},
        BadConfig{"ResponseMinorAsQuery", R"({"queries": {"30": ""}})",
                  "queries.30: ", "is no query"},
        BadConfig{"ListNotByManager", R"({"queries": {"FSPS": "00"}})",
                  "queries.FSPS: ", "must be an object"},
        BadConfig{"BadManager", R"({"queries": {"FSPS": {"one": "00"}}})",
                  "queries.FSPS.one: ", "no connection manager"},
        BadConfig{"TwoForms", R"({"queries": {"VERSION": {"text": "a", "hex": "00"}}})",
                  "queries.VERSION: ", "must be a hex string or one of"},
        BadConfig{"MissingFile", R"({"queries": {"VERSION": {"file": "none.bin"}}})",
                  "queries.VERSION.file: ", "cannot read"},
        BadConfig{"TooLong",
                  R"({"queries": {"VERSION": {"text": ")" + std::string(65536, 'x') + R"("}}})",
                  "queries.VERSION: ", "65536 bytes, more than the 65535"},
        BadConfig{"BadVport", R"({"vports": {"port1": {"generation": "older"}}})",
                  "vports.port1: ", "no virtual port"},
        BadConfig{"SameVportTwice",
                  R"({"vports": {"1": {"generation": "older"}, "0x1": {"generation": "older"}}})",
                  "vports.", "another key names the same virtual port"},
        BadConfig{"BadGeneration", R"({"vports": {"0x1": {"generation": "old"}}})",
                  "vports.0x1.generation: ", "must be \"older\" or \"newer\""},
        BadConfig{"NewerWithoutPair", R"({"vports": {"0x1": {"generation": "newer"}}})",
                  "vports.0x1.answers_with: ", "missing"},
        BadConfig{"BadPair",
                  R"({"vports": {"0x1": {"generation": "newer", "answers_with": "VK"}}})",
                  "vports.0x1.answers_with: ", "must be \"VK_BPA_PASSTHROUGH\""},
        BadConfig{
            "OlderWithPair",
            R"({"vports": {"0x1": {"generation": "older", "answers_with": "FSP_PASSTHROUGH"}}})",
            "vports.0x1.answers_with: ", "only assemblies of the newer generation"},
        BadConfig{"StatusTooBig", olderWithAnswer(R"({"command": "01", "status": 256})"),
                  "vports.0x1.answers[0].status: ", "256 is more than 255"},
        BadConfig{"AnswerDataTooLong",
                  olderWithAnswer(R"({"command": "01", "data": {"text": ")" +
                                  std::string(65534, 'x') + R"("}})"),
                  "vports.0x1.answers[0].data: ", "more than the 65533"},
        BadConfig{"SameCommandTwice",
                  olderWithAnswer(R"({"command": "01"}, {"command": "01", "status": 1})"),
                  "vports.0x1.answers[1].command: ", "same command"},
        BadConfig{"UnknownVportFailure", R"({"unknown_vport_failure": "FAIL"})",
                  "unknown_vport_failure: ", "must be \"VK_BPA_PASSTHROUGH_FAILURE\""},
        BadConfig{"FaultUnknownKind", R"({"faults": [{"kind": "explode"}]})",
                  "faults[0].kind: ", "unknown kind \"explode\""},
        BadConfig{"FaultMissingValue", R"({"faults": [{"kind": "delay_header"}]})",
                  "faults[0].ms: ", "missing"},
        BadConfig{"FaultForeignField", R"({"faults": [{"kind": "no_answer", "ms": 5}]})",
                  "faults[0]: ", "unknown field \"ms\""},
        BadConfig{"FaultEmptyPiece", R"({"faults": [{"kind": "split", "piece": 0}]})",
                  "faults[0].piece: ", "at least 1 byte"},
        BadConfig{"FaultUnknownCode", R"({"faults": [{"kind": "failure", "rc": "HS_NOPE"}]})",
                  "faults[0].rc: ", "nor a known name"},
        BadConfig{"FaultNthZero", R"({"faults": [{"kind": "stale", "nth": 0}]})",
                  "faults[0].nth: ", "must be a request number from 1"},
        BadConfig{"FaultBadRange", R"({"faults": [{"kind": "stale", "nth": "5-2"}]})",
                  "faults[0].nth: ", "must be a request number from 1"},
        BadConfig{
            "FaultUnknownHeaderField", R"({"faults": [{"kind": "wrong", "field": "length"}]})",
            "faults[0].field: ", "must be one of mark, major, minor, vport, cage, correlator"},
        BadConfig{"FaultNegativeDelay", R"({"faults": [{"kind": "stall", "ms": -1}]})",
                  "faults[0].ms: ", "must be an unsigned number"},
        BadConfig{"DeepNesting", "{\"queries\": " + std::string(100000, '['), "queries",
                  "nested deeper than 32 levels"},
        BadConfig{"FaultsTwice", R"({"faults": [], "faults": []})", "faults: ", "given twice"},
        BadConfig{"NumberOutOfRange", R"({"faults": [{"kind": "stall", "ms": 1e999}]})",
                  "faults[0].ms: ", "a number out of range"},
        BadConfig{"VportTwice",
                  R"({"vports": {"0x1": {"generation": "older"}, "0x1": {"generation": "older"}}})",
                  "vports.0x1: ", "given twice"},
        BadConfig{"KeyTwiceInArray",
                  R"({"faults": [{"kind": "stale"}, {"kind": "stale", "kind": "stale"}]})",
                  "faults[1].kind: ", "given twice"},
        BadConfig{"FileIsADirectory", R"({"queries": {"VERSION": {"file": "."}}})",
                  "queries.VERSION.file: ", "Is a directory"},
        BadConfig{"LeadingZero", olderWithAnswer(R"({"command": "01", "status": "010"})"),
                  "vports.0x1.answers[0].status: ", "'010' has a leading zero"},
        BadConfig{
            "DeepValueInError",
            R"({"queries": {"VERSION": )" + std::string(20, '[') + std::string(20, ']') + "}}",
            "queries.VERSION: ", "must be a hex string"}),
    [](const ::testing::TestParamInfo<BadConfig>& info) { return info.param.name; });

// Here the configuration itself can't be opened, unlike the MissingFile row, where a readable
// configuration names an absent payload file. The message must carry the path and the system's own
// reason.
TEST(SimStartup, RefusesAMissingConfigFile) {
    const auto run = runSim({"--config", "/nonexistent/sim.json"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("hws-sim: /nonexistent/sim.json: cannot read: No such file"),
              std::string::npos)
        << run.err;
}

TEST(SimStartup, RefusesBadOptions) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--fault", "explode"}, "--fault \"explode\": kind: unknown kind"},
        {{"--fault", "delay_header"}, "--fault \"delay_header\": ms: missing"},
        {{"--fault", "delay_header,ms"}, "--fault \"delay_header,ms\": ms: expected KEY=VALUE"},
        {{"--fault", "close_after,bytes=1,bytes=2"}, "bytes: given twice"},
        {{"--fault", "wrong,field=minor,value=300"}, "value: '300' is out of range (0 to 255)"},
        {{"--fault", "delay_header,ms=soon"}, "ms: 'soon' is not a number"},
        {{"--listen", "9000"}, "hws-sim: --listen 9000: give HOST:PORT, e.g. 127.0.0.1:9000"},
        {{"--listen", ":9000"}, "hws-sim: --listen :9000: give HOST:PORT, e.g. 127.0.0.1:9000"},
        {{"--listen", "[]:9000"}, "hws-sim: --listen []:9000: give HOST:PORT, e.g. 127.0.0.1:9000"},
        {{"--listen", "[::1"}, "hws-sim: --listen [::1: give HOST:PORT, e.g. [::1:8877"},
        {{"--listen", "localhost"},
         "hws-sim: --listen localhost: give HOST:PORT, e.g. localhost:8877"},
        {{"--listen", "::1:8877"}, "--listen ::1:8877: an IPv6 address goes in brackets"},
        {{"--upstream", "[::1]"}, "hws-sim: --upstream [::1]: give HOST:PORT, e.g. [::1]:8877"},
        {{"--upstream", "nosuch.invalid:8877"},
         "hws-sim: --upstream nosuch.invalid:8877: cannot resolve 'nosuch.invalid': "},
        {{"--listen", "127.0.0.1:65536"}, "port: '65536' is out of range (0 to 65535)"},
        {{"--record", "/nonexistent/record.jsonl"}, "--record /nonexistent/record.jsonl: cannot"},
        {{"--exit-after", "0"}, "hws-sim: --exit-after: '0' must be 1 or more"},
        {{"--exit-after", "99999999999999999999999"},
         "--exit-after: '99999999999999999999999' is out of range"},
        {{"--exit-after", "18446744073709551616"}, "is out of range (1 to 18446744073709551615)"},
        {{"--max-connections", "0"}, "hws-sim: --max-connections: '0' must be 1 or more"},
        {{"--idle-timeout", "nan"}, "hws-sim: --idle-timeout: 'nan' is not a number of seconds"},
        {{"--listen", "127.0.0.1:08877"}, "port: '08877' has a leading zero"},
        {{"--colour"}, "hws-sim: '--colour' is not expected here; see hws-sim --help"},
        {{"serve", "now"}, "hws-sim: 'serve now' is not expected here; see hws-sim --help"},
        {{"--record"}, "hws-sim: --record: the value FILE is missing; see hws-sim --help"},
        // A flag is given or not; a value after it is refused.
        {{"--quiet=loud"}, "hws-sim: --quiet: takes no value; see hws-sim --help"},
        {{"--quiet=3"}, "hws-sim: --quiet: takes no value; see hws-sim --help"},
        {{"--check=yes"}, "hws-sim: --check: takes no value; see hws-sim --help"},
        {{"--config", "a", "--config", "b"}, "hws-sim: --config: given 2 times, at most once; see"},
        {{"--fault", "wrong,field=correlator,value=0xzz"}, "value: '0xzz' is not hex"},
        {{"--fault", "wrong,field=mark,value=abab"}, "value: the mark has 4 bytes"},
        {{"--fault", "failure,rc=-2147483649"}, "rc: '-2147483649' is out of range"},
        {{"--threads", "0"}, "hws-sim: --threads: '0' must be 1 or more"},
        {{"--threads", "257"}, "hws-sim: --threads: '257' is out of range (1 to 256)"},
        // A negative number is a number below the least allowed, not "not a number".
        {{"--threads", "-1", "--check"}, "hws-sim: --threads: '-1' must be 1 or more"},
        {{"--threads", "-x", "--check"}, "hws-sim: --threads: '-x' is not a number"},
        {{"--fault", "delay_header,ms=-5", "--check"}, "ms: '-5' must be 0 or more"},
        {{"--idle-timeout", "-1"}, "hws-sim: --idle-timeout: '-1' must be 0.001 seconds or more"},
        {{"--concurrent", "--upstream", "127.0.0.1:9"},
         "hws-sim: --concurrent does not go with --upstream: the upstream is sent one request"},
    };
    for (const auto& c : cases) {
        const auto run = runSim(c.args);
        EXPECT_EQ(run.status, 2) << c.args[0];
        EXPECT_EQ(run.out, "") << c.args[0];
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

// Asked for, the help and the version are shown, and the run ends well, whatever else the
// command line holds; the version wins over the help.
TEST(SimStartup, HelpAndVersionWinOverBadValues) {
    // The bad value stands before the help or version flag in some rows and after it in others, so
    // a parser that stops at the first problem fails here. Each row needs at least two arguments,
    // because the failure messages below read args[1].
    const struct {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{"--help", "--exit-after", "0"}, "Usage: "},
        {{"--threads", "0", "--help"}, "Usage: "},
        {{"--help", "--listen", "9000", "--bogus"}, "Usage: "},
        {{"--version", "--seed", "x"}, "hws-sim "},
        {{"--upstream", "[::1]", "--version"}, "hws-sim "},
        {{"--help", "--version"}, "hws-sim "},
    };
    for (const auto& c : cases) {
        const auto run = runSim(c.args);
        EXPECT_EQ(run.status, 0) << c.args[0] << " " << c.args[1] << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.args[0] << " " << c.args[1];
        EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
        // Finding "hws-sim " alone would not tell the version from a usage text that mentions the
        // program. The count of one line does, which is what settles the row that asks for both.
        if (c.shown == "hws-sim ") {
            EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
        }
    }
}

// The command line is valid and only the bind fails, hence status 1 and not 2. The message is
// compared whole, so nothing else may reach the error output.
TEST(SimStartup, PortInUseIsAnErrorNamingThePort) {
    // Binds a port the system picks and holds it until the test ends; it must outlive the run
    // below, or the port would be free again.
    const hwskit::Listener taken(0);
    const std::string where = "127.0.0.1:" + std::to_string(taken.port());

    const auto run = runSim({"--listen", where});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "hws-sim: cannot listen on " + where + ": Address already in use\n");
}

// Each answer is read before the next request goes out, so the log lines have a fixed order. The
// log is compared word for word: a change of its format has to be made here too.
TEST(SimStartup, LogsOneLinePerExchange) {
    TempDir dir;
    const std::string log = dir.path("sim.log");
    // The fault hits the second request alone, so one line shows "none" and the other a fault; 1
    // ms keeps the test quick.
    SimProcess sim({"--listen", "127.0.0.1:0", "--fault", "delay_header,ms=1,nth=2"}, log);
    WireClient client(sim.port());
    client.send(request(HS_QUERY, QUERY_VERSION_REQUEST, 0, {}, 0, 7));
    client.readAnswer();
    client.send(request(HS_BPA_PASS_THROUGH, BPA_DATA_REQUEST, 0x0101, {0x02}, 3, 8));
    client.readAnswer();
    // The log is read only once the process has ended, when nothing more can be added to it. The
    // client is still connected at this point, which the last line counts.
    EXPECT_EQ(sim.stop(), 0);

    std::istringstream lines(dir.read("sim.log"));
    std::string line;
    std::getline(lines, line);
    // A request without payload is its 30-byte header, so in=30, and out=43 is the header with 13
    // bytes of version text. The 7 passed as correlator number shows after the "HwSComm:" prefix.
    EXPECT_EQ(line, "hws-sim: " + client.localAddress() +
                        " #1 major=0x10 minor=0x1d vport=0x0 corr=HwSComm:7: in=30 out=43 "
                        "fault=none");
    std::getline(lines, line);
    // The one payload byte makes in=31. The fault is logged with its own value, ms=1, but without
    // nth=2, which only chose the request.
    EXPECT_EQ(line, "hws-sim: " + client.localAddress() +
                        " #2 major=0x80 minor=0x54 vport=0x101 corr=HwSComm:8: in=31 out=32 "
                        "fault=delay_header,ms=1");
    std::getline(lines, line);
    EXPECT_EQ(line, "hws-sim: stopping (SIGTERM), closing 1 connection(s)");
}

// Covers an ordinary exchange, a malformed header, closed connections and the stop, each a chance
// for a stray line. The inner block destroys the client first, so its connection is closed before
// the simulator is told to stop.
TEST(SimStartup, QuietLogsNothing) {
    TempDir dir;
    SimProcess sim({"--listen", "127.0.0.1:0", "--quiet"}, dir.path("sim.log"));
    {
        WireClient client(sim.port());
        client.send(request(HS_QUERY, QUERY_VERSION_REQUEST));
        client.readAnswer();
        // As long as a full header but all zero, so it lacks the AB AB AB AB mark.
        Bytes bad(30, 0);
        client.send(bad);
    }
    EXPECT_EQ(sim.stop(), 0);
    // Even the "stopping" line that LogsOneLinePerExchange expects must be absent.
    EXPECT_EQ(dir.read("sim.log"), "");
}

// Two connections, used one after the other, fix the order of the entries: 0 and 1 come from the
// first, 2 to 5 from the second. The faults are picked so that each strikes once: the first
// connection never reaches a third request, and the second sends no valid version request.
TEST(SimStartup, RecordsEveryRequestAndAnswerAsOnTheWire) {
    TempDir dir;
    const std::string record = dir.path("record.jsonl");
    SimProcess sim({"--listen", "127.0.0.1:0", "--quiet", "--record", record, "--fault",
                    "close_after,bytes=12,minor=QUERY_VERSION_REQUEST", "--fault",
                    "no_answer,nth=3"});
    WireClient client(sim.port());
    const Bytes first = request(HS_QUERY, QUERY_VK_BPAS_REQUEST, 0, {1, 0, 0, 0});
    client.send(first);
    const Bytes first_answer = client.readAnswer();
    const Bytes second = request(HS_QUERY, QUERY_VERSION_REQUEST, 0, {}, 0, 1);
    client.send(second);
    const Bytes second_answer = client.readAnswer();
    // Cut off by close_after inside the 30-byte header, so this can't be checked as a normal
    // answer; the bytes are kept to compare with the record.
    EXPECT_EQ(second_answer.size(), 12u);

    // Opened only after the first connection's exchanges are over, so it is number 2 in the
    // record.
    WireClient other(sim.port());
    const Bytes third = request(HS_QUERY, QUERY_GLOBAL_BPAS_REQUEST);
    other.send(third);
    other.send(third);
    other.send(third);  // the third request of this connection gets no answer
    // Two reads for three requests: a third would wait for an answer that no_answer holds back.
    other.readAnswer();
    other.readAnswer();
    Bytes bad = request(HS_QUERY, QUERY_VERSION_REQUEST);
    // Breaks the first byte of the mark and leaves the rest a proper version request, so the mark
    // is the only ground for refusing it.
    bad[0] = 0;
    other.send(bad);
    // Also a point of synchronisation: once the close is seen, the simulator has dealt with the
    // bad request, and stopping it can't come too early for that.
    EXPECT_TRUE(other.closedByPeer());
    EXPECT_EQ(sim.stop(), 0);

    std::vector<nlohmann::json> entries;
    std::istringstream lines(dir.read("record.jsonl"));
    std::string version;
    std::getline(lines, version);
    EXPECT_EQ(version, R"({"format":"hws-sim record","version":2})");
    for (std::string line; std::getline(lines, line);)
        entries.push_back(nlohmann::json::parse(line));
    // Two requests on the first connection, three on the second and the bad header make six; the
    // format line was taken off before. ASSERT, because the checks below index up to entries[5].
    ASSERT_EQ(entries.size(), 6u);
    const auto hex = [](const Bytes& bytes) { return toHex(bytes.data(), bytes.size()); };
    EXPECT_EQ(entries[0]["connection"], 1);
    EXPECT_EQ(entries[0]["peer"], client.localAddress());
    EXPECT_EQ(entries[0]["request_no"], 1);
    EXPECT_EQ(entries[0]["request"], hex(first));
    EXPECT_EQ(entries[0]["answer"], hex(first_answer));
    EXPECT_EQ(entries[0]["faults"], nlohmann::json::array());
    // Times in seconds since the epoch: the answer's after the request's.
    EXPECT_GT(entries[0]["request_at"].get<double>(), 1.5e9);
    EXPECT_GE(entries[0]["answer_at"].get<double>(), entries[0]["request_at"].get<double>());
    EXPECT_EQ(entries[1]["request"], hex(second));
    // The record holds the 12 bytes that were really sent, not the full answer they were cut from.
    EXPECT_EQ(entries[1]["answer"], hex(second_answer));
    // As in the log, a fault is written with its value but without the selector, here minor=, that
    // chose the request.
    EXPECT_EQ(entries[1]["faults"], nlohmann::json::array({"close_after,bytes=12"}));
    EXPECT_EQ(entries[2]["faults"], nlohmann::json::array());
    // Entries 2 and 3 are this connection's answered requests, so its third is entry 4. request_no
    // starts again at 1 on each connection, and so does the count behind nth=3.
    EXPECT_EQ(entries[4]["connection"], 2);
    EXPECT_EQ(entries[4]["request_no"], 3);
    // A request left without an answer still gets its entry, with null in the answer's place.
    EXPECT_TRUE(entries[4]["answer"].is_null());
    EXPECT_EQ(entries[4]["faults"], nlohmann::json::array({"no_answer"}));
    // A header that is refused is recorded too, with its bytes and an event that gives the reason.
    EXPECT_EQ(entries[5]["event"], "bad mark");
    EXPECT_EQ(entries[5]["request"], hex(bad));
}

// The count runs over all connections: one request on the first, one on the second, then the third
// on the first again. No signal is sent, so the status comes from the simulator ending on its own.
TEST(SimStartup, ExitsByItselfAfterTheRequestedNumberOfRequests) {
    SimProcess sim({"--listen", "127.0.0.1:0", "--quiet", "--exit-after", "3"});
    WireClient first(sim.port());
    WireClient second(sim.port());
    const Bytes version = request(HS_QUERY, QUERY_VERSION_REQUEST);
    first.send(version);
    EXPECT_FALSE(first.readAnswer().empty());
    second.send(version);
    EXPECT_FALSE(second.readAnswer().empty());
    // With a timeout of 0 this only looks, and -1 means the process still runs. It comes after
    // both answers are read, so two requests are surely counted by now.
    EXPECT_EQ(sim.wait(0), -1) << "ended early";
    first.send(version);
    // The request that reaches the limit must still get its whole answer before the process ends.
    EXPECT_TRUE(answers(first.readAnswer(), version, QUERY_VERSION_RESPONSE));
    EXPECT_EQ(sim.wait(), 0);
    // The connection that did not send the last request is closed as well.
    EXPECT_TRUE(second.closedByPeer());
}

// Each signal gets a fresh process with two open connections in different states, one between
// requests and one inside a header; neither may hold up the end or change the status.
TEST(SimStartup, EndsWithStatusZeroOnSigintAndSigterm) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SimProcess sim({"--listen", "127.0.0.1:0", "--quiet"});
        WireClient idle(sim.port());
        WireClient mid_request(sim.port());
        const Bytes version = request(HS_QUERY, QUERY_VERSION_REQUEST);
        // 10 of the header's 30 bytes, so the simulator is left waiting for the rest.
        mid_request.send(Bytes(version.begin(), version.begin() + 10));
        idle.send(version);
        // The answer proves that the simulator is up and serving before the signal goes out.
        ASSERT_FALSE(idle.readAnswer().empty());
        EXPECT_EQ(sim.stop(signal), 0) << "signal " << signal;
        EXPECT_TRUE(idle.closedByPeer());
        EXPECT_TRUE(mid_request.closedByPeer());
    }
}

}  // namespace
}  // namespace simtest
