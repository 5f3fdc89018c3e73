// The facts of the Client's errors about an answer, as data: what the message about an answer
// states, and the one way to attach them to an Error.
#ifndef HWS_ERROR_FACTS_H
#define HWS_ERROR_FACTS_H

#include <cstdint>
#include <string>

#include "hwsclient/error.h"

namespace hws {

// The messages about an answer, one form each: a rejected header field, in the order of
// hwsclient::Field, then the other rejections and the failure answer.
enum class Form {
    mark = 1,
    major,
    port,
    cage,
    correlator,
    minor,
    failure_length,
    zero_return_code,  // a failure answer with return code 0, which would read as success
    no_status,         // a pass-through answer too short for its status byte
    failure,           // a failure answer of the hardware server
};

// What a message about an answer states.
struct AnswerFacts {
    Form form = Form::failure;
    // The field's value and the request's (rejections); for zero_return_code the received
    // minor, for no_status the payload length and the bytes needed, for failure the return
    // code.
    uint32_t received = 0;
    uint32_t expected = 0;
    // major: the payload length the answer announced; minor: the failure answer's minor.
    uint32_t also = 0;
    unsigned char received_correlator[15] = {};
    unsigned char expected_correlator[15] = {};
    hwsclient::SentRequest request;
};

// A code as the Client's texts show it: its name, then the value that Error::code() gives,
// with its 32-bit form when that is negative: "HS_BAD_VPORT (1003)",
// "UNKNOWN (-1, 0xffffffff)".
std::string codeText(int code);

}  // namespace hws

namespace hwsclient {

// Makes the errors that hold facts; Error's friend.
struct ErrorFacts {
    // An error with `code` and `message` (written from `facts`) that holds `facts`.
    static Error make(int code, std::string message, const hws::AnswerFacts& facts);
    // An error of resolving or connecting, before a connection was made.
    static Error duringConnect(int code, std::string message);
};

}  // namespace hwsclient

#endif  // HWS_ERROR_FACTS_H
