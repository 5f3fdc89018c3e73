// Request headers and correlators.
#include <gtest/gtest.h>

#include <cstring>

#include "HwServrComm.h"
#include "fake_hws.h"
#include "hs_constants.h"
#include "test_access.h"

using hwstest::Bytes;
using hwstest::FakeHws;
using hwstest::hexOf;
using Access = HwServrCommTestAccess;

namespace {

// Gives all 16 bytes of the field in hex rather than its text, so the zero fill behind the text is
// compared too.
std::string correlatorField(const HwServrComm& c) {
    return hexOf(Access::correlator(c), 16);
}

// Checks the buffer that buildHeader returns without sending it. Bytes 0 to 3 are the mark, 4 the
// major, 5 the minor, 6 and 7 the length, 8 to 11 the port, 12 the cage, 13 zero, and 14 to 29 the
// correlator. Length 258 is 0x0102 and goes out as 02 01; 65540 is 0x10004 and goes out as 04 00.
TEST(RequestHeader, FieldsGoOutLittleEndianAtTheirOffsets) {
    FakeHws server;
    HwServrComm client;
    struct Case {
        unsigned char major, minor;
        int32_t length;
        uint32_t port;
        unsigned char cage;
        const char* bytes_4_to_13;
    } cases[] = {
        {HS_QUERY, QUERY_GLOBAL_BPAS_REQUEST, 0, 0, 0, "10 1a 00 00 00 00 00 00 00 00"},
        {HS_QUERY, QUERY_FSPS_REQUEST, 4, 0x0102, 0, "10 20 04 00 02 01 00 00 00 00"},
        {HS_BPA_PASS_THROUGH, BPA_DATA_REQUEST, 258, 0x00012345, 3,
         "80 54 02 01 45 23 01 00 03 00"},
        {HS_FSP_MAJOR, VK_BPA_PASSTHROUGH_REQUEST, 65540, 0xFFFFFFFF, 9,
         "50 73 04 00 ff ff ff ff 09 00"},  // only the low 16 bits of the length travel
    };
    for (const Case& c : cases) {
        Access::setRequest(client, c.major, c.minor, c.length, c.port, c.cage);
        // A new correlator for each case, so the field at offset 14 is compared against a value
        // that changes.
        client.getCorrelator();
        unsigned char* header = Access::buildHeader(client);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(hexOf(header, 4), "ab ab ab ab");
        EXPECT_EQ(hexOf(header + 4, 10), c.bytes_4_to_13);
        EXPECT_EQ(hexOf(header + 14, 16), correlatorField(client));
        // The caller owns the array that buildHeader returns.
        delete[] header;
    }
}

TEST(Correlator, FirstOfAnInstance) {
    FakeHws server;
    HwServrComm client;
    const std::string text = client.getCorrelator();
    // The explicit length keeps the embedded NUL: 10 characters, the NUL and the newline make 12.
    // Without it the string would end after the second colon.
    EXPECT_EQ(text, std::string("HwSComm:0:\0\n", 12));
    EXPECT_EQ(correlatorField(client), "48 77 53 43 6f 6d 6d 3a 30 3a 00 00 00 00 00 00");
    EXPECT_EQ(client.getCorrelator(), std::string("HwSComm:1:\0\n", 12));
}

TEST(Correlator, WrapsAfter999998AndLeavesNoTraceOfTheLongerOne) {
    FakeHws server;
    HwServrComm client;
    std::string text;
    // The first call yields 0, so call 999999 yields 999998 and the one after it starts again at
    // 0.
    for (int call = 1; call <= 999999; ++call) text = client.getCorrelator();
    EXPECT_EQ(text, std::string("HwSComm:999998:\0\n", 17));
    EXPECT_EQ(correlatorField(client), "48 77 53 43 6f 6d 6d 3a 39 39 39 39 39 38 3a 00");
    EXPECT_EQ(client.getCorrelator(), std::string("HwSComm:0:\0\n", 12));
    // The longer text filled 15 bytes and this one fills 10, so bytes 10 to 14 must have been
    // cleared.
    EXPECT_EQ(correlatorField(client), "48 77 53 43 6f 6d 6d 3a 30 3a 00 00 00 00 00 00");
}

TEST(Correlator, InstancesCountIndependently) {
    FakeHws server;
    HwServrComm first;
    first.getCorrelator();
    first.getCorrelator();
    HwServrComm second;
    // A counter shared between instances would give 2 here.
    EXPECT_EQ(second.getCorrelator(), std::string("HwSComm:0:\0\n", 12));
    EXPECT_EQ(first.getCorrelator(), std::string("HwSComm:2:\0\n", 12));
}

TEST(HostToLittle, IdentityHereWithLittleEndianBytes) {
    FakeHws server;
    HwServrComm client;
    const unsigned long value = client.hostToLittle_UL(0x01020304ul);
    EXPECT_EQ(value, 0x01020304ul);
    // Narrowed first because unsigned long may be 8 bytes wide, while the check is on the 4 bytes
    // of the value.
    const uint32_t narrow = static_cast<uint32_t>(value);
    unsigned char bytes[4];
    std::memcpy(bytes, &narrow, 4);
    EXPECT_EQ(hexOf(bytes, 4), "04 03 02 01");
}

}  // namespace
