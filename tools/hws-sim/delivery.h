// How an answer goes out once the fault rules that hit its request have had their say. The
// kinds' rows in faults.cpp set its fields; the session reads them and asks the functions
// below, so that a new way of sending an answer needs no change in the session.
#ifndef HWS_SIM_DELIVERY_H
#define HWS_SIM_DELIVERY_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "answer.h"

struct Delivery {
    // What the session reads as it stands.
    unsigned int read_pause_ms = 0;  // reading stops after the request's header
    unsigned int delay_header_ms = 0;
    bool no_answer = false;
    size_t copies = 1;
    bool swap = false;                  // held back and sent after the next request's answer
    std::optional<size_t> close_after;  // the connection ends after these bytes of the answer
    bool reset = false;                 // it ends with a reset, not a close
    std::vector<std::string> faults;    // descriptions of the rules applied

    // What the session reads through end(), next() and corrupt().
    unsigned int delay_payload_ms = 0;
    size_t piece = 0;  // 0: in one piece
    unsigned int gap_ms = 0;
    uint64_t bps = 0;                                   // 0: as fast as the connection takes it
    std::vector<std::pair<size_t, Bytes>> corruptions;  // offset and mask

    // Whether nothing shapes the answer's way out (a delay, pieces, a rate, swap, the end of
    // the connection): it goes out whole as soon as it is made, and may share a write with the
    // answers due beside it.
    bool plain() const {
        return delay_header_ms == 0 && delay_payload_ms == 0 && piece == 0 && bps == 0 && !swap &&
               !close_after && !reset;
    }

    // The bytes of the stream to send for an answer of `answer_size` bytes.
    size_t end(size_t answer_size) const;

    // The next stretch of the stream, [sent, until), goes out `wait_ms` after `now`.
    struct Step {
        unsigned int wait_ms;
        size_t until;
    };
    Step next(size_t sent, size_t end, std::chrono::steady_clock::time_point now);

  private:
    std::chrono::steady_clock::time_point throttle_start_{};
};

// XORs the corruptions of `delivery` into the answer's wire bytes; the payload is copied into
// the answer first, so that bytes held elsewhere stay as they are.
void corrupt(const Delivery& delivery, Answer& answer,
             std::array<unsigned char, HS_HEADER_SIZE>& wire_header);

#endif  // HWS_SIM_DELIVERY_H
