// How a byte stream is cut into messages: a header, its mark checked, then the payload its
// length announces. Without sockets: a reader puts the bytes it gets at space(), at most
// wanted() of them, and take() says what they complete. A session frames its client's
// requests with it and the proxy its upstream's answers.
#ifndef HWS_SIM_FRAMING_H
#define HWS_SIM_FRAMING_H

#include <cstddef>

#include "kit.h"

class Framing {
  public:
    enum class Step {
        more,      // the current part, header or payload, still wants bytes
        header,    // the header is whole and its mark right: the payload comes next
        message,   // the message is whole
        bad_mark,  // the header's mark is wrong: the stream cannot be framed further
    };

    Framing() { restart(); }
    // Begins the next message.
    void restart();
    // Where the next bytes go, and how many the current part still wants.
    unsigned char* space() { return message_.data() + got_; }
    size_t wanted() const { return message_.size() - got_; }
    // Takes `got` bytes written at space(); more than wanted() are not taken.
    Step take(size_t got);

    // The header, once take() has said Step::header.
    const Header& header() const { return header_; }
    // The bytes taken of the message: the whole message after Step::message.
    const Bytes& message() const { return message_; }
    size_t received() const { return got_; }

  private:
    enum class Phase { header, payload, done, bad } phase_ = Phase::header;
    Bytes message_;
    Header header_{};
    size_t got_ = 0;
};

#endif  // HWS_SIM_FRAMING_H
