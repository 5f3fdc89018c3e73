// The Client's messages about an answer, built from their facts and read back into them by one
// table of forms, so that an Error's facts travel in its message (and every copy of it).
#ifndef HWS_CLIENT_MESSAGE_H
#define HWS_CLIENT_MESSAGE_H

#include <cstdint>
#include <string>

#include "header_check.h"
#include "hwsclient/client.h"
#include "request.h"

namespace hws {

// The Client's methods, as its errors name them.
inline constexpr const char* kBpaList = "bpaList";
inline constexpr const char* kVkBpaList = "vkBpaList";
inline constexpr const char* kFspList = "fspList";
inline constexpr const char* kQuery = "query";
inline constexpr const char* kPassThrough = "passThrough";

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

// The error of a read from `peer` that ended the stream with `error` (0: closed by the peer),
// `context` saying what was under way: 1205 for a close or a reset, else 1202.
hwsclient::Error readFailure(int error, const std::string& peer, const std::string& context);

// The error of a request whose payload the header's 16-bit length field cannot announce.
hwsclient::Error tooLongError(const Request& request);

// What the check found wrong with `header`, with the values involved; the request is the
// caller's to name.
AnswerFacts rejectionFacts(const HeaderVerdict& verdict, const unsigned char* header,
                           const ExpectedAnswer& expected);

// The one line of `facts`, naming the request.
std::string answerMessage(const AnswerFacts& facts);
// The code of an error with `facts`: 1202, or for a failure answer its return code.
int answerCode(const AnswerFacts& facts);
// The facts that an error's message states in one of the forms; false when it states none (or
// memory ran out on the way).
bool readAnswerFacts(int code, const std::string& message, AnswerFacts* facts) noexcept;

}  // namespace hws

#endif  // HWS_CLIENT_MESSAGE_H
