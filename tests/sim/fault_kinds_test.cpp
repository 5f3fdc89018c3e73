// The fault kinds that need the protocol or the connection: corrupt, duplicate, swap, reset,
// throttle, and jitter on a delay, each seen by a client on the wire.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "sim_expect.h"
#include "sim_process.h"
#include "wire_client.h"

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;
using hwstest::SimProcess;

SimProcess simWith(const std::string& rule) {
    return SimProcess({"--listen", "127.0.0.1:0", "--quiet", "--seed", "1", "--fault", rule});
}

// The version query's answer with correlator `n`, as the simulator sends it unharmed.
Bytes versionAnswer(int n) {
    SimProcess sim({"--listen", "127.0.0.1:0", "--quiet"});
    WireClient client(sim.port());
    client.send(request(HS_QUERY, QUERY_VERSION_REQUEST, 0, {}, 0, n));
    return client.readAnswer();
}

Bytes version(int n) {
    return request(HS_QUERY, QUERY_VERSION_REQUEST, 0, {}, 0, n);
}

struct CorruptCase {
    const char* rule;
    size_t offset;
    Bytes mask;  // what reaches the client: the mask cut at the answer's end
};

void PrintTo(const CorruptCase& c, std::ostream* out) {
    *out << c.rule;
}

class SimCorrupt : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(SimCorrupt, XorsTheMaskIntoTheAnswerAtTheOffset) {
    const CorruptCase& c = GetParam();
    Bytes expected = versionAnswer(0);
    for (size_t i = 0; i < c.mask.size(); ++i) expected[c.offset + i] ^= c.mask[i];
    SimProcess sim = simWith(c.rule);
    WireClient client(sim.port());
    client.send(version(0));
    // Read by the true length: a corrupted length field must not decide how much is read.
    Bytes got;
    while (got.size() < expected.size()) {
        const Bytes more = client.readAnswer(5000);
        if (more.empty())
            break;
        got = concat(got, more);
    }
    got.resize(std::min(got.size(), expected.size()));
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimCorrupt,
    ::testing::Values(
        CorruptCase{"corrupt,offset=5", 5, {0xFF}},
        CorruptCase{"corrupt,offset=20,mask=0102", 20, {0x01, 0x02}},
        CorruptCase{"corrupt,offset=30,mask=202020", 30, {0x20, 0x20, 0x20}},
        // The version text, "hws-sim X.Y.Z", ends at 43: the rest of the mask falls off.
        CorruptCase{"corrupt,offset=42,mask=ffffff", 42, {0xFF}}));

TEST(SimFaultKinds, DuplicateSendsTheAnswerTwice) {
    SimProcess sim = simWith("duplicate,nth=1");
    WireClient client(sim.port());
    client.send(concat(version(1), version(2)));
    EXPECT_EQ(client.readAnswer(), versionAnswer(1));
    EXPECT_EQ(client.readAnswer(), versionAnswer(1));
    EXPECT_EQ(client.readAnswer(), versionAnswer(2));
}

TEST(SimFaultKinds, SwapSendsTwoPipelinedAnswersInEachOthersPlace) {
    SimProcess sim = simWith("swap,nth=1");
    WireClient client(sim.port());
    client.send(concat(concat(version(1), version(2)), version(3)));
    EXPECT_EQ(client.readAnswer(), versionAnswer(2));
    EXPECT_EQ(client.readAnswer(), versionAnswer(1));
    EXPECT_EQ(client.readAnswer(), versionAnswer(3));
}

TEST(SimFaultKinds, ResetEndsTheConnectionWithAResetWhereCloseAfterCloses) {
    struct Case {
        const char* rule;
        int error;  // errno of the read after the bytes, 0 for an end of file
    };
    for (const Case& c : {Case{"reset,bytes=10", ECONNRESET}, Case{"close_after,bytes=10", 0}}) {
        SimProcess sim = simWith(c.rule);
        WireClient client(sim.port());
        client.send(version(0));
        // Read by hand: the end of the connection, not only its bytes, is what differs.
        Bytes got;
        int error = 0;
        for (;;) {
            unsigned char buffer[64];
            const ssize_t n = recv(client.fd(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                error = n < 0 ? errno : 0;
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        const Bytes whole = versionAnswer(0);
        EXPECT_EQ(got, Bytes(whole.begin(), whole.begin() + 10)) << c.rule;
        EXPECT_EQ(error, c.error) << c.rule;
    }
}

TEST(SimFaultKinds, ThrottleSendsTheAnswerAtTheRate) {
    SimProcess sim = simWith("throttle,bps=100");
    WireClient client(sim.port());
    const auto start = Clock::now();
    client.send(version(0));
    EXPECT_EQ(client.readAnswer(), versionAnswer(0));
    // 43 bytes at 100 a second, 2 a piece: the last piece goes out after about 0.41 s.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, 380);
    EXPECT_LT(ms, 5000);
}

TEST(SimFaultKinds, JitterSpreadsTheDelayAroundItsMilliseconds) {
    SimProcess sim = simWith("delay_header,ms=150,jitter_ms=100");
    WireClient client(sim.port());
    long shortest = 1 << 30;
    long longest = 0;
    for (int i = 0; i < 8; ++i) {
        const auto start = Clock::now();
        client.send(version(i));
        EXPECT_EQ(client.readAnswer(), versionAnswer(i));
        const long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        shortest = std::min(shortest, ms);
        longest = std::max(longest, ms);
    }
    EXPECT_GE(shortest, 49);
    EXPECT_LT(longest, 2000);
    EXPECT_GT(longest - shortest, 30);
}

}  // namespace
}  // namespace simtest
