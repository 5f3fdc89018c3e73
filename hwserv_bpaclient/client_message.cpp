// The forms of the Client's messages about an answer: each is a text with slots for its facts,
// which the same walk fills in to build a message and reads out to take one apart.
#include "client_message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "hs_constants.h"
#include "result_codes.h"

namespace hws {

namespace {

// A slot is "{" WHICH TYPE "}": WHICH r, e or a (received, expected, also), TYPE h (hex), d
// (decimal), m (the mark's four bytes), c (a correlator), j (a major, HS_ERROR named) or k (a
// return code, named). {M}, {P} and {N} are the request's method, virtual port and minor.
struct FormText {
    Form form;
    const char* text;
};
// Rendering copies everything outside braces verbatim and reading matches it verbatim, so a "{" in
// these texts can only open a slot. Rewording an entry changes both directions together. A value
// of Form without an entry here would give a message holding nothing but the request.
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
// Follows the text of each form, so every message built here ends with its request. Its slots have
// one letter, which serves as both WHICH and TYPE.
const char* const kRequestText = " (request: {M}, virtual port {P}, minor {N})";
// The names that a message can be read back with: a method missing here would still be rendered,
// but Reader::method would refuse it and the message would yield no facts.
const char* const kMethods[] = {kBpaList, kVkBpaList, kFspList, kQuery, kPassThrough};

const char* formText(Form form) {
    for (const FormText& entry : kForms)
        if (entry.form == form)
            return entry.text;
    return "";
}

// Lower case and without leading zeros, which is what Reader::hex takes back. The longest text,
// "0xffffffff", needs 11 bytes with its terminator.
std::string hexText(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// Lowest byte first, which is the order of the bytes in the header: 0x04030201 gives "01 02 03
// 04". Reader::mark undoes it.
std::string markText(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%02x %02x %02x %02x", value & 0xff, value >> 8 & 0xff,
             value >> 16 & 0xff, value >> 24);
    return text;
}

// Where in `facts` a slot's value goes: a number, or a correlator's bytes.
struct SlotTarget {
    // Both pointers lead into the AnswerFacts given to targetOf, so a target is valid only as long
    // as those facts.
    uint32_t* number;
    unsigned char* correlator;
};
// Every letter other than r and e lands on `also`, M, P and N included. Callers must therefore
// handle those three themselves before they use the number, or they would touch a fact that the
// slot does not mean.
SlotTarget targetOf(AnswerFacts& facts, char which) {
    if (which == 'r')
        return {&facts.received, facts.received_correlator};
    if (which == 'e')
        return {&facts.expected, facts.expected_correlator};
    return {&facts.also, nullptr};
}

// Appends `form` to `out`, its slots filled from `facts`.
void renderForm(AnswerFacts& facts, const char* form, std::string& out) {
    // The facts are only read here; they are not const because targetOf, shared with readForm,
    // hands out writable pointers.
    for (const char* at = form; *at;) {
        if (*at != '{') {
            out += *at++;
            continue;
        }
        const char which = at[1];
        // In "{P}" the closing brace stands at index 2, so the one letter is the type too and the
        // slot is 3 characters long; "{rm}" has a type of its own and takes 4.
        const char type = at[2] == '}' ? which : at[2];
        at += at[2] == '}' ? 3 : 4;
        if (which == 'M') {
            out += facts.request.method;
            continue;
        }
        const SlotTarget target = targetOf(facts, which);
        // P and N come from the request. For a correlator slot this number is picked up but not
        // used.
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
                // The cast restores the sign that the code has in Error::code(): 0xffffffff is
                // shown as -1.
                out += codeText(static_cast<int>(value));
                break;
            default:  // h, P, N
                out += hexText(value);
                break;
        }
    }
}

// A reader of a message: each step takes what it expects from the front of the text, or fails.
class Reader {
  public:
    // Keeps pointers into `text`, not a copy, so the string must outlive the reader.
    explicit Reader(const std::string& text) : at_(text.c_str()), end_(at_ + text.size()) {}
    bool done() const { return at_ == end_; }
    // Takes nothing when the text differs, which lets callers try optional pieces and alternatives
    // with it.
    bool literal(const char* text) {
        const size_t size = std::strlen(text);
        if (static_cast<size_t>(end_ - at_) < size || std::memcmp(at_, text, size) != 0)
            return false;
        at_ += size;
        return true;
    }
    // Fails when there is no digit or the value exceeds 32 bits. The total has 64 bits, so one
    // more digit cannot wrap it before the check: 4294967296 is refused at its last digit. Digits
    // already passed stay taken on failure.
    bool number(int base, uint32_t* value) {
        uint64_t total = 0;
        const char* const start = at_;
        for (int digit; at_ < end_ && (digit = digitOf(*at_, base)) >= 0; ++at_) {
            total = total * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
            if (total > 0xFFFFFFFFu)
                return false;
        }
        *value = static_cast<uint32_t>(total);
        return at_ > start;
    }
    bool hex(uint32_t* value) { return literal("0x") && number(16, value); }
    // Two hex digits, whatever follows them.
    bool byte(uint32_t* value) {
        if (end_ - at_ < 2 || digitOf(at_[0], 16) < 0 || digitOf(at_[1], 16) < 0)
            return false;
        *value = static_cast<uint32_t>(digitOf(at_[0], 16) * 16 + digitOf(at_[1], 16));
        at_ += 2;
        return true;
    }
    bool mark(uint32_t* value) {
        uint32_t total = 0;
        for (int i = 0; i < 4; ++i) {
            uint32_t part = 0;
            if ((i > 0 && !literal(" ")) || !byte(&part))
                return false;
            // The first pair is the lowest byte, so "01 02 03 04" gives 0x04030201.
            total |= part << (8 * i);
        }
        *value = total;
        return true;
    }
    // Reads a quoted text of at most 15 bytes. A shorter one leaves the rest of `field` untouched,
    // so the caller must pass it zeroed, as fresh AnswerFacts are.
    bool correlator(unsigned char* field) {
        if (!literal("\""))
            return false;
        for (size_t size = 0; !literal("\"");) {
            // The loop looks for the closing quote first, so exactly 15 bytes followed by a quote
            // pass and a sixteenth byte fails.
            if (at_ == end_ || size == 15)
                return false;
            uint32_t value = static_cast<unsigned char>(*at_);
            // `value` already holds the current character, so a backslash that does not start "\x"
            // is taken as itself.
            if (literal("\\x")) {
                if (!byte(&value))
                    return false;
            } else {
                ++at_;
            }
            field[size++] = static_cast<unsigned char>(value);
        }
        return true;
    }
    // A code's name, then its number as codeText writes it.
    bool code(uint32_t* value) {
        while (at_ < end_ && *at_ != ' ') ++at_;
        // When " (" is missing, the reader stands at a space or at the end, and the number below
        // fails for want of a digit.
        const bool negative = literal(" (") && literal("-");
        if (!number(10, value))
            return false;
        // Negated in 64 bits and cut to 32, so "-1" becomes 0xffffffff, the form in which the
        // facts hold a return code.
        if (negative)
            *value = static_cast<uint32_t>(-static_cast<int64_t>(*value));
        uint32_t ignored;
        // The hex form must be there after a negative number, but its value is not compared here;
        // readAnswerFacts does that by making the message again.
        return (!negative || (literal(", 0x") && number(16, &ignored))) && literal(")");
    }
    bool method(const char** name) {
        for (const char* candidate : kMethods) {
            const char* const start = at_;
            // The name must end at a comma or at the end of the text, so that a name which merely
            // begins like a candidate is not taken for it.
            if (literal(candidate) && (done() || *at_ == ',')) {
                *name = candidate;
                return true;
            }
            // A candidate may have matched without its comma, so the position goes back before the
            // next one is tried.
            at_ = start;
        }
        return false;
    }

  private:
    // Gives -1 for anything that is no digit in `base`. Upper-case hex is refused, since the
    // messages are written in lower case.
    static int digitOf(char c, int base) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (base == 16 && c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    }
    const char* at_;
    const char* end_;
};

// Takes `form` from the front of the reader's text, its slots' values into `facts`; false when
// the text has another form.
bool readForm(Reader& reader, AnswerFacts& facts, const char* form) {
    // Walks the form just as renderForm does, so a new slot type needs a case in both. On failure
    // `facts` may be partly filled and must be dropped.
    for (const char* at = form; *at;) {
        if (*at != '{') {
            // The fixed text up to the next slot, or to the end of the form when no slot follows,
            // is matched in one piece.
            const char* const brace = std::strchr(at, '{');
            const std::string text(at, brace ? static_cast<size_t>(brace - at) : std::strlen(at));
            if (!reader.literal(text.c_str()))
                return false;
            at += text.size();
            continue;
        }
        const char which = at[1];
        const char type = at[2] == '}' ? which : at[2];
        at += at[2] == '}' ? 3 : 4;
        // Port and minor are read into this local first, because targetOf would point them at
        // `also`.
        uint32_t number = 0;
        const SlotTarget target = targetOf(facts, which);
        bool ok;
        switch (type) {
            case 'M':
                ok = reader.method(&facts.request.method);
                break;
            case 'd':
                ok = reader.number(10, target.number);
                break;
            case 'm':
                ok = reader.mark(target.number);
                break;
            case 'c':
                ok = reader.correlator(target.correlator);
                break;
            case 'j':
                ok = reader.hex(target.number);
                // The name is optional, so the result is ignored; whether it belongs to this value
                // shows when the message is made again.
                reader.literal(" (HS_ERROR)");
                break;
            case 'k':
                ok = reader.code(target.number);
                break;
            default:  // h, P, N
                ok = reader.hex(which == 'P' || which == 'N' ? &number : target.number);
                break;
        }
        if (which == 'P')
            facts.request.port = number;
        if (which == 'N')
            facts.request.minor = static_cast<uint8_t>(number);
        // The minor is one byte: without this check 0x102 would be cut to 0x02 and pass.
        if (!ok || (which == 'N' && number > 0xFF))
            return false;
    }
    return true;
}

}  // namespace

// The forms of rejected header fields follow the check's faults.
static_assert(static_cast<int>(Form::mark) == static_cast<int>(HeaderFault::mark) &&
                  static_cast<int>(Form::failure_length) ==
                      static_cast<int>(HeaderFault::failure_length),
              "a fault is its form");

// `context` is appended as it stands, so it must bring its own leading space or punctuation. It
// appears only in the text for a close or a reset.
hwsclient::Error readFailure(int error, const std::string& peer, const std::string& context) {
    // The server's reset ends the connection as its close does.
    if (error == 0 || error == ECONNRESET)
        return hwsclient::Error(
            HWS_RC_CONNECTION_CLOSED,
            std::string("connection ") + (error ? "reset" : "closed") + " by " + peer + context);
    return hwsclient::Error(HWS_RC_BAD_RESPONSE, "read from " + peer + ": " + std::strerror(error));
}

hwsclient::Error tooLongError(const Request& request) {
    return hwsclient::Error(HWS_RC_WRITE_FAILED,
                            "request of " + std::to_string(request.payloadLength()) +
                                " payload bytes: the header's length field holds at most " +
                                std::to_string(MAX_PAYLOAD));
}

// Reads `header` at fixed offsets up to byte 28, the last of the correlator's 15, so the header
// must be whole. The request stays at its default until the caller sets it, which must come before
// answerMessage.
AnswerFacts rejectionFacts(const HeaderVerdict& verdict, const unsigned char* header,
                           const ExpectedAnswer& expected) {
    AnswerFacts facts;
    facts.form = static_cast<Form>(verdict.fault);
    switch (verdict.fault) {
        case HeaderFault::mark:
            // Puts byte 0 lowest, as markText expects. Byte 3 is widened to unsigned before its
            // shift, since a value of 0x80 or more would reach the sign bit of an int.
            facts.received = static_cast<uint32_t>(header[0] | header[1] << 8 | header[2] << 16 |
                                                   static_cast<uint32_t>(header[3]) << 24);
            facts.expected = HS_BOP;
            break;
        case HeaderFault::foreign_major:
            facts.received = header[4];
            facts.expected = expected.major;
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
            std::memcpy(facts.received_correlator, header + 14, sizeof facts.received_correlator);
            std::memcpy(facts.expected_correlator, expected.correlator,
                        sizeof facts.expected_correlator);
            break;
        case HeaderFault::minor:
            facts.received = header[5];
            facts.expected = expected.good_minor;
            facts.also = expected.bad_minor;
            break;
        case HeaderFault::failure_length:
        case HeaderFault::none:
            facts.received = verdict.announced;
            // The size of the return code, which is all that a failure answer's payload may hold.
            facts.expected = 4;
            break;
    }
    return facts;
}

std::string codeText(int code) {
    std::string text = std::string(hwsclient::codeName(code)) + " (" + std::to_string(code);
    if (code < 0) {
        // The longest text, a comma, a space, "0x" and 8 digits, is 12 characters and its
        // terminator.
        char hex[16];
        snprintf(hex, sizeof hex, ", 0x%08x", static_cast<unsigned int>(code));
        text += hex;
    }
    return text + ")";
}

std::string answerMessage(const AnswerFacts& facts) {
    AnswerFacts copy = facts;
    std::string out;
    renderForm(copy, formText(facts.form), out);
    renderForm(copy, kRequestText, out);
    return out;
}

int answerCode(const AnswerFacts& facts) {
    return facts.form == Form::failure ? static_cast<int>(facts.received) : HWS_RC_BAD_RESPONSE;
}

// For "answer rejected: cage 3 is not the request's 5 (request: query, virtual port 0x1, minor
// 0x2)" with code 1202, the facts are Form::cage, received 3, expected 5 and that request. Text
// put before a message, as the Engine does for the other requests of a broken stream, makes it
// match no form. `*facts` is written only on success.
bool readAnswerFacts(int code, const std::string& message, AnswerFacts* facts) noexcept try {
    for (const FormText& entry : kForms) {
        // Fresh facts for each form, so that values read by a form that failed halfway do not leak
        // into the next.
        AnswerFacts found;
        found.form = entry.form;
        Reader reader(message);
        if (!readForm(reader, found, entry.text) || !readForm(reader, found, kRequestText) ||
            !reader.done())
            continue;
        // The facts are the message's only when they make it again, with the error's code.
        if (answerCode(found) != code || answerMessage(found) != message)
            return false;
        *facts = found;
        return true;
    }
    return false;
} catch (const std::bad_alloc&) {
    return false;
}

}  // namespace hws
