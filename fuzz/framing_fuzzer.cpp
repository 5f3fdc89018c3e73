// Fuzz target of the simulator's request framing: the input is a client's byte stream, cut
// into reads of the sizes its first bytes name, framed as a session frames it. Every message
// framed must be a header with the right mark and exactly the payload it announces, taken in
// order from the stream; a bad mark must end the framing where it stands; nothing is lost.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framing.h"

namespace {

void require(bool promise) {
    if (!promise)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

// The first byte says how many read sizes follow (1 to 8), each a byte: 0 reads all the part
// wants, n reads at most n bytes. The rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t sizes = std::min<size_t>(size - 1, data[0] % 8 + 1);
    const uint8_t* reads = data + 1;
    const uint8_t* stream = reads + sizes;
    const size_t length = size - 1 - sizes;

    Framing framing;
    size_t at = 0;     // bytes of the stream taken
    size_t start = 0;  // where the message being framed begins
    bool header = false;
    for (size_t read = 0;; ++read) {
        const size_t limit =
            sizes == 0 || reads[read % sizes] == 0 ? SIZE_MAX : reads[read % sizes];
        const size_t got = std::min({limit, framing.wanted(), length - at});
        std::memcpy(framing.space(), stream + at, got);
        at += got;
        const Framing::Step step = framing.take(got);
        const Bytes& message = framing.message();
        require(framing.received() == at - start);
        require(std::equal(message.begin(), message.begin() + static_cast<long>(at - start),
                           stream + start));
        if (step == Framing::Step::bad_mark) {
            require(!header && at - start == HS_HEADER_SIZE && getLe32(stream + start) != HS_BOP);
            require(framing.take(0) == Framing::Step::bad_mark);
            break;
        }
        if (step == Framing::Step::header) {
            require(!header && at - start == HS_HEADER_SIZE && framing.header().bop == HS_BOP);
            require(message.size() == HS_HEADER_SIZE + framing.header().length);
            header = true;
            continue;
        }
        if (step == Framing::Step::message) {
            require(header && message.size() == at - start && framing.wanted() == 0);
            require(message.size() == HS_HEADER_SIZE + hwskit::getLe16(stream + start + 6));
            framing.restart();
            require(framing.wanted() == HS_HEADER_SIZE && framing.received() == 0);
            start = at;
            header = false;
            continue;
        }
        require(framing.wanted() > 0);
        if (at == length)
            break;  // the stream ends inside a message
    }
    require(at <= length);
    return 0;
}
