// How the exchange fuzzer reads its input: a list of records, each naming one query method
// call and the bytes that the played hardware server sends back for it.
//
//   record := op fix piece arg0 arg1 arg2 request_length:u16le answer_length:u24le answer
//
// op      bits 0-2: the method (modulo 6, see Method); bit 3: data_expected of the older
//         pass-through, or response == failure for retriveHSQuery; bit 4: dca_passthrough.
// fix     header fields of the answer that the server overwrites with the right value for the
//         request it answers (Fix bits), so that mutations reach past the header checks.
// piece   the answer is written in pieces of this many bytes (0: in one write); the server
//         waits for the client to take each piece before it writes the next one.
// arg0-2  retriveHSQuery: request, response and failure minor codes; pass-through: cage and
//         the virtual port's two low bytes; list queries: the connection manager's low bytes.
// request_length  bytes of request payload (retriveHSQuery and the pass-through).
// answer_length   bytes of answer that follow; a short input gives what it has.
#ifndef HWS_FUZZ_INPUT_H
#define HWS_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hwsfuzz {

enum class Method { bpa_list, bpa_list_vk, fsp_list, hs_query, pass_thru, pass_thru_vk };

enum Fix : unsigned char {
    fix_mark = 1 << 0,        // bytes 0-3: the begin-of-packet mark
    fix_major = 1 << 1,       // byte 4: the request's major code
    fix_minor = 1 << 2,       // byte 5: the expected response minor
    fix_failure = 1 << 3,     // with fix_minor: the failure minor instead
    fix_port = 1 << 4,        // bytes 8-11: the request's virtual port
    fix_cage = 1 << 5,        // byte 12: the request's cage
    fix_correlator = 1 << 6,  // bytes 14-29: the request's correlator
    fix_length = 1 << 7,      // bytes 6-7: the answer's bytes after the header
};

// One call of a query method: what is sent and what a right answer carries back.
struct Call {
    Method method;
    bool data_expected;
    bool dca_passthrough;
    unsigned char request_minor;  // for retriveHSQuery also its arguments
    unsigned char good_minor;
    unsigned char bad_minor;
    unsigned char major;
    uint32_t port;                // virtual port sent and expected back
    unsigned char cage_argument;  // the pass-through's `cage` argument
    unsigned char cage;           // cage sent and expected back
    unsigned long connection_manager;
    unsigned short request_length;
    size_t data_offset;  // where the pass-through's answer data starts in the buffer
};

struct Record {
    Call call;
    unsigned char fix;
    unsigned char piece;
    std::vector<unsigned char> answer;
};

// The records of an input, at most `max_records` of them.
std::vector<Record> parseInput(const uint8_t* data, size_t size, size_t max_records);

// The answer as the server sends it to `request` (its 30 header bytes): `record.answer` with
// the header fields that `record.fix` names set from the request and the call.
std::vector<unsigned char> fixedAnswer(const Record& record, const unsigned char* request);

}  // namespace hwsfuzz

#endif  // HWS_FUZZ_INPUT_H
