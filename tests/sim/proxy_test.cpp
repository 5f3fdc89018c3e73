// The fault proxy in front of a second simulator: answers byte for byte, each fault kind
// through it, an upstream that is not there, --diff, and a replay that forwards what it has
// not recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "sim_expect.h"
#include "sim_process.h"
#include "wire_client.h"

namespace simtest {
namespace {

using hwstest::SimProcess;
using hwstest::TempDir;

using Args = std::vector<std::string>;

// Puts --listen with port 0 first, so the system picks an unused port and several simulators can
// run side by side. The port chosen is known only once the process is up, so tests take it from
// port() or address().
Args freePort(Args args) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    return args;
}

// The requests of the tests: queries, a failure, both pass-through forms.
std::vector<Bytes> someRequests() {
    const Bytes command{0x01};
    // Tests pick these by position, so the order matters: 0 is the version query, 1 the power
    // assembly list, 2 a minor that is unknown, 3 and 4 the pass-through forms. The last argument
    // is the correlator, different in each request.
    return {request(HS_QUERY, QUERY_VERSION_REQUEST, 0, {}, 0, 1),
            request(HS_QUERY, QUERY_GLOBAL_BPAS_REQUEST, 0, {}, 0, 2),
            request(HS_QUERY, 0x70, 0, {}, 0, 3),
            request(HS_BPA_PASS_THROUGH, BPA_DATA_REQUEST, 0x0101, command, 1, 4),
            request(HS_FSP_MAJOR, VK_BPA_PASSTHROUGH_REQUEST, 0x0201,
                    concat(innerHeader(command.size()), command), 0, 5)};
}

// The answers to `requests` on one connection to `port`; an answer that does not come
// within `timeout_ms` is empty.
std::vector<Bytes> answersFrom(unsigned short port, const std::vector<Bytes>& requests,
                               int timeout_ms = 30000) {
    // One request is outstanding at a time: the next is sent only after the previous answer came
    // or timed out. A missing answer keeps its place as an empty entry, so answers[i] still
    // belongs to requests[i].
    WireClient client(port);
    std::vector<Bytes> answers;
    for (const Bytes& each : requests) {
        client.send(each);
        answers.push_back(client.readAnswer(timeout_ms));
    }
    return answers;
}

TEST(SimProxy, PassesAnswersThroughByteForByte) {
    SimProcess upstream(freePort({"--quiet"}));
    SimProcess proxy(freePort({"--quiet", "--upstream", upstream.address()}));
    const auto requests = someRequests();
    // Both rounds send identical bytes, correlators included, so whole answers can be compared
    // without masking a field.
    const auto direct = answersFrom(upstream.port(), requests);
    EXPECT_EQ(answersFrom(proxy.port(), requests), direct);
    // The failure minor is the request minor plus two: 0x70 gives 0x72. This pins down one real
    // value, where the comparison above shows only that both sides agree.
    EXPECT_EQ(direct[2][5], 0x72);  // the failure answer to an unknown minor
}

// Names where a user types them: localhost listens on 127.0.0.1, where the library connects,
// and an upstream may be named too.
TEST(SimProxy, ListenAndUpstreamTakeHostNames) {
    SimProcess upstream({"--listen", "localhost:0", "--quiet"});
    // The name given was localhost, but the address reported is numeric, with the port that
    // replaced 0.
    EXPECT_EQ(upstream.address(), "127.0.0.1:" + std::to_string(upstream.port()));
    SimProcess proxy({"--listen", "localhost:0", "--quiet", "--upstream",
                      "localhost:" + std::to_string(upstream.port())});
    const auto requests = someRequests();
    EXPECT_EQ(answersFrom(proxy.port(), requests), answersFrom(upstream.port(), requests));
}

// The parameter is a fault rule without its minor condition, which the test appends.
class SimProxyFault : public ::testing::TestWithParam<std::string> {};

// A fault through the proxy does to the real answer what the simulator does to its own.
TEST_P(SimProxyFault, DoesWhatTheSimulatorDoes) {
    TempDir dir;
    // Limits the fault to the second request, so the version query before it shows that other
    // answers pass unchanged.
    const std::string rule = GetParam() + ",minor=QUERY_GLOBAL_BPAS_REQUEST";
    SimProcess upstream(freePort({"--quiet"}));
    // The reference: the same rule applied by a simulator to its own answers, with no proxy
    // involved. The upstream has no fault, so what the proxy's client sees altered was altered by
    // the proxy.
    SimProcess alone(freePort({"--quiet", "--fault", rule}));
    // Runs without --quiet, because the log is searched for the fault's name below.
    SimProcess proxy(freePort({"--fault", rule, "--upstream", upstream.address()}),
                     dir.path("proxy.log"));
    const auto all = someRequests();
    const std::vector<Bytes> requests(all.begin(), all.begin() + 2);
    // A short timeout, since a kind such as no_answer leaves the read waiting until it expires,
    // once here and once through the proxy.
    const auto expected = answersFrom(alone.port(), requests, 1000);
    EXPECT_EQ(answersFrom(proxy.port(), requests, 1000), expected);
    // Those that send the same bytes, in pieces, slowly or twice, aside.
    const std::string kind = GetParam().substr(0, GetParam().find(','));
    // Equality above would also hold if neither process applied the fault. For kinds that change
    // what arrives, the second answer must therefore differ from the upstream's plain one.
    if (kind != "split" && kind != "throttle" && kind != "duplicate") {
        EXPECT_NE(expected[1], answersFrom(upstream.port(), requests)[1]);
    }
    proxy.stop();
    EXPECT_NE(dir.read("proxy.log").find(" fault=" + GetParam().substr(0, GetParam().find(','))),
              std::string::npos)
        << dir.read("proxy.log");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SimProxyFault,
                         ::testing::Values("close_after,bytes=12", "no_answer", "wrong,field=vport",
                                           "hs_error,payload=0102", "failure,rc=HS_BAD_VPORT",
                                           "stale", "split,piece=7,gap_ms=5",
                                           "corrupt,offset=30,mask=ff00", "duplicate", "swap",
                                           "reset,bytes=10", "throttle,bps=4000"),
                         [](const auto& info) {
                             // Test names may not hold commas or equals signs, so only the kind is
                             // kept: "close_after,bytes=12" becomes close_after. A rule without a
                             // comma is kept whole, as find gives npos. Names must be unique, so a
                             // second rule of the same kind would need another naming scheme.
                             return info.param.substr(0, info.param.find(','));
                         });

// Faults that change when the bytes go, not which: through the proxy as late as directly.
TEST(SimProxy, DelaysApplyToTheRealAnswer) {
    SimProcess upstream(freePort({"--quiet"}));
    for (const std::string rule : {"delay_header,ms=300", "delay_payload,ms=300", "stall,ms=300"}) {
        SimProcess proxy(freePort({"--quiet", "--fault", rule, "--upstream", upstream.address()}));
        const auto requests = someRequests();
        // Started once the proxy is up, so process start does not count towards the delay.
        const auto start = std::chrono::steady_clock::now();
        const auto answers = answersFrom(proxy.port(), {requests[0]});
        // Allows 10 ms less than the 300 ms of the rule, for clock and timer rounding. There is no
        // upper bound, which a loaded machine could exceed.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290)) << rule;
        EXPECT_EQ(answers, answersFrom(upstream.port(), {requests[0]})) << rule;
    }
}

TEST(SimProxy, AnUpstreamThatIsNotThereClosesTheConnection) {
    TempDir dir;
    // Port 1 on loopback normally has no listener, so connecting is refused at once rather than
    // timing out.
    SimProcess proxy(freePort({"--upstream", "127.0.0.1:1"}), dir.path("proxy.log"));
    WireClient client(proxy.port());
    client.send(someRequests()[0]);
    EXPECT_TRUE(client.closedByPeer());
    proxy.stop();
    EXPECT_NE(dir.read("proxy.log")
                  .find("upstream 127.0.0.1:1 not reached: Connection refused: "
                        "connection closed"),
              std::string::npos)
        << dir.read("proxy.log");
}

// Clients that give up on a silent upstream take their upstream connections with them.
TEST(SimProxy, AClientThatLeavesClosesItsUpstreamConnection) {
    TempDir dir;
    const std::string control = dir.path("upstream.ctl");
    // With no_answer the upstream holds each request unanswered, so its connections stay open
    // until the proxy closes them. The control path lets the test read its counters meanwhile.
    SimProcess upstream(freePort({"--quiet", "--fault", "no_answer", "--control", control}));
    SimProcess proxy(freePort({"--upstream", upstream.address()}), dir.path("proxy.log"));
    const auto openUpstream = [&] {
        const auto run = hwstest::runSim({"ctl", control, "counters"});
        return nlohmann::json::parse(run.out)["open"].get<int>();
    };
    {
        // The clients live in this block alone: leaving it destroys them and closes their
        // connections, which is the event under test.
        std::vector<std::unique_ptr<WireClient>> clients;
        for (int i = 0; i < 20; ++i) {
            clients.push_back(std::make_unique<WireClient>(proxy.port()));
            clients.back()->send(someRequests()[0]);
        }
        // The proxy connects upstream on its own time, so the count is polled: at most 500 pauses
        // of 10 ms, about 5 s plus the time of the ctl runs.
        for (int tries = 0; tries < 500 && openUpstream() < 20; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Without 20 connections seen open, a count of 0 later would prove nothing, so the test
        // ends here if they are missing.
        ASSERT_EQ(openUpstream(), 20);
    }
    int open = 20;
    for (int tries = 0; tries < 500 && (open = openUpstream()) > 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(open, 0);
    proxy.stop();
    EXPECT_NE(
        dir.read("proxy.log")
            .find(" left while its request was with the upstream: upstream connection closed"),
        std::string::npos)
        << dir.read("proxy.log");
}

// A recording of the default inventory, and a simulator whose version and list differ.
class SimProxyRecorded : public ::testing::Test {
  protected:
    void SetUp() override {
        // Stopped before any test reads the record, so that the file is finished. The answers are
        // not needed here, only their recording.
        SimProcess recorded(freePort({"--quiet", "--record", dir.path("recorded.jsonl")}));
        answersFrom(recorded.port(), requests);
        recorded.stop();
        other = std::make_unique<SimProcess>(
            freePort({"--config", dir.write("other.json", R"({"queries": {"VERSION": {"text": "v9"},
                                                          "GLOBAL_BPAS": {"text": "none"}}})")}),
            dir.path("other.log"));
    }

    // Returns what follows `part` in each line holding it, in log order, so tests compare the text
    // without the prefix before it.
    std::vector<std::string> logLinesWith(const std::string& log, const std::string& part) {
        std::vector<std::string> lines;
        std::istringstream in(dir.read(log));
        for (std::string line; std::getline(in, line);) {
            if (line.find(part) != std::string::npos)
                lines.push_back(line.substr(line.find(part) + part.size()));
        }
        return lines;
    }

    // Declared before `other`, so it is destroyed after it: the simulator is gone before the
    // directory that holds its config and log.
    TempDir dir;
    const std::vector<Bytes> requests = someRequests();
    std::unique_ptr<SimProcess> other;
};

TEST_F(SimProxyRecorded, DiffReportsExactlyTheFieldsThatDiffer) {
    SimProcess proxy(
        freePort({"--upstream", other->address(), "--diff", dir.path("recorded.jsonl")}),
        dir.path("proxy.log"));
    // The queries: the other simulator has no power assemblies.
    const std::vector<Bytes> queries(requests.begin(), requests.begin() + 3);
    // The client gets the upstream's present answers, not the recorded ones; the comparison shows
    // only in the log.
    EXPECT_EQ(answersFrom(proxy.port(), queries), answersFrom(other->port(), queries));
    proxy.stop();
    const size_t version = queryAnswer(QUERY_VERSION_REQUEST).size();
    const size_t bpas = queryAnswer(QUERY_GLOBAL_BPAS_REQUEST).size();
    // The log gives the length field in hex and the payload size in decimal: 26 bytes would read
    // 0x1a in one line and 26 in the other.
    const auto hexSize = [](size_t size) {
        std::ostringstream text;
        text << "0x" << std::hex << size;
        return text.str();
    };
    // The texts "v9" and "none" make payloads of 2 and 4 bytes. Each of the two queries differs in
    // length and payload, hence 4 fields; the unknown minor fails alike on both sides and adds no
    // line.
    EXPECT_EQ(logLinesWith("proxy.log", " differs from "),
              (std::vector<std::string>{
                  "connection 1 #1: length: recorded " + hexSize(version) + ", now 0x2",
                  "connection 1 #1: payload: recorded " + std::to_string(version) +
                      " bytes, now 2, first different byte 0",
                  "connection 1 #2: length: recorded " + hexSize(bpas) + ", now 0x4",
                  "connection 1 #2: payload: recorded " + std::to_string(bpas) +
                      " bytes, now 4, first different byte 0"}));
    EXPECT_EQ(logLinesWith("proxy.log", "hws-sim: diff: "),
              std::vector<std::string>{
                  "3 answers compared, 2 different (4 fields), 0 requests not recorded"});
}

// The findings of --diff are its log: a log that cannot be written fails the run, as a record
// that cannot be written does.
TEST_F(SimProxyRecorded, DiffWhoseLogCannotBeWrittenExitsWithStatus3) {
    // /dev/full opens normally but fails each write with "no space left", so the failure appears
    // only when the log is written.
    SimProcess proxy(
        freePort({"--upstream", other->address(), "--diff", dir.path("recorded.jsonl")}),
        "/dev/full");
    answersFrom(proxy.port(), {requests[0]});
    EXPECT_EQ(proxy.stop(), 3);
}

TEST_F(SimProxyRecorded, ReplayForwardsWhatItHasNotRecordedUnlessStrict) {
    // Only the cage sets this apart from the recorded version query; a correlator of its own would
    // not prevent a match.
    const Bytes unrecorded = request(HS_QUERY, QUERY_VERSION_REQUEST, 0, {}, 1, 9);  // cage 1
    SimProcess replay(freePort({"--replay", dir.path("recorded.jsonl"), "--upstream",
                                other->address(), "--record", dir.path("again.jsonl")}),
                      dir.path("replay.log"));
    const auto recorded = answersFrom(replay.port(), {requests[0], unrecorded});
    // The temporary simulator lives until the end of this statement, long enough to answer. The
    // match with a default simulator shows that the answer came from the record, as the upstream
    // would say "v9".
    EXPECT_EQ(recorded[0], answersFrom(SimProcess(freePort({"--quiet"})).port(), {requests[0]})[0]);
    EXPECT_EQ(recorded[1], answersFrom(other->port(), {unrecorded})[0]);
    replay.stop();
    EXPECT_EQ(logLinesWith("replay.log", "matches no recorded request ").size(), 1u);
    // An answer fetched from the upstream also goes into the new record, as hex.
    EXPECT_NE(dir.read("again.jsonl").find(toHex(recorded[1].data(), recorded[1].size())),
              std::string::npos);

    // Nothing listens at this upstream, so a forwarded request would get no answer. The failure
    // answer checked below must come from the replay itself.
    SimProcess strict(freePort({"--quiet", "--replay", dir.path("recorded.jsonl"), "--strict",
                                "--upstream", "127.0.0.1:1"}));
    EXPECT_TRUE(
        answers(answersFrom(strict.port(), {unrecorded})[0], unrecorded, QUERY_VERSION_FAILURE));
}

TEST(SimReplayTiming, KeepsTheRecordedDelay) {
    TempDir dir;
    const auto requests = someRequests();
    SimProcess slow(freePort(
        {"--quiet", "--fault", "delay_header,ms=400", "--record", dir.path("slow.jsonl")}));
    answersFrom(slow.port(), {requests[0]});
    slow.stop();
    // Has no fault rule, so the delay can come only from the record, through --timing.
    SimProcess replay(freePort({"--quiet", "--replay", dir.path("slow.jsonl"), "--timing"}));
    const auto start = std::chrono::steady_clock::now();
    answersFrom(replay.port(), {requests[0]});
    // The recorded delay was 400 ms; 10 ms are allowed for rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(390));
}

}  // namespace
}  // namespace simtest
