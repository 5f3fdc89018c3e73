// The protocol core that both faces of the library share, and the tools may link: what each
// request sends, its header and correlator bytes, the correlator as text, and the rules that
// turn an accepted answer into a result. Nothing here reads, writes or traces.
#ifndef HWS_REQUEST_H
#define HWS_REQUEST_H

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "header_check.h"

namespace hws {

// The inner header of a newer-form pass-through command, in bytes, and its first four.
const size_t INNER_HEADER_SIZE = 24;
const uint32_t INNER_EYECATCHER = 0xDECAFF00u;
// The header's length field holds at most this many payload bytes.
const size_t MAX_PAYLOAD = 0xFFFF;

// A pass-through answer's payload: in the newer form the inner header first, then the status
// byte, one skipped byte and the data. Offsets in the payload:
constexpr size_t passThroughStatusAt(bool newer) {
    return newer ? INNER_HEADER_SIZE : 0;
}
constexpr size_t passThroughDataAt(bool newer) {
    return passThroughStatusAt(newer) + 2;
}
// The longest command a pass-through request carries: the inner header shares the payload.
constexpr size_t passThroughMaxCommand(bool newer) {
    return MAX_PAYLOAD - passThroughStatusAt(newer);
}

// One request: its header fields, the minors of the answers it accepts, and its payload:
// a few bytes of its own (the connection manager, or a pass-through's inner header) followed
// by the caller's bytes, which are sent from the caller's memory.
struct Request {
    uint8_t major;
    uint8_t minor;
    uint8_t good_minor;
    uint8_t bad_minor;
    uint32_t port;
    uint8_t cage;
    unsigned char own[INNER_HEADER_SIZE];
    size_t own_length;
    const void* caller;
    size_t caller_length;
    // Pass-through answers: passThroughStatusAt() and passThroughDataAt() of its form.
    bool pass_through;
    size_t status_at;
    size_t data_at;

    size_t payloadLength() const { return own_length + caller_length; }
    // The header cannot announce a longer payload.
    bool tooLong() const { return payloadLength() > MAX_PAYLOAD; }
    // The payload as up to two vector entries; the number used.
    int body(iovec* entries) const;
    // What its answer must carry back, with the request's 16 correlator bytes.
    ExpectedAnswer expected(const unsigned char* correlator) const {
        return {major, port, cage, correlator, good_minor, bad_minor};
    }
};

// Any query (major HS_QUERY, virtual port 0, cage 0) by its three minors.
Request queryRequest(uint8_t request, uint8_t response, uint8_t failure, const void* payload,
                     size_t length);
// The global list of power assemblies.
Request bpaListRequest();
// The lists per connection manager, whose low 32 bits are sent little-endian.
Request vkBpaListRequest(uint32_t connection_manager);
Request fspListRequest(uint32_t connection_manager);
// A pass-through command in the older form (HS_BPA_PASS_THROUGH) or the newer one
// (HS_FSP_MAJOR, behind a 24-byte inner header; answered with the VK_ or the FSP_ codes as
// `dca` says; the cage is not sent).
Request passThroughRequest(uint32_t port, uint8_t cage, bool data_expected, bool newer, bool dca,
                           const void* command, size_t length);

// Correlators run from 0 to this number, then start again at 0.
const int32_t LAST_CORRELATOR = 999998;
// Writes the correlator of the `count`-th request of a sequence that starts at 0,
// "HwSComm:<n>:" with n = count wrapped after LAST_CORRELATOR, into the 16-byte field `out`
// (text, NUL, then zeros); returns the text's length.
int writeCorrelator(uint64_t count, unsigned char* out);
// Writes the correlator `*sequence` (0 when out of range) and advances it.
int takeCorrelator(int32_t* sequence, unsigned char* out);

// How correlatorText shows a 16-byte correlator field. Printable ASCII stands as itself, any
// other byte as \xNN (two lower-case hex digits).
enum class CorrelatorShown {
    // The Client's messages: the 15 compared bytes up to the last that is not zero (all 15
    // when every one is), in double quotes; '"' and '\' escaped, so that the text reads back
    // unambiguously.
    quoted,
    // As the trace records show text: up to the first NUL, '\' escaped.
    record,
    // hws-sim's journal and dumps: up to the first NUL, '\' as itself.
    journal,
};
std::string correlatorText(const unsigned char* field, CorrelatorShown shown);

// The 30 header bytes of a request with these fields (multi-byte fields little-endian).
void encodeHeader(unsigned char* out, uint8_t major, uint8_t minor, uint16_t length, uint32_t port,
                  uint8_t cage, uint8_t reserved, const unsigned char* correlator);

// The return code of a failure answer's 4-byte payload.
int failureReturnCode(const unsigned char* payload);
// The result of a failure answer: its return code, or HWS_RC_BAD_RESPONSE (1202) for 0, which
// would read as success.
int failureResult(int return_code);
// Whether a pass-through answer's payload reaches its data.
inline bool holdsStatus(const Request& request, size_t payload_length) {
    return payload_length >= request.data_at;
}

}  // namespace hws

#endif  // HWS_REQUEST_H
