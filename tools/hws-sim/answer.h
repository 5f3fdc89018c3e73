// An answer as it goes on the wire.
#ifndef HWS_SIM_ANSWER_H
#define HWS_SIM_ANSWER_H

#include <algorithm>
#include <array>
#include <cstddef>

#include "hs_constants.h"
#include "kit.h"

// The 30-byte header, then the payload in two parts: `head`, held by the answer, and
// `body`, bytes held elsewhere (the inventory, or the request being answered) that are sent
// without being copied. The header's length field always announces the payload's size.
struct Answer {
    Header header{};
    Bytes head;
    const unsigned char* body = nullptr;
    size_t body_size = 0;
    // The failure minor of the request answered, for faults that turn it into a failure.
    unsigned char failure_minor = 0;

    // Copies the bytes held elsewhere into the answer, so that they may change or go while
    // it is still to be sent.
    void own() {
        if (body_size == 0)
            return;
        head.insert(head.end(), body, body + body_size);
        body = nullptr;
        body_size = 0;
    }

    size_t payloadSize() const { return head.size() + body_size; }
    size_t size() const { return HS_HEADER_SIZE + payloadSize(); }

    std::array<unsigned char, HS_HEADER_SIZE> wireHeader() const {
        Header sealed = header;
        sealed.length = static_cast<uint16_t>(payloadSize());
        std::array<unsigned char, HS_HEADER_SIZE> wire{};
        encodeHeader(sealed, wire.data());
        return wire;
    }

    // Calls part(data, size) for each stretch of the wire bytes [from, to), in order;
    // `wire_header` is the result of wireHeader().
    template <class Part>
    void forEachPart(const std::array<unsigned char, HS_HEADER_SIZE>& wire_header, size_t from,
                     size_t to, Part part) const {
        const std::pair<const unsigned char*, size_t> pieces[] = {
            {wire_header.data(), HS_HEADER_SIZE}, {head.data(), head.size()}, {body, body_size}};
        size_t start = 0;
        for (const auto& [data, size] : pieces) {
            const size_t begin = std::max(from, start);
            const size_t end = std::min(to, start + size);
            if (begin < end)
                part(data + (begin - start), end - begin);
            start += size;
        }
    }
};

#endif  // HWS_SIM_ANSWER_H
