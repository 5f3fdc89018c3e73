// Fault injection: rules that make the simulator misbehave on chosen requests.
#ifndef HWS_SIM_FAULTS_H
#define HWS_SIM_FAULTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "answer.h"
#include "config_field.h"

enum class FaultKind {
    delay_header,   // wait before the answer's header
    delay_payload,  // wait between the answer's header and its payload
    split,          // send the answer in pieces, with a gap between them
    close_after,    // close the connection after some bytes of the answer
    no_answer,      // send nothing, go on with the next request
    wrong,          // a wrong value in one header field
    hs_error,       // an HS_ERROR answer with a payload
    failure,        // a failure answer with a given return code and payload length
    stale,          // the answer to the connection's previous request
    stall,          // stop reading the connection for a time after the request's header
    corrupt,        // answer bytes at an offset XORed with a mask
    duplicate,      // the answer sent twice
    swap,           // the answer held back and sent after the next request's
    reset,          // the connection ended with a reset after some bytes of the answer
    throttle,       // the answer at a given number of bytes per second
};

enum class HeaderField { mark, major, minor, vport, cage, correlator };

struct FaultRule {
    // Which requests the rule applies to; a field left empty matches any request.
    std::optional<unsigned char> major;
    std::optional<unsigned char> minor;
    std::optional<uint32_t> vport;
    uint64_t nth_first = 1;  // the n-th request of a connection, counted from 1
    uint64_t nth_last = UINT64_MAX;
    double p = 1;  // the chance that a matching request is hit

    FaultKind kind = FaultKind::no_answer;
    unsigned int ms = 0;         // delay_header, delay_payload, stall
    unsigned int jitter_ms = 0;  // the delay drawn from ms +/- jitter_ms
    size_t piece = 0;            // split: bytes per piece
    unsigned int gap_ms = 0;     // split
    size_t bytes = 0;            // close_after, reset
    size_t offset = 0;           // corrupt: where the mask starts in the answer's wire bytes
    uint64_t bps = 0;            // throttle: bytes per second
    HeaderField field = HeaderField::mark;
    std::optional<uint32_t> value;  // wrong: the value sent instead, for a number field
    Bytes data;       // wrong correlator: the bytes sent; hs_error: the payload; corrupt: the mask
    uint32_t rc = 0;  // failure
    size_t length = 4;        // failure: payload length, the return code cut or padded
    std::string description;  // "kind,key=value...", as the log shows it

    bool matches(const Header& request, uint64_t nth) const;
};

// How an answer goes out once the rules have been applied.
struct Delivery {
    unsigned int delay_header_ms = 0;
    unsigned int delay_payload_ms = 0;
    size_t piece = 0;  // 0: in one piece
    unsigned int gap_ms = 0;
    std::optional<size_t> close_after;
    bool reset = false;  // the connection ends with a reset, not a close
    bool no_answer = false;
    size_t copies = 1;  // 2 for duplicate: the answer sent twice
    bool swap = false;
    uint64_t bps = 0;                                   // 0: as fast as the connection takes it
    std::vector<std::pair<size_t, Bytes>> corruptions;  // offset and mask
    std::vector<std::string> faults;                    // descriptions of the rules applied
};

// A rule of the configuration file's "faults" array.
FaultRule parseFaultRule(const Field& field);
// A rule in the form of --fault: "KIND[,KEY=VALUE...]" with the keys of the JSON form.
FaultRule parseFaultOption(const std::string& text);
// Whether any rule is of `kind`.
bool hasKind(const std::vector<FaultRule>& rules, FaultKind kind);

std::vector<const FaultRule*> matchingRules(const std::vector<FaultRule>& rules,
                                            const Header& request, uint64_t nth);
// The milliseconds for which the matching rules stop the reading after the header.
unsigned int stallOf(const std::vector<const FaultRule*>& rules);
// Applies the matching rules, in order, to `answer` to `request`. `previous` holds the wire
// bytes of the connection's previous answer, or is null on its first request.
Delivery applyFaults(const std::vector<const FaultRule*>& rules, const Header& request,
                     Answer& answer, const Bytes* previous);
// XORs the corruptions of `delivery` into the answer's wire bytes; the payload is copied into
// the answer first, so that bytes held elsewhere stay as they are.
void corrupt(const Delivery& delivery, Answer& answer,
             std::array<unsigned char, HS_HEADER_SIZE>& wire_header);

#endif  // HWS_SIM_FAULTS_H
