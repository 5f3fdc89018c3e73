// The socket-free half of validating a response header: which check, if any, the 30 bytes fail
// against the request they should answer. The caller decides what a failure costs (a drain,
// a record, a result code); nothing here reads, writes or traces.
#ifndef HWS_HEADER_CHECK_H
#define HWS_HEADER_CHECK_H

#include <cstdint>

namespace hws {

// The checks in the order they run; the first that fails is the one reported.
enum class HeaderFault {
    none,            // an answer to the request, with the response or the failure minor
    mark,            // bytes 0-3 are not the begin-of-packet mark
    foreign_major,   // byte 4 is not the request's major: another family's message
    port,            // bytes 8-11 are not the request's virtual port
    cage,            // byte 12 is not the request's cage
    correlator,      // bytes 14-28 are not the first 15 bytes of the request's correlator
    minor,           // byte 5 is neither the response nor the failure minor
    failure_length,  // a failure answer that does not announce its 4-byte return code
};

// What the answer must carry back of the request.
struct ExpectedAnswer {
    uint8_t major;
    uint32_t port;
    uint8_t cage;
    const unsigned char* correlator;  // the request's 16 correlator bytes
    uint8_t good_minor;               // the response's minor
    uint8_t bad_minor;                // the failure answer's minor
};

struct HeaderVerdict {
    HeaderFault fault;
    unsigned int announced;  // the payload length of bytes 6-7, whatever the fault
    // With fault none: the answer is the server's failure answer (minor == bad_minor; when the
    // two minors are equal, an answer with that minor counts as a failure answer).
    bool failure_answer;
};

HeaderVerdict checkResponseHeader(const unsigned char* header, const ExpectedAnswer& expected);

// The 32-bit value of bytes 8-11 and the announced length, as the check reads them.
uint32_t headerPort(const unsigned char* header);
unsigned int headerLength(const unsigned char* header);

}  // namespace hws

#endif  // HWS_HEADER_CHECK_H
