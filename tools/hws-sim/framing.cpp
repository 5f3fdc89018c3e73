/*
 * Cuts a byte stream into messages in two stages: restart() sizes the buffer for a header, and
 * take() enlarges it by the announced length once the mark is right, so wanted() counts what the
 * current stage lacks.
 */
#include "framing.h"

#include <algorithm>

void Framing::restart() {
    message_.resize(HS_HEADER_SIZE);
    header_ = Header{};
    got_ = 0;
    phase_ = Phase::header;
}

Framing::Step Framing::take(size_t got) {
    got_ += std::min(got, wanted());
    switch (phase_) {
        case Phase::header:
            if (got_ < HS_HEADER_SIZE)
                return Step::more;
            header_ = decodeHeader(message_.data());
            if (header_.bop != HS_BOP) {
                phase_ = Phase::bad;
                return Step::bad_mark;
            }
            // The buffer keeps its capacity across messages: a request of the largest size
            // allocates once.
            message_.resize(HS_HEADER_SIZE + header_.length);
            // A message without payload wants 0 bytes from here on, and it takes another take(0)
            // to reach Step::message.
            phase_ = Phase::payload;
            return Step::header;
        case Phase::payload:
            if (wanted() > 0)
                return Step::more;
            phase_ = Phase::done;
            return Step::message;
        case Phase::done:
            return Step::message;
        case Phase::bad:
            break;
    }
    return Step::bad_mark;
}
