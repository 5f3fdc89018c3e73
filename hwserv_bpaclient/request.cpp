// What each request sends, the bytes of its header and correlator, and the correlator as text.
#include "request.h"

#include <charconv>
#include <cstring>

#include "hs_constants.h"
#include "result_codes.h"

namespace hws {

namespace {

// Shifts take the bytes from the value rather than from memory, so the host's byte order does not
// matter: 0x1234 in 2 bytes goes out as 34 12. Bits above the given width are dropped, and the
// width must not exceed 4, the size of the value.
void putLittle(unsigned char* out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The mirror of putLittle, for the inner header: 0x001A in 2 bytes goes out as 00 1A.
void putBig(unsigned char* out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
}

Request request(uint8_t major, uint8_t minor, uint8_t good_minor, uint8_t bad_minor, uint32_t port,
                uint8_t cage, const void* caller, size_t caller_length) {
    // Zeroes what is not set below: a query keeps pass_through false and own_length 0, and the
    // bytes of `own` that passThroughRequest() does not write go out as 0.
    Request r{};
    r.major = major;
    r.minor = minor;
    r.good_minor = good_minor;
    r.bad_minor = bad_minor;
    r.port = port;
    r.cage = cage;
    r.caller = caller;
    r.caller_length = caller_length;
    return r;
}

// The response and failure minors are the two numbers after the request's, the same rule by which
// HS_QUERY_MINORS makes the named codes.
Request managerList(uint8_t request_minor, uint32_t connection_manager) {
    Request r = request(HS_QUERY, request_minor, static_cast<uint8_t>(request_minor + 1),
                        static_cast<uint8_t>(request_minor + 2), 0, 0, nullptr, 0);
    putLittle(r.own, connection_manager, 4);
    r.own_length = 4;
    return r;
}

}  // namespace

// `entries` needs room for two. A part of length 0 takes no entry, so a query without payload
// returns 0. The entries point into this Request and into the caller's memory, so both must stay
// in place until the bytes are sent.
int Request::body(iovec* entries) const {
    int count = 0;
    if (own_length > 0)
        entries[count++] = {const_cast<unsigned char*>(own), own_length};
    if (caller_length > 0)
        entries[count++] = {const_cast<void*>(caller), caller_length};
    return count;
}

Request queryRequest(uint8_t request_minor, uint8_t response, uint8_t failure, const void* payload,
                     size_t length) {
    return request(HS_QUERY, request_minor, response, failure, 0, 0, payload, length);
}

Request bpaListRequest() {
    return queryRequest(QUERY_GLOBAL_BPAS_REQUEST, QUERY_GLOBAL_BPAS_RESPONSE,
                        QUERY_GLOBAL_BPAS_FAILURE, nullptr, 0);
}

Request vkBpaListRequest(uint32_t connection_manager) {
    return managerList(QUERY_VK_BPAS_REQUEST, connection_manager);
}

Request fspListRequest(uint32_t connection_manager) {
    return managerList(QUERY_FSPS_REQUEST, connection_manager);
}

// The answer minors depend on `dca` in the newer form and on `data_expected` in the older one;
// each form ignores the other's flag.
Request passThroughRequest(uint32_t port, uint8_t cage, bool data_expected, bool newer, bool dca,
                           const void* command, size_t length) {
    Request r;
    if (newer) {
        r = request(HS_FSP_MAJOR, VK_BPA_PASSTHROUGH_REQUEST,
                    dca ? VK_BPA_PASSTHROUGH_RESPONSE : FSP_PASSTHROUGH_RESPONSE,
                    dca ? VK_BPA_PASSTHROUGH_FAILURE : FSP_PASSTHROUGH_FAILURE, port, 0, command,
                    length);
        // Eyecatcher, total length, correlation token 0, target 0x001A, flags 0x08, pad 0,
        // reserved 0, opcode 0x8000, status 0: network byte order.
        putBig(r.own, INNER_EYECATCHER, 4);
        // The total counts the inner header too: a 10-byte command gives 34, sent as 00 00 00 22.
        putBig(r.own + 4, static_cast<uint32_t>(INNER_HEADER_SIZE + length), 4);
        putBig(r.own + 12, 0x001A, 2);
        r.own[14] = 0x08;
        putBig(r.own + 20, 0x8000, 2);
        r.own_length = INNER_HEADER_SIZE;
    } else {
        r = request(HS_BPA_PASS_THROUGH, data_expected ? BPA_DATA_REQUEST : BPA_NO_DATA_REQUEST,
                    data_expected ? BPA_DATA_RESPONSE : BPA_NO_DATA_RESPONSE,
                    data_expected ? BPA_DATA_FAILURE : BPA_NO_DATA_FAILURE, port, cage, command,
                    length);
    }
    r.pass_through = true;
    // Both offsets must follow the same form as the request: 24 and 26 behind an inner header, 0
    // and 2 without one.
    r.status_at = passThroughStatusAt(newer);
    r.data_at = passThroughDataAt(newer);
    return r;
}

int writeCorrelator(uint64_t count, unsigned char* out) {
    // The divisor is 999999, so a count of 999998 stays as it is and 999999 becomes 0.
    const uint32_t n = static_cast<uint32_t>(count % (LAST_CORRELATOR + 1));
    // Written without printf, whose cost shows in every exchange.
    static const char kPrefix[] = "HwSComm:";
    char* const field = reinterpret_cast<char*>(out);
    // Clearing the whole field first supplies the closing NUL and leaves no digits of a longer,
    // earlier correlator behind.
    std::memset(field, 0, HS_CORRELATOR_SIZE);
    std::memcpy(field, kPrefix, sizeof kPrefix - 1);
    // The limit leaves exactly six digits between the 8-byte prefix and the last two bytes, kept
    // for ':' and NUL. The longest text, "HwSComm:999998:", is 15 bytes, so a larger
    // LAST_CORRELATOR would not fit and the result of to_chars is not checked.
    char* const end =
        std::to_chars(field + sizeof kPrefix - 1, field + HS_CORRELATOR_SIZE - 2, n).ptr;
    *end = ':';
    // The length includes the closing colon but not the NUL: "HwSComm:0:" gives 10.
    return static_cast<int>(end + 1 - field);
}

int takeCorrelator(int32_t* sequence, unsigned char* out) {
    // After 999998 is used the sequence stands at 999999, and the next call brings it back to 0
    // here. This also keeps the increment below from overflowing.
    if (*sequence > LAST_CORRELATOR || *sequence < 0)
        *sequence = 0;
    return writeCorrelator(static_cast<uint64_t>((*sequence)++), out);
}

std::string correlatorText(const unsigned char* field, CorrelatorShown shown) {
    const bool quoted = shown == CorrelatorShown::quoted;
    size_t size = 0;
    if (quoted) {
        size = HS_CORRELATOR_SIZE - 1;
        while (size > 0 && field[size - 1] == 0) --size;
        // Fifteen zeros (a zeroed correlator) are shown, not an empty text that hides them.
        if (size == 0)
            size = HS_CORRELATOR_SIZE - 1;
    } else {
        while (size < HS_CORRELATOR_SIZE && field[size] != 0) ++size;
    }
    static const char digits[] = "0123456789abcdef";
    std::string text = quoted ? "\"" : "";
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = field[i];
        const bool escaped = c < 0x20 || c >= 0x7f ||
                             (c == '\\' && shown != CorrelatorShown::journal) ||
                             (c == '"' && quoted);
        if (escaped) {
            text += "\\x";
            text += digits[c >> 4];
            text += digits[c & 0x0f];
        } else {
            text += static_cast<char>(c);
        }
    }
    return quoted ? text + "\"" : text;
}

// `out` needs HS_HEADER_SIZE bytes: the fields fill offsets 0 to 13 and the correlator 14 to 29.
void encodeHeader(unsigned char* out, uint8_t major, uint8_t minor, uint16_t length, uint32_t port,
                  uint8_t cage, uint8_t reserved, const unsigned char* correlator) {
    putLittle(out, HS_BOP, 4);
    out[4] = major;
    out[5] = minor;
    putLittle(out + 6, length, 2);
    putLittle(out + 8, port, 4);
    out[12] = cage;
    out[13] = reserved;
    std::memcpy(out + 14, correlator, HS_CORRELATOR_SIZE);
}

int failureReturnCode(const unsigned char* payload) {
    uint32_t code = 0;
    // Starts at the last byte because the code arrives lowest byte first: EA 03 00 00 gives 0x3EA,
    // 1002.
    for (int i = 3; i >= 0; --i) code = code << 8 | payload[i];
    return static_cast<int>(code);
}

int failureResult(int return_code) {
    return return_code != 0 ? return_code : HWS_RC_BAD_RESPONSE;
}

}  // namespace hws
