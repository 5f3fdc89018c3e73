// --verbose: the request's header and the answer's, field by field. The request header is
// rebuilt here as the library sends it; of the answer header, hwsq knows what the library
// checked, what it returns, and what its trace records, or the Client's messages, name. Each
// field says where it came from.
#ifndef HWSQ_HEADERS_H
#define HWSQ_HEADERS_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "call.h"
#include "hwskit/header.h"

namespace hwsq {

// What a subcommand's request puts into the header, and which answer minors it accepts.
struct RequestShape {
    unsigned char major = 0;
    unsigned char minor = 0;
    unsigned char response = 0;  // the answer minor of success
    unsigned char failure = 0;   // the answer minor of the hardware server's failure answer
    uint32_t vport = 0;
    unsigned char cage = 0;
    size_t length = 0;  // payload bytes after the header
};

enum class From {
    rebuilt,  // the request as hwsq computes that the library built it
    wire,     // the answer header's bytes, attached to a library record
    record,   // named in the text of the library's rejection record
    message,  // named in the Client's error message
    checked,  // the library checked that the answer carries the request's value
    library,  // what the library returns: getPayloadLength()
    client,   // what the Client returns: the size of its answer
    unknown,
    unreported,  // not known: the Client writes no trace records
};

struct Field {
    From from = From::unknown;
    uint32_t number = 0;     // every field but the correlator
    std::string correlator;  // its text up to the NUL, unprintable bytes as \xNN
};

struct HeaderView {
    Field major, minor, length, vport, cage, correlator;
    std::string rejected;  // the field whose check failed; empty when none is known
};

// The request header of the `made`th exchange (from 0) on one instance of the library.
HeaderView requestView(const RequestShape& shape, unsigned long made);

// The answer header of `answer` to `request`, from the records the call wrote or, `client`
// (through --connect), from the Client's message.
HeaderView answerView(const RequestShape& shape, const HeaderView& request, const Answer& answer,
                      const std::vector<std::string>& records, bool client);

// The 30 header bytes that a pass-through's failure record attaches, if it is among `records`.
std::optional<hwskit::Header> recordedHeader(const std::vector<std::string>& records);

// "> request ..." and "< answer ..." lines, a field a line.
std::string headersText(const HeaderView& request, const HeaderView& answer);
// {"request": {...}, "answer_header": {...}}: each field {"value", "name", "from"}.
nlohmann::ordered_json headersJson(const HeaderView& request, const HeaderView& answer);

}  // namespace hwsq

#endif  // HWSQ_HEADERS_H
