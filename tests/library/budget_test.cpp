// The 120-second read budget, with the clock moved on by 119 seconds at every reading so that
// each wait lasts about a second.
#include <gtest/gtest.h>

#include <regex>

#include "HwServrComm.h"
#include "fake_hws.h"
#include "substitutes.h"
#include "test_access.h"
#include "trace_capture.h"

using hwstest::Bytes;
using hwstest::Conn;
using hwstest::FakeHws;
using Access = HwServrCommTestAccess;

namespace {

// The clock step is shared by the whole test program, so it is cleared on both sides of each test;
// left set, it would cut short the waits of later tests.
class Budget : public testing::Test {
  protected:
    void SetUp() override { substitutes::reset(); }
    void TearDown() override { substitutes::reset(); }
};

// The pattern must cover the whole text, so anything extra before or after it in a record fails
// the match.
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

TEST_F(Budget, NothingArrivesTimeoutThenReadRecords) {
    FakeHws server;
    HwServrComm client;
    unsigned char where[30];
    hwstest::TraceCapture capture;
    // Set only after the client is built, so that only the read sees the fast clock. One step uses
    // up 119 of the 120 seconds and leaves a wait of about one; the next reading is past the
    // budget.
    substitutes::clock_step = 119;
    EXPECT_EQ(Access::read(client, 30, where), HWS_RC_BAD_RESPONSE);
    substitutes::clock_step = 0;
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(matches(messages[0],
                        "HwServrComm::hwserverRead: timeout in select\\. rc=0, dtime=[0-9]+ of 0 "
                        "sec, len=0/30, errno=[0-9]+-.*\\. continue"))
        << messages[0];
    EXPECT_TRUE(matches(messages[1],
                        "HwServrComm::hwserverRead: failed in read\\. got 0/30, errno=[0-9]+-.*, "
                        "rc=0"))
        << messages[1];
}

// Ten of thirty bytes arrive and then nothing. The result is the same as for full silence, but
// only the read record is traced, with EAGAIN and the count 10/30.
TEST_F(Budget, PartOfAMessageThenSilenceEndsWithTheReadRecord) {
    FakeHws server;
    HwServrComm client;
    server.serve([](Conn& conn) {
        conn.send(Bytes(10, 0x33));
        conn.waitForEof();
    });
    // Lets the ten bytes land before the budget starts to run.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unsigned char where[30] = {};
    hwstest::TraceCapture capture;
    substitutes::clock_step = 119;
    EXPECT_EQ(Access::read(client, 30, where), HWS_RC_BAD_RESPONSE);
    substitutes::clock_step = 0;
    // The part that did arrive is already in the caller's buffer when the read fails.
    EXPECT_EQ(Bytes(where, where + 10), Bytes(10, 0x33));
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "HwServrComm::hwserverRead: failed in read. got 10/30, errno=" +
                               std::to_string(EAGAIN) + "-" + strerror(EAGAIN) + ", rc=0");
}

TEST_F(Budget, UnansweredQueryFailsWith1202) {
    FakeHws server;
    HwServrComm client;
    server.serve([](Conn& conn) {
        // Takes the request and never answers, so the client's send succeeds and the wait for the
        // header is what fails.
        conn.readRequest();
        conn.waitForEof();
    });
    hwstest::TraceCapture capture;
    substitutes::clock_step = 119;
    // A value that the call must replace, since the null result alone does not say why it failed.
    int rc = -1;
    EXPECT_EQ(client.retriveBpaList(&rc), nullptr);
    substitutes::clock_step = 0;
    EXPECT_EQ(rc, HWS_RC_BAD_RESPONSE);
    const auto messages = capture.messages();
    // The timeout and read records of the reader come first, then the query's own, which carries
    // the 1202 that the caller receives.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_TRUE(matches(messages[2],
                        "HwServrComm::retriveBpaList: failed in hwserverRead\\(hdr\\)\\. "
                        "errno=[0-9]+-.*, rc=1202"))
        << messages[2];
}

}  // namespace
