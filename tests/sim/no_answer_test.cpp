// The fault that sends no answer at all: the library waits out its 120-second budget, which
// the substituted clock of this executable runs through in about a second.
#include <gtest/gtest.h>

#include <chrono>

#include "HwServrComm.h"
#include "sim_process.h"
#include "substitutes.h"
#include "trace_capture.h"

namespace {

TEST(SimLibraryFaults, NoAnswerEndsInTheReadersTimeout) {
    hwstest::SimProcess sim({"--quiet", "--fault", "no_answer,nth=1"});
    HwServrComm client;
    hwstest::TraceCapture trace;
    int rc = -1;
    const auto start = std::chrono::steady_clock::now();
    // Every reading of the clock from here on is 119 seconds later than the one before.
    substitutes::clock_step = 119;
    EXPECT_EQ(client.retriveBpaList(&rc), nullptr);
    substitutes::reset();
    EXPECT_EQ(rc, 1202);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const auto messages = trace.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_NE(messages[0].find("HwServrComm::hwserverRead: timeout in select."), std::string::npos);
    EXPECT_NE(messages[1].find("HwServrComm::hwserverRead: failed in read. got 0/30"),
              std::string::npos);
    EXPECT_NE(messages[2].find("HwServrComm::retriveBpaList: failed in hwserverRead(hdr)"),
              std::string::npos);

    // The simulator goes on with the connection's next request.
    EXPECT_NE(client.retriveBpaList(&rc), nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
