// --verbose: the request's header and the answer's, field by field. The request header is
// rebuilt from the protocol core's request, as the library sends it; of the answer header,
// hwsq knows what the library checked and returns, the header bytes that a pass-through's
// failure record carries, and the rejection that the Client's Error holds. Each field says
// where it came from.
#ifndef HWSQ_HEADERS_H
#define HWSQ_HEADERS_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "hwskit/header.h"
#include "request.h"

namespace hwsq {

enum class From {
    rebuilt,  // the request as hwsq computes that the library built it
    wire,     // the answer header's bytes, attached to a library record
    message,  // the Client's Error: its rejection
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
    // A 1202 of a list or a query on the legacy face, whose records carry no header bytes: not
    // even the field that failed is known.
    bool unrecorded = false;
};

// The header of `request` with its 16 `correlator` bytes.
HeaderView requestView(const hws::Request& request, const unsigned char* correlator);

// The answer header of `answer` to `request`, sent with `correlator` as `sent` shows it:
// through the Client (`client`) from its Error, else from the header bytes among the call's
// `records`.
HeaderView answerView(const hws::Request& request, const unsigned char* correlator,
                      const HeaderView& sent, const Answer& answer,
                      const std::vector<std::string>& records, bool client);

// The 30 header bytes that a pass-through's failure record attaches, if it is among `records`.
std::optional<hwskit::Header> recordedHeader(const std::vector<std::string>& records);

// "> request ..." and "< answer ..." lines, a field a line.
std::string headersText(const HeaderView& request, const HeaderView& answer);
// {"request": {...}, "answer_header": {...}}: each field {"value", "name", "from"}.
nlohmann::ordered_json headersJson(const HeaderView& request, const HeaderView& answer);

}  // namespace hwsq

#endif  // HWSQ_HEADERS_H
