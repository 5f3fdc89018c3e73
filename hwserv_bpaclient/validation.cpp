// Checks that a response header answers the outstanding request: the check itself is
// socket-free (header_check), this adds what the stream and the records need.
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "HwServrComm.h"
#include "LongShortChar.h"
#include "header_check.h"
#include "hs_constants.h"
#include "trace_record.h"

// Judges the 30 header bytes in `buf` and, for a failure answer, also reads its return code. A
// good answer's payload stays in the stream, with payload_length set to the size the caller has to
// read.
int HwServrComm::parsePacketHeader(unsigned char* buf, unsigned char good_minor,
                                   unsigned char bad_minor) {
    const int rejected = HWS_RC_BAD_RESPONSE;
    // The foreign-major records print the result with %u and the others with %d, so each format
    // gets a value of its own type.
    const unsigned int rejected_u = HWS_RC_BAD_RESPONSE;
    // The members must still hold what the request was sent with, since the answer is compared
    // with them. minor_opcode is not among them: the accepted minors come as arguments.
    const hws::HeaderVerdict verdict = hws::checkResponseHeader(
        buf, {major_opcode, hw_server_port, cage_id, client_correlator, good_minor, bad_minor});
    const unsigned int announced = verdict.announced;

    switch (verdict.fault) {
        case hws::HeaderFault::none:
            break;
        case hws::HeaderFault::mark:
            HWS_TRACE("HwServrComm::parsePacketHeader: no BOP received. rc = %d. (0x%x)", rejected,
                      rejected);
            return rejected;
        case hws::HeaderFault::foreign_major: {
            // Another family's message: read its payload off the stream, then reject it.
            payload_length = static_cast<int32_t>(announced);
            std::vector<unsigned char> drained;
            int drain_rc = 0;
            try {
                drained.assign(announced, 0);
            } catch (const std::bad_alloc&) {
                // Without a buffer no read is tried; the record then shows this code and an empty
                // data block.
                drain_rc = HWS_RC_NO_BUFFER;
            }
            // The outcome only goes into the record; the answer is rejected either way. An
            // announced length of 0 returns at once, without waiting for the socket.
            if (drain_rc == 0)
                drain_rc = hwserverRead(static_cast<int>(announced), drained.data());
            // "HS_ERRROR" is the record's text as scripts match it.
            if (buf[4] == HS_ERROR) {
                // The attached block has the announced size even when the read stopped early;
                // bytes that never arrived show as 0.
                HWS_TRACE_TO(
                    trace, current_hostname.c_str(), 1, drained.size(), drained.data(),
                    "HwServrComm::parsePacketHeader: got HS_ERRROR 0xB0. payload-len=%u (=%u). rc=%u. (0x%x)",
                    announced, static_cast<unsigned int>(drain_rc), rejected_u, rejected_u);
            } else {
                HWS_TRACE_TO(
                    trace, current_hostname.c_str(), 1, drained.size(), drained.data(),
                    "HwServrComm::parsePacketHeader: received a not expected major major=0x%x, pyld-len=%u (=%u). rc=%u. (0x%x)",
                    buf[4], announced, static_cast<unsigned int>(drain_rc), rejected_u, rejected_u);
            }
            return rejected;
        }
        case hws::HeaderFault::port:
            HWS_TRACE(
                "HwServrComm::parsePacketHeader: not expected hws virtual port received. port=0x%x, rc = %d. (0x%x)",
                static_cast<unsigned int>(hws::headerPort(buf)), rejected, rejected);
            return rejected;
        case hws::HeaderFault::cage:
            HWS_TRACE(
                "HwServrComm::parsePacketHeader: not expected cage received. cage=0x%x, rc = %d. (0x%x)",
                buf[12], rejected, rejected);
            return rejected;
        case hws::HeaderFault::correlator: {
            // The received correlator as text: its 15 compared bytes, then a NUL.
            char ack_correlator[HS_CORRELATOR_SIZE];
            // A zero byte within these 15 ends the printed text early, as %s stops there.
            std::memcpy(ack_correlator, buf + 14, HS_CORRELATOR_SIZE - 1);
            ack_correlator[HS_CORRELATOR_SIZE - 1] = '\0';
            HWS_TRACE(
                "HwServrComm::parsePacketHeader: not expected correlator received. correlator=%s, rc = %d. (0x%x)",
                ack_correlator, rejected, rejected);
            return rejected;
        }
        case hws::HeaderFault::minor:
            HWS_TRACE(
                "HwServrComm::parsePacketHeader: not expected minor opcode received. minor=0x%x, expected=0x%x or 0x%x, rc = %d. (0x%x)",
                buf[5], good_minor, bad_minor, rejected, rejected);
            return rejected;
        case hws::HeaderFault::failure_length:
            // Unlike the rejections for port, cage, correlator or minor, this one leaves the
            // answer's minor and length in the members, and the record prints that length.
            minor_opcode = buf[5];
            payload_length = static_cast<int32_t>(announced);
            HWS_TRACE(
                "HwServrComm::parsePacketHeader: payload length received is not as expected (4 bytes of return-code). len=%d, rc = %d. (0x%x)",
                payload_length, rejected, rejected);
            return rejected;
    }

    // From here the members describe the answer instead of the request, so both must be set again
    // before buildPacketHeader() makes the next header.
    minor_opcode = buf[5];
    payload_length = static_cast<int32_t>(announced);
    if (!verdict.failure_answer)
        return HWS_RC_OK;

    // A failure answer: its payload is the hardware server's 4-byte return code.
    unsigned char hwrc[4] = {0, 0, 0, 0};
    // Reads into a local array, so the `payload` buffer keeps its contents. Since the target is
    // not `payload`, hwserverRead() waits for the socket before its first read.
    const int read_rc = hwserverRead(4, hwrc);
    if (read_rc != 0) {
        HWS_TRACE(
            "HwServrComm::parsePacketHeader: failed in hwserverRead(payload). errno=%d-%s, rc=%d",
            errno, strerror(errno), read_rc);
        // This is the read's own code, such as HWS_RC_CONNECTION_CLOSED, and not one sent by the
        // hardware server.
        return read_rc;
    }
    LongShortChar val(hwrc, payload_length);
    // Going through uint32_t keeps just the low 32 bits, whatever the width of getLong(). Codes
    // above 0x7FFFFFFF come out negative: HS_TOO_FEW_PARMS, 0xF0000001, becomes -268435455.
    const int return_code = static_cast<int>(static_cast<uint32_t>(val.getLong()));
    HWS_TRACE("HwServrComm::parsePacketHeader: bad return code from hwserver, hwrc=%d",
              return_code);
    return return_code;
}
