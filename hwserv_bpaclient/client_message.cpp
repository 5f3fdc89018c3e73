// The forms of the Client's messages about an answer: each is a text with slots for its facts,
// filled in to write the message of an error that holds them.
#include "client_message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hs_constants.h"
#include "result_codes.h"

namespace hws {

namespace {

// A slot is "{" WHICH TYPE "}": WHICH r, e or a (received, expected, also), TYPE h (hex), d
// (decimal), m (the mark's four bytes), c (a correlator), j (a major, HS_ERROR named) or k (a
// return code, named). {M}, {P} and {N} are the request's method, virtual port and minor.
struct FormText {
    // The key that formText searches by, so the order of the rows does not matter.
    Form form;
    const char* text;
};
const FormText kForms[] = {
    {Form::mark, "answer rejected: mark {rm} is not {em}"},
    {Form::major, "answer rejected: major {rj} is not the request's {eh}; {ad} payload bytes"},
    {Form::port, "answer rejected: virtual port {rh} is not the request's {eh}"},
    {Form::cage, "answer rejected: cage {rd} is not the request's {ed}"},
    {Form::correlator, "answer rejected: correlator {rc} is not the request's {ec}"},
    {Form::minor,
     "answer rejected: minor {rh} is neither the response's {eh} nor the failure's {ah}"},
    {Form::failure_length,
     "answer rejected: failure answer of {rd} payload bytes, not its {ed}-byte return code"},
    {Form::zero_return_code, "answer rejected: failure answer (minor {rh}) with return code 0"},
    {Form::no_status,
     "answer rejected: pass-through answer of {rd} payload bytes has no room for its status "
     "byte (needs {ed})"},
    {Form::failure, "failure answer of the hardware server: {rk}"},
};
// Appended to each form's text, hence the leading space.
const char* const kRequestText = " (request: {M}, virtual port {P}, minor {N})";

const char* formText(Form form) {
    for (const FormText& entry : kForms)
        if (entry.form == form)
            return entry.text;
    // A form without a row leaves just the request's part in the message.
    return "";
}

// The longest text, "0xffffffff", takes 11 bytes with its terminator.
std::string hexText(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// Lowest byte first, matching how rejectionFacts packs the header, so the bytes read in the order
// they arrived: 0x04030201 gives "01 02 03 04".
std::string markText(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%02x %02x %02x %02x", value & 0xff, value >> 8 & 0xff,
             value >> 16 & 0xff, value >> 24);
    return text;
}

// Where in `facts` a slot's value is: a number, or a correlator's bytes.
struct SlotTarget {
    // Both pointers lead into the AnswerFacts given to targetOf and are valid as long as it is.
    const uint32_t* number;
    const unsigned char* correlator;
};
// Letters other than r and e give `also`, which has no correlator, so a form must not contain
// {ac}. P and N land there too, but renderForm takes their values from the request instead.
SlotTarget targetOf(const AnswerFacts& facts, char which) {
    if (which == 'r')
        return {&facts.received, facts.received_correlator};
    if (which == 'e')
        return {&facts.expected, facts.expected_correlator};
    return {&facts.also, nullptr};
}

// Appends `form` to `out`, its slots filled from `facts`.
void renderForm(const AnswerFacts& facts, const char* form, std::string& out) {
    // Slots are not checked for form: each "{" in the table must be followed by one or two letters
    // and a "}", or the reading position goes wrong.
    for (const char* at = form; *at;) {
        if (*at != '{') {
            out += *at++;
            continue;
        }
        const char which = at[1];
        // A one-letter slot is its own type. "{P}" has its brace at at[2], so both letters are P
        // and 3 characters are passed; "{rh}" gives r and h and passes 4.
        const char type = at[2] == '}' ? which : at[2];
        at += at[2] == '}' ? 3 : 4;
        // The method is text, so it is written before the number handling below.
        if (which == 'M') {
            out += facts.request.method;
            continue;
        }
        const SlotTarget target = targetOf(facts, which);
        const uint32_t value = which == 'P'   ? facts.request.port
                               : which == 'N' ? facts.request.minor
                                              : *target.number;
        switch (type) {
            case 'd':
                out += std::to_string(value);
                break;
            case 'm':
                out += markText(value);
                break;
            case 'c':
                out += correlatorText(target.correlator, CorrelatorShown::quoted);
                break;
            case 'j':
                out += hexText(value) + (value == HS_ERROR ? " (HS_ERROR)" : "");
                break;
            case 'k':
                // Return codes are kept unsigned in the facts but named as int, the type an
                // Error's code has.
                out += codeText(static_cast<int>(value));
                break;
            default:  // h, P, N
                out += hexText(value);
                break;
        }
    }
}

}  // namespace

// The forms of rejected header fields follow the check's faults.
static_assert(static_cast<int>(Form::mark) == static_cast<int>(HeaderFault::mark) &&
                  static_cast<int>(Form::failure_length) ==
                      static_cast<int>(HeaderFault::failure_length),
              "a fault is its form");

// `context` brings its own leading space: error 0 from localhost:8877 with " with 2 requests in
// flight" gives "connection closed by localhost:8877 with 2 requests in flight".
hwsclient::Error readFailure(int error, const std::string& peer, const std::string& context) {
    // The server's reset ends the connection as its close does.
    if (error == 0 || error == ECONNRESET)
        return hwsclient::Error(
            HWS_RC_CONNECTION_CLOSED,
            std::string("connection ") + (error ? "reset" : "closed") + " by " + peer + context);
    return hwsclient::Error(HWS_RC_BAD_RESPONSE, "read from " + peer + ": " + std::strerror(error));
}

// The engine tests for this before it encodes a header, where the length is cast to 16 bits and
// 65537 would go out as 1.
hwsclient::Error tooLongError(const Request& request) {
    return hwsclient::Error(HWS_RC_WRITE_FAILED,
                            "request of " + std::to_string(request.payloadLength()) +
                                " payload bytes: the header's length field holds at most " +
                                std::to_string(MAX_PAYLOAD));
}

// The facts hold copies, so they stay valid after the input buffer is reused. `request` is left
// for the caller to fill before answerError, which reads it for the message.
AnswerFacts rejectionFacts(const HeaderVerdict& verdict, const unsigned char* header,
                           const ExpectedAnswer& expected) {
    AnswerFacts facts;
    // The cast needs both enums to list the header faults in the same order. The static_assert
    // pins just the first and last, so one added or moved between them must be changed in both.
    facts.form = static_cast<Form>(verdict.fault);
    switch (verdict.fault) {
        case HeaderFault::mark:
            // Built byte by byte, so the value does not depend on the host's byte order. The
            // fourth byte is made unsigned before its shift, as 0x80 or more shifted by 24 would
            // not fit an int.
            facts.received = static_cast<uint32_t>(header[0] | header[1] << 8 | header[2] << 16 |
                                                   static_cast<uint32_t>(header[3]) << 24);
            facts.expected = HS_BOP;
            break;
        case HeaderFault::foreign_major:
            facts.received = header[4];
            facts.expected = expected.major;
            // The payload length, shown with a foreign major as extra information, not as a fault.
            facts.also = verdict.announced;
            break;
        case HeaderFault::port:
            facts.received = headerPort(header);
            facts.expected = expected.port;
            break;
        case HeaderFault::cage:
            facts.received = header[12];
            facts.expected = expected.cage;
            break;
        case HeaderFault::correlator:
            // Correlators are kept as bytes, not as a number, and start at offset 14, where the
            // engine's match also looks.
            std::memcpy(facts.received_correlator, header + 14, sizeof facts.received_correlator);
            std::memcpy(facts.expected_correlator, expected.correlator,
                        sizeof facts.expected_correlator);
            break;
        case HeaderFault::minor:
            facts.received = header[5];
            facts.expected = expected.good_minor;
            // Two minors are acceptable, the good answer's and the failure's, so the message needs
            // a third value.
            facts.also = expected.bad_minor;
            break;
        case HeaderFault::failure_length:
        // The engine asks for facts when there is a fault, so `none` is listed here just to
        // complete the switch.
        case HeaderFault::none:
            facts.received = verdict.announced;
            // A failure answer's payload is its return code, 4 bytes long.
            facts.expected = 4;
            break;
    }
    return facts;
}

hwsclient::Error answerError(const AnswerFacts& facts) {
    std::string message;
    // Both calls append to `message`. A cage fault with 3 received and 1 expected begins "answer
    // rejected: cage 3 is not the request's 1", and the request's part follows.
    renderForm(facts, formText(facts.form), message);
    renderForm(facts, kRequestText, message);
    // For a failure answer the server's return code becomes the error's code; an answer that was
    // rejected gets the library's own code.
    const int code =
        facts.form == Form::failure ? static_cast<int>(facts.received) : HWS_RC_BAD_RESPONSE;
    return hwsclient::ErrorFacts::make(code, std::move(message), facts);
}

}  // namespace hws
