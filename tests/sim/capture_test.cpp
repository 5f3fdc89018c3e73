// The capture reader on captures that the test writes frame by frame: copies of the same
// bytes that disagree, packets cut by the snap length, a server on another port than 8877,
// and a flood of connection attempts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "sim_process.h"
#include "tcpdump.h"
#include "wire_client.h"

namespace simtest {
namespace {

using hwstest::runSim;
using hwstest::SimProcess;
using hwstest::TempDir;

const uint32_t LOOPBACK = 0x7F000001;
const TcpEnd CLIENT{LOOPBACK, 40000};
const TcpEnd SERVER{LOOPBACK, 8877};

const Bytes REQUEST = request(HS_QUERY, QUERY_VERSION_REQUEST, 0, {}, 0, 1);
const Bytes ANSWER = request(HS_QUERY, QUERY_VERSION_RESPONSE, 0, textBytes("version 1.2.3"), 0, 1);

Bytes slice(const Bytes& bytes, size_t from, size_t to) {
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

// A connection's handshake and its request, the client's stream from `client_seq` + 1 and
// the server's from 5001; with `options`, TCP options in every segment.
std::vector<Frame> opened(const TcpEnd& client, const TcpEnd& server, uint32_t client_seq = 1000,
                          bool options = false) {
    return {tcpFrame(client, server, client_seq, TCP_SYN, {}, options),
            tcpFrame(server, client, 5000, TCP_SYN | TCP_ACK, {}, options),
            tcpFrame(client, server, client_seq + 1, TCP_ACK | TCP_PSH, REQUEST, options)};
}

// `bytes` from `source` to `destination`, from sequence number `seq`, in segments of 6 bytes:
// frames of 60 bytes at most.
std::vector<Frame> inSmallSegments(const TcpEnd& source, const TcpEnd& destination, uint32_t seq,
                                   const Bytes& bytes) {
    std::vector<Frame> frames;
    for (size_t at = 0; at < bytes.size(); at += 6) {
        frames.push_back(tcpFrame(source, destination, seq + static_cast<uint32_t>(at),
                                  TCP_ACK | TCP_PSH,
                                  slice(bytes, at, std::min(at + 6, bytes.size()))));
    }
    return frames;
}

// The answer's bytes [from, to) from the server, with the bytes [from, to) of `changed`
// XORed with 0xFF.
Frame answerPart(size_t from, size_t to, std::pair<size_t, size_t> changed = {0, 0}) {
    Bytes part = slice(ANSWER, from, to);
    for (size_t i = std::max(from, changed.first); i < std::min(to, changed.second); ++i)
        part[i - from] ^= 0xFF;
    return tcpFrame(SERVER, CLIENT, 5001 + static_cast<uint32_t>(from), TCP_ACK | TCP_PSH, part);
}

// Copies of the same offsets that carry different bytes: whatever the order in which they
// come, the copy captured first wins, and a note names the connection and the offset.
struct OverlapCase {
    const char* name;
    std::vector<Frame> answer;  // the answer's segments, in the order captured
};

void PrintTo(const OverlapCase& c, std::ostream* out) {
    *out << c.name;
}

class SimCaptureOverlap : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(SimCaptureOverlap, KeepsTheFirstCopyAndSaysWhere) {
    TempDir dir;
    std::vector<Frame> frames = opened(CLIENT, SERVER);
    frames.insert(frames.end(), GetParam().answer.begin(), GetParam().answer.end());
    const std::string path = dir.path("overlap.pcap");
    writeCapture(path, frames);

    const auto dump = runSim({"--replay", path, "--dump"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.err, "hws-sim: " + path +
                            ": connection 1 (127.0.0.1:40000 -> 127.0.0.1:8877) answers: 1 "
                            "segment(s) carry other bytes than the first copy of the same "
                            "offsets, the first at offset 38; the first copy kept\n");
    SimProcess replay({"--listen", "127.0.0.1:0", "--quiet", "--replay", path});
    WireClient client(replay.port());
    client.send(REQUEST);
    EXPECT_EQ(client.readAnswer(), ANSWER);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SimCaptureOverlap,
    ::testing::Values(
        // The later copy overlaps the end of the first.
        OverlapCase{"LaterCopyFurtherOn", {answerPart(0, 42), answerPart(36, 43, {38, 40})}},
        // The later copy begins before the first: it fills only what the first left.
        OverlapCase{"LaterCopyBeginningBefore", {answerPart(36, 43), answerPart(0, 42, {38, 40})}},
        // The same segment sent again with other bytes, then as it was.
        OverlapCase{"SameSegmentAgain",
                    {answerPart(0, 43), answerPart(30, 43, {38, 39}), answerPart(30, 43)}}),
    [](const auto& info) { return std::string(info.param.name); });

// A capture whose snap length cut its packets says so, not that it holds no TCP.
TEST(SimCapture, PacketsCutByTheSnapLengthAreNamed) {
    TempDir dir;
    struct Case {
        const char* name;
        bool options;      // TCP options: the cut falls inside the TCP header
        bool whole_first;  // an exchange before, in segments short enough to be whole
        int status;
        std::string message;
    };
    const std::string snap =
        "packets cut at 60 bytes by the capture's snap length; capture again with a larger -s";
    const Case cases[] = {
        {"HeaderCut", true, false, 2, snap},
        {"PayloadCut", false, false, 2, snap},
        {"SomeCut", false, true, 0, "2 " + snap},
    };
    for (const Case& c : cases) {
        std::vector<Frame> frames;
        if (c.whole_first) {
            const TcpEnd other{LOOPBACK, 40001};
            frames = {tcpFrame(other, SERVER, 1, TCP_SYN),
                      tcpFrame(SERVER, other, 1, TCP_SYN | TCP_ACK)};
            for (const Frame& frame : inSmallSegments(other, SERVER, 2, REQUEST))
                frames.push_back(frame);
            for (const Frame& frame : inSmallSegments(SERVER, other, 2, ANSWER))
                frames.push_back(frame);
        }
        for (const Frame& frame : opened(CLIENT, SERVER, 1000, c.options)) frames.push_back(frame);
        frames.push_back(tcpFrame(SERVER, CLIENT, 5001, TCP_ACK | TCP_PSH, ANSWER, c.options));
        const std::string path = dir.path(std::string(c.name) + ".pcap");
        writeCapture(path, frames, 1, 60);
        const auto dump = runSim({"--replay", path, "--dump"});
        EXPECT_EQ(dump.status, c.status) << c.name << ": " << dump.err;
        EXPECT_NE(dump.err.find(c.message), std::string::npos) << c.name << ": " << dump.err;
    }
}

// The side that accepted a connection is its server; for a connection whose start the
// capture does not hold, the server's port says which side serves.
TEST(SimCapture, ServerPortNamesTheServerOfConnectionsWithoutTheirStart) {
    TempDir dir;
    const TcpEnd server{LOOPBACK, 9000};
    const std::string path = dir.path("9000.pcap");
    writeCapture(path, {tcpFrame(CLIENT, server, 1001, TCP_ACK | TCP_PSH, REQUEST),
                        tcpFrame(server, CLIENT, 5001, TCP_ACK | TCP_PSH, ANSWER)});

    const auto plain = runSim({"--replay", path, "--dump"});
    EXPECT_EQ(plain.status, 2);
    EXPECT_NE(plain.err.find("connection 1 (127.0.0.1:40000 - 127.0.0.1:9000): its start is not "
                             "captured and neither port is 8877 (--server-port names the "
                             "server's); left out"),
              std::string::npos)
        << plain.err;

    const auto named = runSim({"--replay", path, "--dump", "--server-port", "9000"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out,
              "connection 1 #1: major=0x10 minor=0x1d vport=0x0 cage=0x0 corr=HwSComm:1: in=30 -> "
              "minor=0x1e out=43\n");

    const auto alone = runSim({"--server-port", "9000"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.err, "hws-sim: --server-port goes with --replay or --diff\n");
}

// The peak resident memory, in KiB, of hws-sim once it has read the capture at `path` and
// listens.
long peakMemoryOfReplay(const std::string& path) {
    SimProcess sim({"--listen", "127.0.0.1:0", "--quiet", "--replay", path});
    std::ifstream status("/proc/" + std::to_string(sim.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    ADD_FAILURE() << "no VmHWM in /proc/" << sim.pid() << "/status";
    return 0;
}

// Connections that carry nothing cost the reader next to nothing: 300,000 attempts beside one
// exchange take little more memory than the exchange alone.
TEST(SimCapture, AFloodOfConnectionAttemptsCostsLittleMemory) {
    TempDir dir;
    std::vector<Frame> frames = opened(CLIENT, SERVER);
    frames.push_back(answerPart(0, ANSWER.size()));
    writeCapture(dir.path("one.pcap"), frames);
    for (uint32_t i = 0; i < 300000; ++i) {
        const TcpEnd client{0x0A000000 | i, static_cast<unsigned short>(40000 + i % 20000)};
        frames.push_back(tcpFrame(client, SERVER, i, TCP_SYN));
    }
    writeCapture(dir.path("flood.pcap"), frames);
    const long one = peakMemoryOfReplay(dir.path("one.pcap"));
    const long flood = peakMemoryOfReplay(dir.path("flood.pcap"));
    std::cout << "capture: " << one << " KiB with one exchange, " << flood
              << " KiB with 300,000 connection attempts beside it\n";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "read whole; the sanitizer's own memory makes the figure meaningless: " << one
                 << " KiB alone, " << flood << " KiB with the flood";
#endif
    EXPECT_LT(flood - one, 16 * 1024) << one << " KiB alone, " << flood << " KiB with the flood";
}

}  // namespace
}  // namespace simtest
