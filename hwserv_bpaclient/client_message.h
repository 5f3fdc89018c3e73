// The Client's messages: those about an answer, written from their facts by one table of
// forms, and the errors of the stream and the request that both drivers report alike.
#ifndef HWS_CLIENT_MESSAGE_H
#define HWS_CLIENT_MESSAGE_H

#include <cstdint>
#include <string>

#include "error_facts.h"
#include "header_check.h"
#include "hwsclient/error.h"
#include "request.h"

namespace hws {

// The Client's methods, as its errors name them.
inline constexpr const char* kBpaList = "bpaList";
inline constexpr const char* kVkBpaList = "vkBpaList";
inline constexpr const char* kFspList = "fspList";
inline constexpr const char* kQuery = "query";
inline constexpr const char* kPassThrough = "passThrough";

// The error of a read from `peer` that ended the stream with `error` (0: closed by the peer),
// `context` saying what was under way: 1205 for a close or a reset, else 1202.
hwsclient::Error readFailure(int error, const std::string& peer, const std::string& context);

// The error of a request whose payload the header's 16-bit length field cannot announce.
hwsclient::Error tooLongError(const Request& request);

// What the check found wrong with `header`, with the values involved; the request is the
// caller's to name.
AnswerFacts rejectionFacts(const HeaderVerdict& verdict, const unsigned char* header,
                           const ExpectedAnswer& expected);

// The error that `facts` state, naming the request: 1202, or for a failure answer its return
// code, with its message written from the facts and the facts held.
hwsclient::Error answerError(const AnswerFacts& facts);

}  // namespace hws

#endif  // HWS_CLIENT_MESSAGE_H
