// The 120-second read budget, with the clock frozen and then moved on by 119 seconds at every
// reading, so that each wait lasts about a second and the records' elapsed seconds are exact.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>
#include <vector>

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

class Budget : public testing::Test {
  protected:
    void SetUp() override {
        substitutes::reset();
        substitutes::clock_frozen_at = 1700000000;
    }
    void TearDown() override { substitutes::reset(); }
};

bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

std::string errnoText(int error) {
    return std::to_string(error) + "-" + strerror(error);
}

// Start at B: the first wait is given 120 - 119 = 1 second. A server that sent nothing lets
// it run out (the time-out record then reads the clock at B + 238); one that sent part of the
// answer leaves the reader to wait for the rest, and that wait finds the budget spent.
struct SpentCase {
    const char* what;
    bool payload;  // the read goes into the instance's response buffer
    int wanted;
    size_t sent;
    std::vector<std::string> records;
};

TEST_F(Budget, SpentBudgetRecordsTellSilenceFromAnAnswerCutShort) {
    const std::string none = errnoText(0);
    const std::string again = errnoText(EAGAIN);
    const std::vector<SpentCase> cases = {
        {"nothing of a header",
         false,
         30,
         0,
         {"HwServrComm::hwserverRead: timeout in select. rc=0, dtime=238 of 0 sec, len=0/30, "
          "errno=" +
              none + ". continue",
          "HwServrComm::hwserverRead: failed in read. got 0/30, errno=" + none + ", rc=0"}},
        {"nothing of a payload",
         true,
         20,
         0,
         {"HwServrComm::hwserverRead: timeout in select. rc=0, dtime=238 of 0 sec, len=0/20, "
          "errno=" +
              none + ". continue",
          "HwServrComm::hwserverRead: failed in read. got 0/20, errno=" + none + ", rc=0"}},
        {"a header cut after 10 bytes",
         false,
         30,
         10,
         {"HwServrComm::hwserverRead: failed in read. got 10/30, errno=" + again + ", rc=-1"}},
        {"a payload cut after 8 bytes",
         true,
         20,
         8,
         {"HwServrComm::hwserverRead: failed in read. got 8/20, errno=" + again + ", rc=-1"}},
    };
    for (const SpentCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes sent(c.sent, 0x33);
        FakeHws server;
        HwServrComm client;
        server.serve([&](Conn& conn) {
            conn.send(sent);
            conn.waitForEof();
        });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (hwstest::unreadBytes(Access::fd(client)) < static_cast<int>(c.sent) &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<unsigned char> local(static_cast<size_t>(c.wanted));
        unsigned char* where = c.payload ? Access::newPayload(client, local.size()) : local.data();

        hwstest::TraceCapture capture;
        errno = 0;
        substitutes::clock_step = 119;
        EXPECT_EQ(Access::read(client, c.wanted, where), HWS_RC_BAD_RESPONSE);
        substitutes::clock_step = 0;
        EXPECT_EQ(Bytes(where, where + c.sent), sent);
        EXPECT_EQ(capture.messages(), c.records);
    }
}

TEST_F(Budget, UnansweredQueryFailsWith1202) {
    FakeHws server;
    HwServrComm client;
    server.serve([](Conn& conn) {
        conn.readRequest();
        conn.waitForEof();
    });
    hwstest::TraceCapture capture;
    substitutes::clock_step = 119;
    int rc = -1;
    EXPECT_EQ(client.retriveBpaList(&rc), nullptr);
    substitutes::clock_step = 0;
    EXPECT_EQ(rc, HWS_RC_BAD_RESPONSE);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_TRUE(matches(messages[2],
                        "HwServrComm::retriveBpaList: failed in hwserverRead\\(hdr\\)\\. "
                        "errno=[0-9]+-.*, rc=1202"))
        << messages[2];
}

}  // namespace
