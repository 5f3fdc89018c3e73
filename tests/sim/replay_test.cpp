// Replay of recorded traffic on the wire: record files and captures (edited to hold a
// retransmission and a gap), the order of identical requests, near misses, files refused.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "hwskit/hex.h"
#include "sim_process.h"
#include "tcpdump.h"
#include "wire_client.h"

namespace simtest {
namespace {

using hwskit::toHex;
using hwstest::runSim;
using hwstest::SimProcess;
using hwstest::TempDir;

std::string hex(const Bytes& bytes) {
    return toHex(bytes.data(), bytes.size());
}

Bytes le32(uint32_t value) {
    return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

std::string lastLineOf(const std::string& text) {
    std::istringstream lines(text);
    std::string last;
    for (std::string line; std::getline(lines, line);) last = line;
    return last;
}

const std::string kVersionLine = R"({"format":"hws-sim record","version":2})";

std::string recordLine(int number, const Bytes& request, const Bytes& answer) {
    return R"({"connection":1,"request_no":)" + std::to_string(number) + R"(,"request":")" +
           hex(request) + R"(","answer":")" + hex(answer) + "\"}\n";
}

TEST(SimReplay, IdenticalRequestsGetTheRecordedAnswersInOrderWithTheirOwnCorrelator) {
    TempDir dir;
    const Bytes version = request(HS_QUERY, QUERY_VERSION_REQUEST, 0, {}, 0, 7);
    const std::string path = dir.write(
        "traffic.jsonl",
        kVersionLine + "\n" +
            recordLine(1, version,
                       request(HS_QUERY, QUERY_VERSION_RESPONSE, 0, textBytes("one"), 0, 7)) +
            recordLine(2, version,
                       request(HS_QUERY, QUERY_VERSION_RESPONSE, 0, textBytes("two"), 0, 8)));
    SimProcess sim({"--listen", "127.0.0.1:0", "--replay", path}, dir.path("sim.log"));
    WireClient client(sim.port());
    for (const char* expected : {"one", "two", "two"}) {
        client.send(request(HS_QUERY, QUERY_VERSION_REQUEST, 0, {}, 0, 3));
        EXPECT_EQ(client.readAnswer(),
                  request(HS_QUERY, QUERY_VERSION_RESPONSE, 0, textBytes(expected), 0, 3));
    }
    // Another virtual port matches nothing: the failure answer, and the log names the closest.
    client.send(request(HS_QUERY, QUERY_VERSION_REQUEST, 5, {}, 0, 4));
    EXPECT_EQ(client.readAnswer(),
              request(HS_QUERY, QUERY_VERSION_FAILURE, 5, le32(HS_INVALID_MINOR_OPCODE), 0, 4));
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_NE(dir.read("sim.log").find(
                  " #4 matches no recorded request (closest recorded request connection 1 #1: "
                  "vport: recorded 0x0, now 0x5)"),
              std::string::npos)
        << dir.read("sim.log");
}

// A request that matches no recorded one is a miss: counted (counters and the summary at
// exit), logged as one, and with --strict it fails the run, its exit message naming the first.
TEST(SimReplay, MissesAreCountedLoggedAndNamedByStrict) {
    TempDir dir;
    const Bytes version = request(HS_QUERY, QUERY_VERSION_REQUEST);
    const std::string path = dir.write(
        "traffic.jsonl",
        kVersionLine + "\n" +
            recordLine(1, version, request(HS_QUERY, QUERY_VERSION_RESPONSE, 0, textBytes("v"))));
    const std::string control = dir.path("control");
    for (const bool strict : {true, false}) {
        std::vector<std::string> args{"--listen", "127.0.0.1:0", "--replay",
                                      path,       "--control",   control};
        if (strict)
            args.push_back("--strict");
        else
            args.push_back("--quiet");
        SimProcess sim(args, dir.path("sim.log"));
        WireClient client(sim.port());
        for (const Bytes& each : {version, request(HS_QUERY, QUERY_VERSION_REQUEST, 5),
                                  request(HS_QUERY, QUERY_VERSION_REQUEST, 0, {}, 1)}) {
            client.send(each);
            client.readAnswer();
        }
        const auto counters = nlohmann::json::parse(runSim({"ctl", control, "counters"}).out);
        EXPECT_EQ(counters["misses"], 2);
        EXPECT_EQ(counters["per_connection"][0]["misses"], 2);
        if (!strict) {
            EXPECT_EQ(sim.stop(), 0);
            EXPECT_EQ(dir.read("sim.log"), "");
            continue;
        }
        EXPECT_EQ(sim.stop(), 5);
        const std::string log = dir.read("sim.log");
        const std::string peer = client.localAddress();
        EXPECT_NE(log.find("hws-sim: " + peer +
                           " #2 major=0x10 minor=0x1d vport=0x5 corr=HwSComm:0: "
                           "in=30 out=34 fault=none replay=miss\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(
            log.find("hws-sim: served 1 connection(s) (0 refused), 3 request(s), 3 answer(s), "
                     "0 fault(s) applied, 2 request(s) matching no recorded one\n"),
            std::string::npos)
            << log;
        EXPECT_EQ(lastLineOf(log),
                  "hws-sim: --strict: 2 request(s) matched no recorded one; the "
                  "first: " +
                      peer +
                      " #2 matches no recorded request (closest recorded request "
                      "connection 1 #1: vport: recorded 0x0, now 0x5)");
    }
}

// A record cut in its last line, as a recorder stopped mid-write leaves it: the whole lines
// are served, and the cut one is named.
TEST(SimReplay, RecordWithACutLastLineServesItsWholeLines) {
    TempDir dir;
    const Bytes version = request(HS_QUERY, QUERY_VERSION_REQUEST);
    const Bytes answer = request(HS_QUERY, QUERY_VERSION_RESPONSE, 0, textBytes("one"));
    const std::string whole = kVersionLine + "\n" + recordLine(1, version, answer) +
                              recordLine(2, request(HS_QUERY, 0x1a), request(HS_QUERY, 0x1b));
    const std::string cut = recordLine(3, version, answer);
    const std::string path = dir.write("cut.jsonl", whole + cut.substr(0, cut.size() / 2));
    const auto dump = runSim({"--replay", path, "--dump"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n'), 2) << dump.out;
    EXPECT_EQ(dump.err, "hws-sim: " + path + ": offset " + std::to_string(whole.size()) +
                            ": line 4 is cut (no newline at its end, not JSON): left out\n");
}

// The pcap file header of Ethernet frames, then records of `frames`.
Bytes pcapFile(const std::vector<Bytes>& records) {
    Bytes file{0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 0, 0, 0};
    for (const Bytes& record : records) file.insert(file.end(), record.begin(), record.end());
    return file;
}

// A pcap record header: time 0, `caplen` bytes captured of `len`.
Bytes recordHeader(uint32_t caplen, uint32_t len) {
    return concat(concat(Bytes(8, 0), le32(caplen)), le32(len));
}

struct BadFile {
    const char* name;
    std::string content;
    std::string message;  // after "hws-sim: FILE: "
};

void PrintTo(const BadFile& c, std::ostream* out) {
    *out << c.name;
}

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// An Ethernet frame of an IPv4 UDP datagram, 42 bytes.
Bytes udpFrame() {
    return {0, 0,  0,  0, 0, 0,   0, 0, 0, 0,   0, 0, 0x08, 0x00, 0x45, 0,    0,    28, 0, 0, 0x40,
            0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1,    0x22, 0xAD, 0x22, 0xAD, 0,  8, 0, 0};
}

// A request whose header announces 4 bytes of payload that it does not have.
Bytes lyingRequest() {
    Bytes lying = request(HS_QUERY, QUERY_VERSION_REQUEST);
    lying[6] = 4;
    return lying;
}

class SimReplayBadFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(SimReplayBadFile, IsRefusedNamingFileAndOffset) {
    TempDir dir;
    const std::string path = dir.write("traffic", GetParam().content);
    const auto run = runSim({"--replay", path, "--dump"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("hws-sim: " + path + ": " + GetParam().message), std::string::npos)
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimReplayBadFile,
    ::testing::Values(
        BadFile{"RecordWithoutVersion", "{\"connection\":1}\n",
                "offset 0: not a pcap, pcapng or record file (a record file begins " +
                    kVersionLine + ")"},
        BadFile{"Text", "hello\n", "offset 0: not a pcap, pcapng or record file"},
        BadFile{"Binary",
                "\x7f"
                "ELF" +
                    std::string(4000, '\x01'),
                "offset 0: not a pcap, pcapng or record file"},
        BadFile{"RecordOfAnotherVersion", R"({"format":"hws-sim record","version":3})",
                "offset 0: a record file of version 3; this hws-sim reads version 2"},
        BadFile{"RecordRequestLyingAboutItsLength",
                kVersionLine + "\n" + recordLine(1, lyingRequest(), request(HS_QUERY, 0x1b)),
                "offset 40: line 2: request of 30 bytes, its header announces 34"},
        BadFile{"RecordLineNotJson",
                kVersionLine + "\n{\"request\":\n" +
                    recordLine(2, request(HS_QUERY, 0x1a), request(HS_QUERY, 0x1b)),
                "offset 40: line 2: not JSON"},
        BadFile{"RecordLineWithoutRequest",
                kVersionLine + "\n{\"answer\":\"" + hex(request(HS_QUERY, 0x1b)) + "\"}\n",
                "offset 40: line 2: no \"request\""},
        BadFile{"CaptureHeaderCut", text(Bytes{0xd4, 0xc3, 0xb2, 0xa1, 2, 0}),
                "offset 0: truncated dump file"},
        BadFile{"CapturePacketCut", text(pcapFile({concat(recordHeader(100, 100), Bytes(10, 0))})),
                "offset 24: truncated dump file"},
        BadFile{"CaptureLengthALie", text(pcapFile({recordHeader(0x7FFFFFFF, 0x7FFFFFFF)})),
                "offset 24: invalid packet capture length"},
        BadFile{"CaptureWithoutTcp", text(pcapFile({concat(recordHeader(42, 42), udpFrame())})),
                "offset 82: no TCP segment in the capture"}));

// A sim on a free port, captured, that three requests reach on one connection.
class SimReplayCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!canCapture())
            GTEST_SKIP() << "capturing needs root and /usr/bin/tcpdump";
        SimProcess sim({"--listen", "127.0.0.1:0", "--quiet"});
        // Taken again when the kernel dropped packets of the capture, as a loaded machine's
        // does now and then.
        for (int attempt = 0; attempt < 5; ++attempt) {
            Tcpdump capture("lo", sim.port(), dir.path("lo.pcap"));
            WireClient client(sim.port());
            requests.clear();
            answers.clear();
            for (int i = 0; i < 3; ++i) {
                requests.push_back(request(HS_QUERY, kMinors[i], 0, {}, 0, i));
                client.send(requests.back());
                answers.push_back(client.readAnswer());
            }
            if (capture.complete() && dumped().size() == 3)
                break;
        }
        sim.stop();
    }

    // The lines that hws-sim --dump lists of the capture taken.
    std::vector<std::string> dumped() {
        std::istringstream out(dump(dir.path("lo.pcap")).out);
        std::vector<std::string> lines;
        for (std::string line; std::getline(out, line);) lines.push_back(line);
        return lines;
    }

    // What hws-sim --dump lists of the capture at `path`: standard output and error.
    hwstest::SimRun dump(const std::string& path) { return runSim({"--replay", path, "--dump"}); }

    static constexpr unsigned char kMinors[3] = {QUERY_VERSION_REQUEST, QUERY_GLOBAL_BPAS_REQUEST,
                                                 QUERY_GLOBAL_IPS_REQUEST};
    TempDir dir;
    std::vector<Bytes> requests;
    std::vector<Bytes> answers;
};

// The frame that carries `payload` at its end.
size_t frameEndingWith(const std::vector<Frame>& frames, const Bytes& payload) {
    for (size_t i = 0; i < frames.size(); ++i) {
        const Bytes& bytes = frames[i].bytes;
        if (bytes.size() >= payload.size() &&
            std::equal(payload.begin(), payload.end(),
                       bytes.end() - static_cast<long>(payload.size())))
            return i;
    }
    throw std::runtime_error("no frame carries " + hex(payload));
}

TEST_F(SimReplayCapture, RetransmittedSegmentsAreDroppedAndAGapEndsTheConnection) {
    const auto plain = dump(dir.path("lo.pcap"));
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 3) << plain.out;

    // The second answer sent again, after the third request, and the first request twice.
    editCapture(dir.path("lo.pcap"), dir.path("again.pcap"), [&](std::vector<Frame>& frames) {
        const Frame answer = frames[frameEndingWith(frames, answers[1])];
        frames.insert(frames.begin() + static_cast<long>(frameEndingWith(frames, requests[2]) + 1),
                      answer);
        const size_t first = frameEndingWith(frames, requests[0]);
        frames.insert(frames.begin() + static_cast<long>(first), frames[first]);
    });
    const auto again = dump(dir.path("again.pcap"));
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, plain.out);

    // Without the second request: the first exchange alone, and the gap in the log.
    editCapture(dir.path("lo.pcap"), dir.path("gap.pcap"), [&](std::vector<Frame>& frames) {
        frames.erase(frames.begin() + static_cast<long>(frameEndingWith(frames, requests[1])));
    });
    const auto gap = dump(dir.path("gap.pcap"));
    EXPECT_EQ(gap.status, 0);
    EXPECT_EQ(gap.out, plain.out.substr(0, plain.out.find('\n') + 1));
    EXPECT_TRUE(std::regex_search(
        gap.err, std::regex("hws-sim: .*gap.pcap: connection 1 \\(127\\.0\\.0\\.1:[0-9]+ -> "
                            "127\\.0\\.0\\.1:[0-9]+\\) requests: gap at offset 30, 30 bytes "
                            "missing; its messages from there on left out")))
        << gap.err;

    // Served: the client gets the recorded answers with its own correlators.
    SimProcess replay({"--listen", "127.0.0.1:0", "--quiet", "--replay", dir.path("again.pcap")});
    WireClient client(replay.port());
    for (size_t i = 0; i < 3; ++i) {
        client.send(request(HS_QUERY, kMinors[i], 0, {}, 0, 40 + static_cast<int>(i)));
        Bytes expected = answers[i];
        const Bytes ours = request(HS_QUERY, kMinors[i], 0, {}, 0, 40 + static_cast<int>(i));
        std::copy(ours.begin() + 14, ours.begin() + 30, expected.begin() + 14);
        EXPECT_EQ(client.readAnswer(), expected);
    }
}

// A capture path beyond the Ethernet frames of IPv4 on loopback that the fixture takes.
struct CaptureCase {
    const char* name;
    bool ipv6;        // the simulator on [::1], its client over IPv6
    bool null_link;   // the capture rewritten to the loopback/null link type
    int connections;  // one after the other, the later ones from the first one's port
};

void PrintTo(const CaptureCase& c, std::ostream* out) {
    *out << c.name;
}

// Ethernet frames as a null link carries them: the 14-byte Ethernet header replaced by the
// address family in the capturing host's byte order.
void toNullLink(std::vector<Frame>& frames) {
    for (Frame& frame : frames) {
        const bool ipv6 = frame.bytes.at(12) == 0x86 && frame.bytes.at(13) == 0xDD;
        const uint32_t family = ipv6 ? AF_INET6 : AF_INET;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&family);
        frame.bytes.erase(frame.bytes.begin(), frame.bytes.begin() + 14);
        frame.bytes.insert(frame.bytes.begin(), bytes, bytes + sizeof family);
    }
}

class SimReplayCapturePath : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(SimReplayCapturePath, IsReplayedWithTheRecordedAnswers) {
    if (!canCapture())
        GTEST_SKIP() << "capturing needs root and /usr/bin/tcpdump";
    const CaptureCase& c = GetParam();
    const unsigned char minors[3] = {QUERY_VERSION_REQUEST, QUERY_GLOBAL_BPAS_REQUEST,
                                     QUERY_GLOBAL_IPS_REQUEST};
    TempDir dir;
    const std::string taken = dir.path("taken.pcap");
    std::vector<Bytes> answers;
    std::string dumped;
    {
        SimProcess sim({"--listen", c.ipv6 ? "[::1]:0" : "127.0.0.1:0", "--quiet"});
        // Taken again when the kernel dropped packets of the capture.
        for (int attempt = 0; attempt < 5; ++attempt) {
            Tcpdump capture("lo", sim.port(), taken);
            answers.clear();
            // The reused port is taken below the system's ephemeral range, where no other
            // process's outgoing connection can take it in the meantime.
            unsigned short port = 0;
            const unsigned short first_port =
                c.connections > 1 ? static_cast<unsigned short>(20000 + getpid() % 10000) : 0;
            for (int connection = 0; connection < c.connections; ++connection) {
                // A later connection takes the port of the first, in TIME_WAIT after its FIN:
                // the kernel lets it once a second or two have passed, later under load.
                std::unique_ptr<WireClient> client;
                for (int wait = 0; !client; ++wait) {
                    try {
                        client = std::make_unique<WireClient>(
                            sim.port(), c.ipv6,
                            port != 0         ? port
                            : first_port != 0 ? static_cast<unsigned short>(first_port + wait)
                                              : 0);
                    } catch (const std::runtime_error&) {
                        if (wait == 100)
                            throw;
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                }
                if (port == 0)
                    port = client->localPort();
                for (const unsigned char minor : minors) {
                    client->send(request(HS_QUERY, minor, 0, {}, 0, connection));
                    answers.push_back(client->readAnswer());
                }
            }
            dumped = runSim({"--replay", taken, "--dump"}).out;
            if (capture.complete() &&
                std::count(dumped.begin(), dumped.end(), '\n') == 3 * c.connections)
                break;
        }
        sim.stop();
    }
    std::string path = taken;
    if (c.null_link) {
        path = dir.path("null.pcap");
        editCapture(taken, path, toNullLink, DLT_NULL);
        ASSERT_EQ(linkTypeOf(path), "NULL");
    }
    const auto dump = runSim({"--replay", path, "--dump"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n'), 3 * c.connections) << dump.out;
    // One connection label per connection made; a refused attempt at the reused port may hold
    // a number of its own, so the labels need not be consecutive.
    std::set<std::string> labels;
    std::istringstream lines(dump.out);
    for (std::string line; std::getline(lines, line);)
        labels.insert(line.substr(0, line.find(" #")));
    EXPECT_EQ(labels.size(), static_cast<size_t>(c.connections)) << dump.out;

    // Served: each recorded answer in its order, with the client's own correlator.
    SimProcess replay({"--listen", "127.0.0.1:0", "--quiet", "--replay", path});
    WireClient client(replay.port());
    for (size_t i = 0; i < answers.size(); ++i) {
        const Bytes ours = request(HS_QUERY, minors[i % 3], 0, {}, 0, 50 + static_cast<int>(i));
        client.send(ours);
        Bytes expected = answers[i];
        ASSERT_GE(expected.size(), HS_HEADER_SIZE);
        std::copy(ours.begin() + 14, ours.begin() + 30, expected.begin() + 14);
        EXPECT_EQ(client.readAnswer(), expected) << "answer " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SimReplayCapturePath,
                         ::testing::Values(CaptureCase{"Ipv6", true, false, 1},
                                           CaptureCase{"NullLink", false, true, 1},
                                           CaptureCase{"NullLinkIpv6", true, true, 1},
                                           CaptureCase{"PortReusedAfterFin", false, false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simtest
