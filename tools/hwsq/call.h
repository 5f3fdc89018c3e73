// One call of the client library, from a connection to the answer it brought.
#ifndef HWSQ_CALL_H
#define HWSQ_CALL_H

#include <functional>
#include <optional>
#include <string>

#include "input.h"

class HwServrComm;

namespace hwsq {

// The longest payload each form can announce in the header's 16-bit length field; the newer
// pass-through puts a 24-byte inner header before the command.
const size_t kMaxPayload = 0xFFFF;
const size_t kMaxNewerCommand = kMaxPayload - 24;

struct Answer {
    int rc = 0;              // the library's result code; for a pass-through, the status value
    bool completed = false;  // the exchange succeeded (a pass-through whatever its status)
    bool status = false;     // rc of a completed answer is a pass-through's status value
    Bytes bytes;             // the payload, or the pass-through's answer data
    std::string note;        // what a failure's trace records tell beyond its code
    std::optional<size_t> length;  // of a completed answer: getPayloadLength()
};

// One method of the library on a connected instance, its answer copied out.
using Call = std::function<Answer(HwServrComm&)>;

// The answer of a method that returns the payload: `result` and result code `rc`.
Answer payloadAnswer(HwServrComm& comm, int rc, const unsigned char* result);

}  // namespace hwsq

#endif  // HWSQ_CALL_H
