// The legacy face's request exchange: one request written, one response header read and
// validated, the response payload read into the instance's buffer. Every query method runs it,
// and each of its failures is recorded here, where it is found.
#include "legacy_exchange.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "LongShortChar.h"
#include "hs_constants.h"
#include "io.h"
#include "trace_record.h"

// Carries one request and its answer over the instance's socket in a fixed order: write header and
// body, read and check the answer's header, then read its payload. The query methods only build an
// Exchange and hand it over; the pass-through also takes a status byte out of the answer. The
// steps share the instance's members, so the opcodes, port and length are set before the header is
// built, and payload_length is used again as the answer's size once that header is parsed. A
// failing step sets *prc, writes its record and returns null, and no later step runs.
unsigned char* HwServrComm::runExchange(int* prc, const Exchange& exchange) {
    const hws::Request& request = exchange.request;
    *prc = HWS_RC_OK;
    major_opcode = request.major;
    minor_opcode = request.minor;
    payload_length = static_cast<int32_t>(request.payloadLength());
    hw_server_port = request.port;
    cage_id = request.cage;
    takeCorrelator();
    // The previous answer goes before anything can fail, so a pointer from an earlier query must
    // not be used once another starts, even if the new one is refused for its length.
    if (payload)
        deletePayload();

    const bool pass_through = exchange.records == Exchange::Records::pass_through;
    const char* method = exchange.method;
    const unsigned int vp = request.port;

    // The header's length field is 16 bits: a longer request cannot be announced.
    if (request.tooLong()) {
        // Nothing has been written yet, so the refusal leaves the stream as it was.
        const int rc = *prc = HWS_RC_WRITE_FAILED;
        if (pass_through)
            HWS_TRACE(
                "HwServrComm::retriveBpaPassThruCmd: vp=%x. command too long for the length field. payload=%d, rc=%d",
                vp, payload_length, rc);
        else
            HWS_TRACE("HwServrComm::%s: request too long for the length field. payload=%d, rc=%d",
                      method, payload_length, rc);
        return nullptr;
    }

    unsigned char* pkt_buf = buildPacketHeader();
    if (pkt_buf == nullptr) {
        const int rc = *prc = HWS_RC_NO_BUFFER;
        // "alllocate" is the record's text as scripts match it.
        if (pass_through)
            HWS_TRACE("HwServrComm::retriveBpaPassThruCmd: vp=%x. Failed to alllocate. rc=%d", vp,
                      rc);
        else if (exchange.records == Exchange::Records::query)
            HWS_TRACE("HwServrComm::retriveHSQuery: failed to allocate. rc=%d", rc);
        else
            HWS_TRACE("HwServrComm::%s: failed to allocate. errno=%d-%s, rc=%d", method, errno,
                      strerror(errno), rc);
        return nullptr;
    }

    // Entry 0 is the header and body() fills the entries after it, two at most. It returns how
    // many it used: with one piece of body, entries is 2.
    iovec out_pkt[3] = {{pkt_buf, HS_HEADER_SIZE}, {}, {}};
    const int entries = 1 + request.body(out_pkt + 1);
    int write_errno = 0;
    const hws::SendResult sent = hws::sendVector(
        socket_fd, out_pkt, entries, hws::deadlineIn(std::chrono::seconds(hws::IO_BUDGET_SECONDS)),
        &write_errno);
    // sendVector() advances the entries past what it sent, so only pkt_buf still points at the
    // start of the array, as delete[] needs. Freeing here, before the result is tested, covers
    // every path below.
    delete[] pkt_buf;
    if (sent != hws::SendResult::sent) {
        const int rc = *prc = HWS_RC_WRITE_FAILED;
        // The records below read errno, which calls since the failed write may have changed, so
        // the saved value is put back first.
        errno = write_errno;
        // Only the wording depends on this: a write that sent nothing and one that stopped part
        // way return the same code.
        const bool nothing_sent = sent == hws::SendResult::failed;
        if (pass_through && nothing_sent)
            HWS_TRACE(
                "HwServrComm::retriveBpaPassThruCmd: vp=%x. Failed write socket. errno=%d-%s, rc=%d",
                vp, errno, strerror(errno), rc);
        else if (pass_through)
            HWS_TRACE(
                "HwServrComm::retriveBpaPassThruCmd: vp=%x. failed to write all bytes to socket. errno=%d-%s, rc=%d",
                vp, errno, strerror(errno), rc);
        else if (nothing_sent)
            HWS_TRACE("HwServrComm::%s: failed to write to socket. errno=%d-%s, rc=%d", method,
                      errno, strerror(errno), rc);
        else
            HWS_TRACE("HwServrComm::%s: failed to write all bytes to socket. errno=%d-%s, rc=%d",
                      method, errno, strerror(errno), rc);
        return nullptr;
    }

    unsigned char pkt_ack[HS_HEADER_SIZE];
    if (const int rc = hwserverRead(HS_HEADER_SIZE, pkt_ack)) {
        *prc = rc;
        // The pass-through's record gives rc before errno, the other one after it; the arguments
        // follow each format's order.
        if (pass_through)
            HWS_TRACE(
                "HwServrComm::retriveBpaPassThruCmd: vp=%x. Failed hwserverRead(hdr). rc=%d, errno=%d-%s.",
                vp, rc, errno, strerror(errno));
        else
            HWS_TRACE("HwServrComm::%s: failed in hwserverRead(hdr). errno=%d-%s, rc=%d", method,
                      errno, strerror(errno), rc);
        return nullptr;
    }

    // The answer may carry either minor code. The test after the call relies on minor_opcode
    // holding the answer's code by then and no longer the request's.
    int rc = parsePacketHeader(pkt_ack, request.good_minor, request.bad_minor);
    // A failure answer stays a failure even when its return code is 0.
    if (rc == HWS_RC_OK && minor_opcode == request.bad_minor)
        rc = hws::failureResult(rc);
    if (rc != HWS_RC_OK) {
        *prc = rc;
        if (pass_through)
            HWS_TRACE_TO(
                trace, current_hostname.c_str(), 3, HS_HEADER_SIZE, pkt_ack,
                "HwServrComm::retriveBpaPassThruCmd: vp=%x. Failed parsePacketHeader(). errno=%d-%s, rc=%d",
                vp, errno, strerror(errno), rc);
        else
            HWS_TRACE("HwServrComm::%s: failed in parsePacketHeader(). rc=%d", method, rc);
        return nullptr;
    }

    // A length of zero or below skips the block. This also keeps the cast safe from a negative
    // value: -1 as a size_t would be the largest size there is.
    if (payload_length > 0) {
        // The pass-through's failure record shows the whole buffer, so it gets it zeroed: the
        // bytes that never arrived show as zeros rather than as whatever the heap held.
        const size_t size = static_cast<size_t>(payload_length);
        payload = pass_through ? new (std::nothrow) unsigned char[size]()
                               : new (std::nothrow) unsigned char[size];
        // The nothrow form gives null instead of throwing, so a lack of memory reaches the caller
        // as a result code like the other failures.
        if (payload == nullptr) {
            const int alloc_rc = *prc = HWS_RC_NO_BUFFER;
            if (pass_through)
                HWS_TRACE("HwServrComm::retriveBpaPassThruCmd: vp=%x. Failed to alllocate. rc=%d",
                          vp, alloc_rc);
            else
                HWS_TRACE("HwServrComm::%s: failed to allocate. rc=%d", method, alloc_rc);
            return nullptr;
        }
        if (const int read_rc = hwserverRead(payload_length, payload)) {
            *prc = read_rc;
            if (pass_through)
                HWS_TRACE_TO(
                    trace, current_hostname.c_str(), 3, static_cast<uint32_t>(payload_length),
                    payload,
                    "HwServrComm::retriveBpaPassThruCmd: vp=%x. Failed hwserverRead(payload). errno=%d-%s, rc=%d",
                    vp, errno, strerror(errno), read_rc);
            else
                HWS_TRACE("HwServrComm::%s: failed in hwserverRead(payload). errno=%d-%s, rc=%d",
                          method, errno, strerror(errno), read_rc);
            // Released only after the record, since the pass-through's record reads the buffer and
            // both wordings read errno.
            deletePayload();
            return nullptr;
        }
    }
    // An answer without payload allocates nothing here, so *prc, not the pointer, tells success
    // from failure.
    return payload;
}

// The pointer returned is the instance's own buffer, released by the next query on this object;
// payload_length gives its size.
unsigned char* HwServrComm::retriveBpaList(int* prc) {
    return runExchange(prc, {"retriveBpaList", Exchange::Records::list, hws::bpaListRequest()});
}

// The lists per connection manager send the low 32 bits of its value.
unsigned char* HwServrComm::retriveBpaList_VK(int* prc, unsigned long connection_manager) {
    // Where unsigned long has 64 bits, 0x100000005 is sent as 5.
    return runExchange(prc, {"retriveBpaList_VK", Exchange::Records::list,
                             hws::vkBpaListRequest(static_cast<uint32_t>(connection_manager))});
}

unsigned char* HwServrComm::retriveFspList(int* prc, unsigned long connection_manager) {
    return runExchange(prc, {"retriveFspList", Exchange::Records::list,
                             hws::fspListRequest(static_cast<uint32_t>(connection_manager))});
}

// The caller picks the request code and the two codes for its answers, which the list queries
// leave to their request builders.
unsigned char* HwServrComm::retriveHSQuery(int* prc, unsigned char request, unsigned char response,
                                           unsigned char failure, unsigned char* buffer,
                                           unsigned short length) {
    return runExchange(prc, {"retriveHSQuery", Exchange::Records::query,
                             hws::queryRequest(request, response, failure, buffer, length)});
}

// *prc has two meanings here. With a null return it is a failure code; with a non-null return it
// comes from the answer's status byte and may be nonzero, so callers must test the pointer first.
unsigned char* HwServrComm::retriveBpaPassThruCmd(int* prc, unsigned long port_number,
                                                  unsigned char cage, bool data_expected,
                                                  unsigned char* buffer, unsigned short length,
                                                  bool velkor, bool dca_passthrough) {
    const uint32_t port = static_cast<uint32_t>(port_number);
    // Kept in a variable because status_at and data_at are needed after the exchange, to find the
    // status and the data in the answer.
    const Exchange exchange{"retriveBpaPassThruCmd", Exchange::Records::pass_through,
                            hws::passThroughRequest(port, cage, data_expected, velkor,
                                                    dca_passthrough, buffer, length)};
    unsigned char* answer = runExchange(prc, exchange);
    if (*prc != HWS_RC_OK)
        return nullptr;

    const size_t status_at = exchange.request.status_at;
    // A successful exchange may still bring no payload or a short one; without this test the read
    // of answer[status_at] could run past the buffer.
    if (answer == nullptr ||
        !hws::holdsStatus(exchange.request, static_cast<size_t>(payload_length))) {
        const int rc = *prc = HWS_RC_BAD_RESPONSE;
        HWS_TRACE(
            "HwServrComm::retriveBpaPassThruCmd: vp=%x. answer too short for its status byte. len=%d, rc=%d",
            static_cast<unsigned int>(port), payload_length, rc);
        deletePayload();
        return nullptr;
    }
    // All four bytes are set, so getLong() depends on the status byte alone and not on what the
    // object held before.
    LongShortChar value;
    value.setChar(0, answer[status_at]);
    value.setChar(1, 0);
    value.setChar(2, 0);
    value.setChar(3, 0);
    *prc = static_cast<int>(value.getLong());
    // This points inside the payload buffer, so it must not be freed, and payload_length still
    // counts from the buffer's start: with a length of 20 and data_at 4, 16 bytes follow the
    // pointer.
    return answer + exchange.request.data_at;
}
