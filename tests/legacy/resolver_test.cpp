// Name resolution with the resolver's answers chosen by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "HwServrComm.h"
#include "fake_hws.h"
#include "substitutes.h"
#include "test_access.h"
#include "trace_capture.h"

using Access = HwServrCommTestAccess;

namespace {

// The substitutes are state shared by the whole test program. Resetting before each test drops
// what an earlier one set, and resetting after it keeps these settings from tests outside the
// fixture.
class Resolver : public testing::Test {
  protected:
    void SetUp() override { substitutes::reset(); }
    void TearDown() override { substitutes::reset(); }
};

TEST_F(Resolver, OfficialNameBecomesTheTraceHostName) {
    hwstest::FakeHws server;
    substitutes::official_name = "hws-official.example";
    HwServrComm client;
    EXPECT_EQ(Access::hostname(client), "hws-official.example");
    EXPECT_EQ(substitutes::lookup_calls, 2);
}

TEST_F(Resolver, FirstLookupFailingFallsBackToLocalhost) {
    hwstest::FakeHws server;
    substitutes::official_name = "hws-official.example";
    // A bit mask by lookup: bit 0 fails the first, so the second still succeeds and construction
    // goes on.
    substitutes::failing_lookups = 0x1;
    HwServrComm client;
    EXPECT_EQ(Access::hostname(client), "localhost");
}

TEST_F(Resolver, SecondLookupFailingThrows1200WithoutADescriptor) {
    const int before = hwstest::openDescriptorCount();
    // Bits 0 and 1 fail both lookups. No server is started, since the constructor throws before it
    // needs one.
    substitutes::failing_lookups = 0x3;
    hwstest::TraceCapture capture;
    try {
        HwServrComm client;
        FAIL() << "constructed without a host address";
    } catch (int rc) {
        EXPECT_EQ(rc, HWS_RC_NO_HOSTNAME);
    }
    // A constructor that throws gets no destructor call, so it must itself leave no descriptor
    // open.
    EXPECT_EQ(hwstest::openDescriptorCount(), before);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_TRUE(std::regex_match(
        capture.records()[0].message,
        std::regex("HwServrComm::HwServrComm: unable to resolve hostname\\. errno=[0-9]+-.*, "
                   "rc=1200")))
        << capture.records()[0].message;
    // The first lookup failed as well, so the record already carries the fallback name.
    EXPECT_EQ(capture.records()[0].host, "localhost");
}

}  // namespace
