// The texts of rejected answers and failure answers, shared by the Client and the engine.
#include "answer_text.h"

#include <cstdio>

#include "hs_constants.h"

namespace hws {

// Builds one-line messages from values the caller already holds: the header bytes, the verdict on
// them and what the request expected. The rejection text is chosen by the verdict's fault and sets
// the received value beside the expected one, with codes in hex and correlators quoted. Separate
// texts cover a failure answer with code 0 and a pass-through answer that is too short. A real
// failure answer becomes an Error that carries the code itself.
std::string hexText(unsigned int value) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string correlatorText(const unsigned char* field, size_t size) {
    std::string text = "\"";
    for (size_t i = 0; i < size && field[i] != 0; ++i) {
        // The quote and the backslash are escaped although they are printable, so that the closing
        // quote and the escapes stay unambiguous: a quote inside the field comes out as \x22.
        if (field[i] >= 0x20 && field[i] < 0x7f && field[i] != '"' && field[i] != '\\') {
            text += static_cast<char>(field[i]);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", field[i]);
            text += escaped;
        }
    }
    return text + "\"";
}

std::string rejection(const HeaderVerdict& verdict, const unsigned char* header,
                      const ExpectedAnswer& expected) {
    const std::string prefix = "answer rejected: ";
    switch (verdict.fault) {
        case HeaderFault::mark: {
            char mark[16];
            snprintf(mark, sizeof mark, "%02x %02x %02x %02x", header[0], header[1], header[2],
                     header[3]);
            return prefix + "mark " + mark + " is not ab ab ab ab";
        }
        case HeaderFault::foreign_major:
            // The bytes are read at fixed header offsets: major at 4, minor at 5, cage at 12,
            // correlator from 14.
            return prefix + "major " + hexText(header[4]) +
                   (header[4] == HS_ERROR ? " (HS_ERROR)" : "") + " is not the request's " +
                   hexText(expected.major) + "; " + std::to_string(verdict.announced) +
                   " payload bytes";
        case HeaderFault::port:
            return prefix + "virtual port " + hexText(headerPort(header)) +
                   " is not the request's " + hexText(expected.port);
        case HeaderFault::cage:
            return prefix + "cage " + std::to_string(header[12]) + " is not the request's " +
                   std::to_string(expected.cage);
        case HeaderFault::correlator:
            return prefix + "correlator " + correlatorText(header + 14, HS_CORRELATOR_SIZE - 1) +
                   " is not the request's " +
                   correlatorText(expected.correlator, HS_CORRELATOR_SIZE - 1);
        case HeaderFault::minor:
            return prefix + "minor " + hexText(header[5]) + " is neither the response's " +
                   hexText(expected.good_minor) + " nor the failure's " +
                   hexText(expected.bad_minor);
        case HeaderFault::failure_length:
            return prefix + "failure answer of " + std::to_string(verdict.announced) +
                   " payload bytes, not its 4-byte return code";
        case HeaderFault::none:
            break;
    }
    // Reached for HeaderFault::none, which is not a rejection; the return gives that path a string
    // too.
    return prefix + "no fault";
}

std::string zeroReturnCode(unsigned int minor) {
    return "answer rejected: failure answer (minor " + hexText(minor) + ") with return code 0";
}

// The length named as needed is the status byte's index plus 2: with status_at 4 the text says 6.
std::string statusMissing(const Request& request, size_t length) {
    return "answer rejected: pass-through answer of " + std::to_string(length) +
           " payload bytes has no room for its status byte (needs " +
           std::to_string(request.status_at + 2) + ")";
}

hwsclient::Error failureAnswer(int code) {
    // The code is printed as unsigned, so a negative one shows its 32-bit pattern: -1 appears as
    // 4294967295. The Error itself keeps the signed value.
    return hwsclient::Error(code, std::string("failure answer of the hardware server: ") +
                                      hwsclient::codeName(code) + " (" +
                                      std::to_string(static_cast<unsigned int>(code)) + ")");
}

}  // namespace hws
