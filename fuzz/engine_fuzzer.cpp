// Fuzz target of the sans-I/O engine: arbitrary answer bytes, and answers made from the
// requests written, one field made wrong or none, against requests in flight, with writes cut
// anywhere, deadlines, disconnects and cancellations in between. No socket: bytes alone.
//
//   input := depth op*
//   op    := 0 kind timeout              submit (kind % 5: version query, list, older and newer
//                                        pass-through, too long; timeout 10 ms a step, 255 none)
//          | 1 count                     write `count` bytes of output (0: all of it)
//          | 2 count byte*               receive `count` raw bytes
//          | 3 which minor length fault  receive an answer to the `which`-th request written on
//                                        this connection: good, failure or another minor,
//                                        `length` payload bytes, one field made wrong or none
//          | 4 ms                        the clock moves on
//          | 5 | 6 | 7                   connected(), disconnect(1205), fail(1207)
//          | 8 which written             cancel(): the `which`-th request submitted, also when
//                                        written when `written` is odd
//
// What must hold: every request completes exactly once (all of them once the input ends and
// the rest is failed); an error never has code 0; no more than `depth` are in flight; and what
// the engine writes are whole requests whose correlators count up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "hs_constants.h"
#include "hwsclient/engine.h"
#include "hwskit/header.h"

namespace {

using hwsclient::Engine;
using hwsclient::Request;
using Bytes = std::vector<unsigned char>;

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

void check(bool holds) {
    if (!holds)
        abort();
}

// The requests written on the current connection, cut out of the bytes as they go out.
struct Written {
    Bytes partial;
    std::vector<Bytes> requests;
    long last = -1;  // the correlator number of the last request written

    void reset() {
        partial.clear();
        requests.clear();
    }
    void add(const uint8_t* data, size_t size) {
        partial.insert(partial.end(), data, data + size);
        while (partial.size() >= HS_HEADER_SIZE) {
            const hwskit::Header header = hwskit::decodeHeader(partial.data());
            check(header.bop == HS_BOP);
            const size_t whole = HS_HEADER_SIZE + header.length;
            if (partial.size() < whole)
                return;
            check(std::memcmp(header.corr, "HwSComm:", 8) == 0);
            const long number =
                std::strtol(reinterpret_cast<const char*>(header.corr) + 8, nullptr, 10);
            // A request too long to write takes its number all the same.
            check(number > last || number == 0);
            last = number;
            requests.emplace_back(partial.begin(), partial.begin() + static_cast<long>(whole));
            partial.erase(partial.begin(), partial.begin() + static_cast<long>(whole));
        }
    }
};

Request requestOf(uint8_t kind) {
    hwsclient::PassThru command;
    command.port = 0x0101;
    command.cage = 2;
    command.command = {0x01, 0x02, 0x03};
    switch (kind % 5) {
        case 1:
            return Request::vkBpaList(7);
        case 2:
            return Request::passThrough(command);
        case 3:
            command.newer = true;
            command.dca = kind & 8;
            return Request::passThrough(command);
        case 4:
            return Request::query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE,
                                  QUERY_VERSION_FAILURE, Bytes(0x10000));
        default:
            return Request::query(QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE,
                                  QUERY_VERSION_FAILURE);
    }
}

// An answer to `request`: its minor + 1 (the response), + 2 (the failure) or another, with
// `length` payload bytes (a failure's a return code when 4). `fault` picks the field made wrong
// (or none), the newer form's response (bit 7) and the payload's bytes.
Bytes answerTo(const Bytes& request, uint8_t minor, uint8_t length, uint8_t fault) {
    hwskit::Header header = hwskit::decodeHeader(request.data());
    const bool newer = header.major == HS_FSP_MAJOR;
    const uint8_t good =
        newer ? ((fault & 0x80) ? VK_BPA_PASSTHROUGH_RESPONSE : FSP_PASSTHROUGH_RESPONSE)
              : static_cast<uint8_t>(header.minor + 1);
    const uint8_t kinds[] = {good, static_cast<uint8_t>(good + 1), minor};
    header.minor = kinds[minor % 3];
    header.length = length;
    header.trailer = 0;
    switch (fault % 8) {
        case 1:
            header.bop ^= 1u << (fault % 32);
            break;
        case 2:
            header.major ^= 0x10;
            break;
        case 3:
            header.vport += 1;
            break;
        case 4:
            header.cage += 1;
            break;
        case 5:
            header.corr[8] ^= 1;
            break;
        default:
            break;
    }
    Bytes answer = hwskit::encodeHeader(header);
    for (uint8_t i = 0; i < length; ++i) answer.push_back(static_cast<unsigned char>(fault + i));
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const size_t depth = 1 + in.next() % 8;
    Engine engine(depth);
    Engine::Clock::time_point now = Engine::Clock::time_point() + std::chrono::hours(1);
    std::map<std::uint64_t, int> completions;  // ticket: times completed
    std::uint64_t submitted = 0;
    Written written;
    bool was_open = false;

    auto collect = [&] {
        while (auto done = engine.completed()) {
            check(done->ticket >= 1 && done->ticket <= submitted);
            check(++completions[done->ticket] == 1);
            if (done->result)
                check(done->result.value().data.size() <= hwskit::HS_MAX_PAYLOAD);
            else
                check(done->result.error().code() != 0);
        }
        check(engine.inFlight() <= depth);
        if (!engine.open() || !was_open)
            written.reset();
        was_open = engine.open();
    };

    while (in.more()) {
        switch (in.next() % 9) {
            case 0: {
                const Request request = requestOf(in.next());
                const uint8_t timeout = in.next();
                engine.submit(request,
                              timeout == 255 ? std::chrono::milliseconds::max()
                                             : std::chrono::milliseconds(10 * timeout),
                              now);
                ++submitted;
                break;
            }
            case 1: {
                const size_t count = in.next();
                auto [bytes, available] = engine.output();
                const size_t part = count == 0 ? available : std::min<size_t>(count, available);
                written.add(bytes, part);
                engine.written(part);
                break;
            }
            case 2: {
                const size_t count = in.next();
                const size_t part = std::min(count, in.size - in.at);
                engine.receive(in.data + in.at, part);
                in.at += part;
                break;
            }
            case 3: {
                const uint8_t which = in.next();
                const uint8_t minor = in.next();
                const uint8_t length = in.next();
                const uint8_t fault = in.next();
                if (written.requests.empty())
                    break;
                const Bytes answer = answerTo(written.requests[which % written.requests.size()],
                                              minor, length, fault);
                engine.receive(answer.data(), answer.size());
                break;
            }
            case 4:
                now += std::chrono::milliseconds(in.next());
                engine.tick(now);
                check(engine.nextDeadline() > now);
                break;
            case 5:
                engine.connected();
                written.reset();
                break;
            case 6:
                engine.disconnect(hwsclient::Error(1205, "connection closed"));
                break;
            case 7:
                engine.fail(hwsclient::Error(1207, "cancelled"));
                break;
            default: {
                const uint8_t which = in.next();
                const hwsclient::Error sent(1207, "cancelled after it was written");
                if (submitted > 0)
                    engine.cancel(which % submitted + 1, hwsclient::Error(1207, "cancelled"),
                                  in.next() % 2 ? &sent : nullptr);
                break;
            }
        }
        collect();
    }
    engine.fail(hwsclient::Error(1207, "cancelled"));
    collect();
    check(completions.size() == submitted);
    return 0;
}
