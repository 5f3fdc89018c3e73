// What the Client and the engine say about an answer they do not take: one line each, with
// the values involved. Nothing here reads, writes or traces.
#ifndef HWS_ANSWER_TEXT_H
#define HWS_ANSWER_TEXT_H

#include <cstddef>
#include <string>

#include "header_check.h"
#include "hwsclient/client.h"
#include "request.h"

namespace hws {

// "0x1f".
std::string hexText(unsigned int value);
// A correlator field as text: its bytes up to the first NUL, others than printable ASCII as
// \xNN, in double quotes.
std::string correlatorText(const unsigned char* field, size_t size);
// Why the check rejected `header`, with the values involved.
std::string rejection(const HeaderVerdict& verdict, const unsigned char* header,
                      const ExpectedAnswer& expected);
// A failure answer (its minor) that carries return code 0, which would read as success.
std::string zeroReturnCode(unsigned int minor);
// A pass-through answer of `length` payload bytes, too short for its status byte.
std::string statusMissing(const Request& request, size_t length);
// A failure answer of the hardware server with return code `code`.
hwsclient::Error failureAnswer(int code);

}  // namespace hws

#endif  // HWS_ANSWER_TEXT_H
