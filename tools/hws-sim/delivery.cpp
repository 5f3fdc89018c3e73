#include "delivery.h"

#include <algorithm>

namespace {

// The pieces a second in which a throttled answer goes out.
const uint64_t THROTTLE_PIECES_PER_SECOND = 50;

}  // namespace

size_t Delivery::end(size_t answer_size) const {
    return no_answer ? 0 : std::min(answer_size * copies, close_after.value_or(SIZE_MAX));
}

Delivery::Step Delivery::next(size_t sent, size_t end, std::chrono::steady_clock::time_point now) {
    unsigned int ms = 0;
    size_t until = end;
    if (delay_payload_ms > 0) {
        if (sent < HS_HEADER_SIZE)
            until = std::min<size_t>(until, HS_HEADER_SIZE);
        if (sent == HS_HEADER_SIZE)
            ms += delay_payload_ms;
    }
    if (piece > 0) {
        if (sent > 0)
            ms += gap_ms;
        until = std::min(until, sent + piece);
    }
    if (bps > 0) {
        // Each piece goes out when the rate allows the bytes before it.
        until =
            std::min<size_t>(until, sent + std::max<uint64_t>(1, bps / THROTTLE_PIECES_PER_SECOND));
        if (sent == 0)
            throttle_start_ = now;
        // The wait is measured from the start of the stream, so a late call does not push back the
        // pieces after it. At 1000 bytes a second a piece has 1000 / 50 = 20 bytes, and with 40
        // sent the next is due 40 ms after the start.
        const auto due = throttle_start_ + std::chrono::microseconds(sent * 1000000 / bps);
        if (due > now)
            ms = std::max(ms, static_cast<unsigned int>(
                                  std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
    }
    return {ms, until};
}

void corrupt(const Delivery& delivery, Answer& answer,
             std::array<unsigned char, HS_HEADER_SIZE>& wire_header) {
    if (delivery.corruptions.empty())
        return;
    answer.own();
    for (const auto& [offset, mask] : delivery.corruptions) {
        for (size_t i = 0; i < mask.size(); ++i) {
            const size_t at = offset + i;
            if (at < HS_HEADER_SIZE)
                wire_header[at] ^= mask[i];
            else if (at - HS_HEADER_SIZE < answer.head.size())
                answer.head[at - HS_HEADER_SIZE] ^= mask[i];
        }
    }
}
