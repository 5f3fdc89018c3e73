// Checks that a response header answers the outstanding request.
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "HwServrComm.h"
#include "LongShortChar.h"
#include "hs_constants.h"
#include "trace_record.h"

int HwServrComm::parsePacketHeader(unsigned char* buf, unsigned char good_minor,
                                   unsigned char bad_minor) {
    LongShortChar value(buf, 4);
    if (value.getLong() != HS_BOP) {
        HWS_TRACE("HwServrComm::parsePacketHeader: no BOP received. rc = %d. (0x%x)", 1202, 1202);
        return 1202;
    }

    value = LongShortChar(buf + 6, 2);
    const unsigned int announced = static_cast<unsigned int>(value.getLong());

    if (buf[4] != major_opcode) {
        // Another family's message: read its payload off the stream, then reject it.
        payload_length = static_cast<int32_t>(announced);
        std::vector<unsigned char> drained;
        int drain_rc = 0;
        try {
            drained.assign(announced, 0);
        } catch (const std::bad_alloc&) {
            drain_rc = 1203;
        }
        if (drain_rc == 0)
            drain_rc = hwserverRead(static_cast<int>(announced), drained.data());
        if (buf[4] == HS_ERROR) {
            HWS_TRACE_TO(trace, current_hostname.c_str(), 1, drained.size(), drained.data(),
                         "HwServrComm::parsePacketHeader: got HS_ERRROR 0xB0. payload-len=%u "
                         "(=%u). rc=%u. (0x%x)",
                         announced, static_cast<unsigned int>(drain_rc), 1202u, 1202u);
        } else {
            HWS_TRACE_TO(trace, current_hostname.c_str(), 1, drained.size(), drained.data(),
                         "HwServrComm::parsePacketHeader: received a not expected major "
                         "major=0x%x, pyld-len=%u (=%u). rc=%u. (0x%x)",
                         buf[4], announced, static_cast<unsigned int>(drain_rc), 1202u, 1202u);
        }
        return 1202;
    }

    value = LongShortChar(buf + 8, 4);
    const unsigned int port = static_cast<unsigned int>(value.getLong());
    if (port != hw_server_port) {
        HWS_TRACE(
            "HwServrComm::parsePacketHeader: not expected hws virtual port received. port=0x%x, "
            "rc = %d. (0x%x)",
            port, 1202, 1202);
        return 1202;
    }

    if (buf[12] != cage_id) {
        HWS_TRACE(
            "HwServrComm::parsePacketHeader: not expected cage received. cage=0x%x, rc = %d. "
            "(0x%x)",
            buf[12], 1202, 1202);
        return 1202;
    }

    char ack_correlator[HS_CORRELATOR_SIZE];
    std::memcpy(ack_correlator, buf + 14, HS_CORRELATOR_SIZE - 1);
    ack_correlator[HS_CORRELATOR_SIZE - 1] = '\0';
    if (std::memcmp(ack_correlator, client_correlator, HS_CORRELATOR_SIZE - 1) != 0) {
        HWS_TRACE(
            "HwServrComm::parsePacketHeader: not expected correlator received. correlator=%s, "
            "rc = %d. (0x%x)",
            ack_correlator, 1202, 1202);
        return 1202;
    }

    if (buf[5] != good_minor && buf[5] != bad_minor) {
        HWS_TRACE(
            "HwServrComm::parsePacketHeader: not expected minor opcode received. minor=0x%x, "
            "expected=0x%x or 0x%x, rc = %d. (0x%x)",
            buf[5], good_minor, bad_minor, 1202, 1202);
        return 1202;
    }

    minor_opcode = buf[5];
    payload_length = static_cast<int32_t>(announced);
    if (minor_opcode != bad_minor)
        return 0;

    // A failure answer: its payload is the hardware server's 4-byte return code.
    if (payload_length != 4) {
        HWS_TRACE(
            "HwServrComm::parsePacketHeader: payload length received is not as expected (4 "
            "bytes of return-code). len=%d, rc = %d. (0x%x)",
            payload_length, 1202, 1202);
        return 1202;
    }
    unsigned char hwrc[4] = {0, 0, 0, 0};
    const int read_rc = hwserverRead(4, hwrc);
    if (read_rc != 0) {
        HWS_TRACE(
            "HwServrComm::parsePacketHeader: failed in hwserverRead(payload). errno=%d-%s, rc=%d",
            errno, strerror(errno), read_rc);
        return read_rc;
    }
    LongShortChar val(hwrc, payload_length);
    const int return_code = static_cast<int>(static_cast<uint32_t>(val.getLong()));
    HWS_TRACE("HwServrComm::parsePacketHeader: bad return code from hwserver, hwrc=%d",
              return_code);
    return return_code;
}
