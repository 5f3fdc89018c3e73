// Allocations that fail: the request header (F1) and the response buffer (F5).
#include <gtest/gtest.h>

#include <regex>

#include "HwServrComm.h"
#include "fake_hws.h"
#include "hs_constants.h"
#include "substitutes.h"
#include "trace_capture.h"

using hwstest::Bytes;
using hwstest::Conn;
using hwstest::FakeHws;

namespace {

using Call = std::function<unsigned char*(HwServrComm&, int*)>;

// `no_header` is matched against the second record of a call whose first allocation fails,
// `no_buffer` against the only record of a call whose second one fails.
struct Method {
    const char* name;
    Call call;
    unsigned char answer_minor;
    std::string no_header;  // pattern of the method's record after the header's own
    std::string no_buffer;
};

// The patterns must match a whole record, so they follow its text letter by letter, with the full
// stops escaped. For retriveHSQuery the answer's minor, 30, is the second of the three numbers
// passed in the call.
const Method kMethods[] = {
    {"retriveBpaList", [](HwServrComm& c, int* rc) { return c.retriveBpaList(rc); },
     QUERY_GLOBAL_BPAS_RESPONSE,
     "HwServrComm::retriveBpaList: failed to allocate\\. errno=[0-9]+-.*, rc=1203",
     "HwServrComm::retriveBpaList: failed to allocate\\. rc=1203"},
    {"retriveHSQuery",
     [](HwServrComm& c, int* rc) { return c.retriveHSQuery(rc, 29, 30, 31, nullptr, 0); }, 30,
     "HwServrComm::retriveHSQuery: failed to allocate\\. rc=1203",
     "HwServrComm::retriveHSQuery: failed to allocate\\. rc=1203"},
    {"retriveBpaPassThruCmd",
     [](HwServrComm& c, int* rc) {
         return c.retriveBpaPassThruCmd(rc, 7, 0, true, nullptr, 0, false, false);
     },
     BPA_DATA_RESPONSE,
     "HwServrComm::retriveBpaPassThruCmd: vp=7\\. Failed to alllocate\\. rc=1203",
     "HwServrComm::retriveBpaPassThruCmd: vp=7\\. Failed to alllocate\\. rc=1203"},
};

class Allocation : public testing::Test {
  protected:
    // Probes whether the substitute allocator is in effect: with the first allocation set to fail,
    // a null result proves it. Otherwise the tests are skipped, since no failure could be
    // provoked.
    void SetUp() override {
        substitutes::reset();
        // Under valgrind its own allocator stands in front of this executable's.
        substitutes::failing_allocation = 1;
        // The nothrow form reports failure as a null pointer; the plain form would throw instead.
        // Deleting that null pointer is harmless.
        unsigned char* probe = new (std::nothrow) unsigned char[1];
        const bool substituted = probe == nullptr;
        delete[] probe;
        substitutes::reset();
        if (!substituted)
            GTEST_SKIP() << "nothrow array allocation is not substituted here";
    }
    // Also runs when a failed ASSERT leaves a test early, so an armed failure can't reach the next
    // test.
    void TearDown() override { substitutes::reset(); }
};

TEST_F(Allocation, NoHeaderBufferWritesNothing) {
    for (const Method& m : kMethods) {
        SCOPED_TRACE(m.name);
        FakeHws server;
        bool saw_eof = false;
        server.serve([&](Conn& conn) { saw_eof = conn.waitForEof(); });
        {
            // The client lives in its own block because its destruction closes the connection. The
            // server thread is waiting for that end of file, so joining it inside the block would
            // wait on a connection still open.
            HwServrComm client;
            hwstest::TraceCapture capture;
            // The count restarts after the client and the capture exist, so that number 1 is the
            // first allocation made by the call itself.
            substitutes::allocation_calls = 0;
            substitutes::failing_allocation = 1;
            int rc = -1;
            EXPECT_EQ(m.call(client, &rc), nullptr);
            substitutes::failing_allocation = 0;
            EXPECT_EQ(rc, HWS_RC_NO_BUFFER);
            const auto messages = capture.messages();
            // Must be an ASSERT, as the lines below index both records.
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[0], "HwServrComm::buildPacketHeader: failed to alllocate.");
            EXPECT_TRUE(std::regex_match(messages[1], std::regex(m.no_header))) << messages[1];
        }
        server.join();
        EXPECT_TRUE(saw_eof);
        // No byte of a request may go out when its header could not be built.
        EXPECT_TRUE(server.received().empty());
    }
}

TEST_F(Allocation, NoResponseBufferIsF5) {
    for (const Method& m : kMethods) {
        SCOPED_TRACE(m.name);
        FakeHws server;
        server.serve([&](Conn& conn) {
            const Bytes request = conn.readRequest();
            // The five payload bytes give the client a reason to allocate a response buffer.
            conn.send(hwstest::answer(request, m.answer_minor, Bytes(5, 0x01)));
        });
        HwServrComm client;
        hwstest::TraceCapture capture;
        substitutes::allocation_calls = 0;
        // Allocation 1, the request header, succeeds and the request is sent; allocation 2, the
        // response buffer, fails.
        substitutes::failing_allocation = 2;
        int rc = -1;
        EXPECT_EQ(m.call(client, &rc), nullptr);
        substitutes::failing_allocation = 0;
        server.join();
        EXPECT_EQ(rc, HWS_RC_NO_BUFFER);
        EXPECT_EQ(client.getPayload(), nullptr);
        const auto messages = capture.messages();
        // A single record shows that the header was built, for its failure would have added a
        // record from buildPacketHeader.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(std::regex_match(messages[0], std::regex(m.no_buffer))) << messages[0];
    }
}

}  // namespace
