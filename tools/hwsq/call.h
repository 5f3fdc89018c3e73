// One call of the client library, from a request checked in full to the answer it brought.
#ifndef HWSQ_CALL_H
#define HWSQ_CALL_H

#include <cstdint>
#include <string>

#include "input.h"

namespace hwsq {

enum class Method { bpas, vkBpas, fsps, query, passThru };

struct Request {
    Method method = Method::bpas;
    uint32_t connection_manager = 0;  // vk-bpas, fsps
    unsigned char request = 0;        // query: the three minor codes
    unsigned char response = 0;
    unsigned char failure = 0;
    Bytes data;         // query payload, or the pass-through command
    uint32_t port = 0;  // pass-through
    unsigned char cage = 0;
    bool data_expected = true;
    bool newer = false;
    bool dca = false;
};

// The longest payload each form can announce in the header's 16-bit length field; the newer
// pass-through puts a 24-byte inner header before the command.
const size_t kMaxPayload = 0xFFFF;
const size_t kMaxNewerCommand = kMaxPayload - 24;

struct Answer {
    int rc = 0;              // the library's result code; for a pass-through, the status value
    bool completed = false;  // the exchange succeeded (a pass-through whatever its status)
    Bytes bytes;             // the payload, or the pass-through's answer data
};

// Connects to the hardware server, makes the one call and copies out its answer.
Answer perform(const Request& request);

}  // namespace hwsq

#endif  // HWSQ_CALL_H
