// The socket-free response header check, fed bytes alone: which check each header fails, and
// what an accepted one says.
#include "header_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fake_hws.h"
#include "hs_constants.h"

using hws::HeaderFault;
using hwstest::Header;

namespace {

// The literal has 11 characters, so the array's last 5 bytes are zeros; writing 'X' at index 14 or
// 0xEE at index 15 therefore changes the field.
const unsigned char kCorrelator[16] = "HwSComm:41:";
// Four different non-zero bytes, so a port read in the wrong byte order can't match by chance.
// Flipping the high byte with 0x01000000 gives 0x0002A0B0.
const uint32_t kPort = 0x0102A0B0;
const unsigned char kCage = 3;

// A query's expected answer, as the list and general queries make it.
hws::ExpectedAnswer expected(unsigned char good = QUERY_VERSION_RESPONSE,
                             unsigned char bad = QUERY_VERSION_FAILURE) {
    return {HS_QUERY, kPort, kCage, kCorrelator, good, bad};
}

// A header that answers the expected request with `minor` and `length`, then `edit`ed.
hws::HeaderVerdict check(const std::function<void(Header&)>& edit,
                         const hws::ExpectedAnswer& want = expected()) {
    // The header first agrees with `want` in each field set here, so whatever fault comes back
    // stems from the edit. The mark keeps the default that Header gives it.
    Header h;
    h.major = want.major;
    h.minor = want.good_minor;
    h.length = 100;
    h.vport = want.port;
    h.cage = want.cage;
    std::memcpy(h.corr, want.correlator, 16);
    // The edit has to run after the assignments, or they would overwrite what it changed.
    edit(h);
    // The encoded bytes are a temporary that lives until the end of this statement, long enough
    // for the check to read them.
    return hws::checkResponseHeader(h.encode().data(), want);
}

// Cases with several faults pin the order of the checks: the expected fault is the one that must
// be found first. Cases with a single fault show that each check is made at all.
TEST(HeaderCheck, EachFieldIsCheckedInTurn) {
    struct Case {
        const char* what;
        std::function<void(Header&)> edit;
        HeaderFault fault;
    } cases[] = {
        {"an answer", [](Header&) {}, HeaderFault::none},
        {"mark, one byte off", [](Header& h) { h.bop = 0xABABAB00u; }, HeaderFault::mark},
        {"mark before every other fault",
         [](Header& h) {
             // Mark, major and minor are all wrong here, and the mark alone may be reported.
             h.bop = 0;
             h.major = HS_ERROR;
             h.minor = 0x99;
         },
         HeaderFault::mark},
        {"HS_ERROR", [](Header& h) { h.major = HS_ERROR; }, HeaderFault::foreign_major},
        {"another major before the port",
         [](Header& h) {
             // The port 9 differs from kPort too, so a check that looked at the port first would
             // answer HeaderFault::port.
             h.major = HS_REGISTER;
             h.vport = 9;
         },
         HeaderFault::foreign_major},
        {"port, high byte", [](Header& h) { h.vport ^= 0x01000000u; }, HeaderFault::port},
        {"cage", [](Header& h) { h.cage = 4; }, HeaderFault::cage},
        {"correlator, first byte", [](Header& h) { h.corr[0] = 'Z'; }, HeaderFault::correlator},
        {"correlator, fifteenth byte", [](Header& h) { h.corr[14] = 'X'; },
         HeaderFault::correlator},
        {"correlator, last byte is not examined", [](Header& h) { h.corr[15] = 0xEE; },
         HeaderFault::none},
        {"header byte 13 is not examined", [](Header& h) { h.trailer = 0xEE; }, HeaderFault::none},
        {"minor of another request", [](Header& h) { h.minor = QUERY_GLOBAL_BPAS_RESPONSE; },
         HeaderFault::minor},
        {"failure answer with its return code",
         [](Header& h) {
             // A failure answer must announce exactly 4 bytes of payload. The default length of
             // 100 would fail, as 6 and 0 do in the next two cases.
             h.minor = QUERY_VERSION_FAILURE;
             h.length = 4;
         },
         HeaderFault::none},
        {"failure answer of another length",
         [](Header& h) {
             h.minor = QUERY_VERSION_FAILURE;
             h.length = 6;
         },
         HeaderFault::failure_length},
        {"failure answer without payload",
         [](Header& h) {
             h.minor = QUERY_VERSION_FAILURE;
             h.length = 0;
         },
         HeaderFault::failure_length},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check(c.edit).fault, c.fault);
    }
}

TEST(HeaderCheck, TheAnnouncedLengthIsReadWhateverTheFault) {
    // 0x0100 and 1 are each other's byte swap, so a length read in the wrong order shows up.
    // 0xFFFF shows that the top bit is not taken as a sign.
    for (const uint16_t length : {0, 1, 0x0100, 0xFFFF}) {
        const auto with_length = [length](Header& h) { h.length = length; };
        EXPECT_EQ(check(with_length).announced, length);
        EXPECT_EQ(check([&](Header& h) {
                      with_length(h);
                      // With the mark spoilt the verdict is a fault, yet the announced length must
                      // still be filled in.
                      h.bop = 0;
                  }).announced,
                  length);
    }
}

TEST(HeaderCheck, TellsTheResponseFromTheFailureAnswer) {
    const auto failure = [](Header& h) {
        h.minor = QUERY_VERSION_FAILURE;
        h.length = 4;
    };
    EXPECT_FALSE(check([](Header&) {}).failure_answer);
    EXPECT_TRUE(check(failure).failure_answer);
    // One minor for both: an answer with it is a failure answer.
    const hws::HeaderVerdict same = check(
        [](Header& h) {
            h.minor = 0x30;
            // Since the shared minor counts as a failure answer, the length must be 4; the 100 set
            // by check() would give failure_length.
            h.length = 4;
        },
        expected(0x30, 0x30));
    EXPECT_EQ(same.fault, HeaderFault::none);
    EXPECT_TRUE(same.failure_answer);
}

}  // namespace
