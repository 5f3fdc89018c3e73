// Response header validation: each outcome's result, record, and what stays in the socket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "HwServrComm.h"
#include "fake_hws.h"
#include "hs_constants.h"
#include "test_access.h"
#include "trace_capture.h"

using hwstest::Bytes;
using hwstest::Conn;
using hwstest::FakeHws;
using hwstest::Header;
using Access = HwServrCommTestAccess;

namespace {

const int32_t kRequestLength = 77;  // the request's payload length, left where nothing is stored

// What one call of parse left behind: its result, the records it traced, the two request fields it
// may overwrite, and the number of bytes still waiting in the socket.
struct Outcome {
    int rc;
    std::vector<QuilletRecord> records;
    int32_t payload_length;
    unsigned char minor;
    int unread;
};

// The client takes a query request's fields and correlator; the server answers with the
// header that `edit` makes of a matching one, followed by `trailing` bytes.
Outcome validate(unsigned char good, unsigned char bad, const std::function<void(Header&)>& edit,
                 const Bytes& trailing, bool close_after = false) {
    // Reads the 30 header bytes first and hands them to parse, which then decides whether to read
    // the payload from the same socket. The client must draw its correlator before the header is
    // made, because the answer copies it.
    FakeHws server;
    HwServrComm client;
    Access::setRequest(client, HS_QUERY, QUERY_GLOBAL_BPAS_REQUEST, kRequestLength, 0, 0);
    client.getCorrelator();
    Header h;
    h.major = HS_QUERY;
    h.minor = good;
    h.length = static_cast<uint16_t>(trailing.size());
    std::memcpy(h.corr, Access::correlator(client), 16);
    // Runs last, so a test can override any field set above, including a length that no longer
    // agrees with the trailing bytes.
    edit(h);
    Bytes response = h.encode();
    response.insert(response.end(), trailing.begin(), trailing.end());
    server.serve([&](Conn& conn) {
        // Returning right after the send ends the connection behind the last byte; waiting for the
        // client's end keeps it open, so that missing bytes do not look like a close.
        conn.send(response);
        if (!close_after)
            conn.waitForEof();
    });
    unsigned char header[30];
    EXPECT_EQ(Access::read(client, 30, header), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let trailing bytes land
    // Starts after the header was read, so the records are those of parse and the reads it makes
    // itself.
    hwstest::TraceCapture capture;
    Outcome out;
    out.rc = Access::parse(client, header, good, bad);
    out.records = capture.records();
    out.payload_length = Access::payloadLength(client);
    out.minor = Access::minor(client);
    out.unread = hwstest::unreadBytes(Access::fd(client));
    return out;
}

const std::string P = "HwServrComm::parsePacketHeader: ";
const Bytes kFive = hwstest::bytesFromHex("01 02 03 04 05");

// Each case spoils one field of an otherwise matching header, so the record shows which check
// refused it. All give 1202, which the records repeat in hex as 0x4b2.
TEST(Validation, RejectionsLeaveThePayloadUnread) {
    struct Case {
        const char* what;
        std::function<void(Header&)> edit;
        std::string record;
    } cases[] = {
        {"mark", [](Header& h) { h.bop = 0xABABAB00u; }, P + "no BOP received. rc = 1202. (0x4b2)"},
        {"virtual port", [](Header& h) { h.vport = 5; },
         P + "not expected hws virtual port received. port=0x5, rc = 1202. (0x4b2)"},
        {"cage", [](Header& h) { h.cage = 7; },
         P + "not expected cage received. cage=0x7, rc = 1202. (0x4b2)"},
        {"correlator byte 0", [](Header& h) { h.corr[0] = 'Z'; },
         P + "not expected correlator received. correlator=ZwSComm:0:, rc = 1202. (0x4b2)"},
        {"minor", [](Header& h) { h.minor = 0x99; },
         P + "not expected minor opcode received. minor=0x99, expected=0x1b or 0x1c, rc = 1202. "
             "(0x4b2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome out =
            validate(QUERY_GLOBAL_BPAS_RESPONSE, QUERY_GLOBAL_BPAS_FAILURE, c.edit, kFive);
        EXPECT_EQ(out.rc, HWS_RC_BAD_RESPONSE);
        ASSERT_EQ(out.records.size(), 1u);
        EXPECT_EQ(out.records[0].message, c.record);
        // The header announced 5 bytes, so finding 77 and the request's minor shows that a refused
        // header stores neither field.
        EXPECT_EQ(out.payload_length, kRequestLength);
        EXPECT_EQ(out.minor, QUERY_GLOBAL_BPAS_REQUEST);
        EXPECT_EQ(out.unread, 5);
    }
}

// Unlike the other rejections, a wrong major has its payload read and attached to the record,
// which leaves the socket empty. The empty payload must still give a record, with no data.
TEST(Validation, WrongMajorIsDrainedAndAttached) {
    struct Case {
        unsigned char major;
        Bytes payload;
        std::string record;
    } cases[] = {
        {HS_ERROR, hwstest::bytesFromHex("11 22 33 44 55 66 77 88"),
         P + "got HS_ERRROR 0xB0. payload-len=8 (=0). rc=1202. (0x4b2)"},
        {HS_REGISTER, hwstest::bytesFromHex("aa bb cc"),
         P + "received a not expected major major=0x20, pyld-len=3 (=0). rc=1202. (0x4b2)"},
        {HS_REGISTER,
         {},
         P + "received a not expected major major=0x20, pyld-len=0 (=0). rc=1202. (0x4b2)"},
    };
    for (const Case& c : cases) {
        const Outcome out = validate(
            QUERY_GLOBAL_BPAS_RESPONSE, QUERY_GLOBAL_BPAS_FAILURE,
            [&](Header& h) { h.major = c.major; }, c.payload);
        EXPECT_EQ(out.rc, HWS_RC_BAD_RESPONSE);
        ASSERT_EQ(out.records.size(), 1u);
        EXPECT_EQ(out.records[0].message, c.record);
        EXPECT_EQ(out.records[0].data_length, c.payload.size());
        EXPECT_EQ(out.records[0].data, c.payload);
        EXPECT_EQ(out.payload_length, static_cast<int32_t>(c.payload.size()));
        // The answer carried the response minor, yet the request's stays, although the payload
        // length above was stored.
        EXPECT_EQ(out.minor, QUERY_GLOBAL_BPAS_REQUEST);
        EXPECT_EQ(out.unread, 0);
    }
}

TEST(Validation, AcceptedHeaderLeavesItsPayloadForTheCaller) {
    const Bytes hundred(100, 0x5A);
    const Outcome out = validate(
        QUERY_GLOBAL_BPAS_RESPONSE, QUERY_GLOBAL_BPAS_FAILURE, [](Header&) {}, hundred);
    EXPECT_EQ(out.rc, HWS_RC_OK);
    EXPECT_TRUE(out.records.empty());
    // On success both fields are overwritten, and the caller relies on the stored length to read
    // the 100 bytes still waiting.
    EXPECT_EQ(out.minor, QUERY_GLOBAL_BPAS_RESPONSE);
    EXPECT_EQ(out.payload_length, 100);
    EXPECT_EQ(out.unread, 100);
}

// The payload is a signed 32-bit code, lowest byte first: ec 03 00 00 is 0x3ec, 1004, and 00 00 ff
// ff is 0xffff0000, -65536. The code becomes the result unchanged. A code of 0 therefore gives 0,
// but the record and the stored failure minor are there all the same.
TEST(Validation, FailureAnswerPassesTheReturnCodeOn) {
    struct Case {
        const char* code;
        int rc;
    } cases[] = {
        {"ec 03 00 00", 1004},
        {"01 00 00 f0", -268435455},
        {"00 00 ff ff", -65536},
        {"00 00 00 00", 0},
    };
    for (const Case& c : cases) {
        const auto fail = [](Header& h) { h.minor = QUERY_GLOBAL_BPAS_FAILURE; };
        const Outcome out = validate(QUERY_GLOBAL_BPAS_RESPONSE, QUERY_GLOBAL_BPAS_FAILURE, fail,
                                     hwstest::bytesFromHex(c.code));
        EXPECT_EQ(out.rc, c.rc);
        ASSERT_EQ(out.records.size(), 1u);
        EXPECT_EQ(out.records[0].message,
                  P + "bad return code from hwserver, hwrc=" + std::to_string(c.rc));
        EXPECT_EQ(out.minor, QUERY_GLOBAL_BPAS_FAILURE);
        EXPECT_EQ(out.payload_length, 4);
        EXPECT_EQ(out.unread, 0);
    }
}

// The minor and the length are stored before the length is checked, so both show the answer's
// values although the result is 1202. All six bytes stay in the socket.
TEST(Validation, FailureAnswerOfTheWrongLengthIsNotRead) {
    const Bytes six = hwstest::bytesFromHex("01 02 03 04 05 06");
    const Outcome out = validate(
        QUERY_GLOBAL_BPAS_RESPONSE, QUERY_GLOBAL_BPAS_FAILURE,
        [](Header& h) { h.minor = QUERY_GLOBAL_BPAS_FAILURE; }, six);
    EXPECT_EQ(out.rc, HWS_RC_BAD_RESPONSE);
    ASSERT_EQ(out.records.size(), 1u);
    EXPECT_EQ(out.records[0].message,
              P + "payload length received is not as expected (4 bytes of return-code). len=6, "
                  "rc = 1202. (0x4b2)");
    EXPECT_EQ(out.minor, QUERY_GLOBAL_BPAS_FAILURE);
    EXPECT_EQ(out.payload_length, 6);
    EXPECT_EQ(out.unread, 6);
}

TEST(Validation, FailureAnswerCutShortGivesTheReadersCode) {
    const Outcome out = validate(
        QUERY_GLOBAL_BPAS_RESPONSE, QUERY_GLOBAL_BPAS_FAILURE,
        [](Header& h) {
            // The header promises 4 bytes while 2 are sent, so the read of the code meets the end
            // of the connection.
            h.minor = QUERY_GLOBAL_BPAS_FAILURE;
            h.length = 4;
        },
        hwstest::bytesFromHex("ec 03"), /*close_after=*/true);
    // The reader's own code is passed on and not replaced by 1202.
    EXPECT_EQ(out.rc, HWS_RC_CONNECTION_CLOSED);
    ASSERT_EQ(out.records.size(), 2u);
    // Two records, the reader's first and then that of parse. The errno text between is not fixed,
    // so only the start is compared, and for the second also the last 9 characters.
    EXPECT_EQ(out.records[0].message.rfind("HwServrComm::hwserverRead: failed read().", 0), 0u);
    EXPECT_EQ(out.records[1].message.rfind(P + "failed in hwserverRead(payload). errno=", 0), 0u);
    EXPECT_EQ(out.records[1].message.substr(out.records[1].message.size() - 9), ", rc=1205");
}

}  // namespace
