// hwsclient::Engine: requests into bytes, bytes into answers matched by correlator, with the
// protocol core's requests, header check and texts, and no I/O of its own.
#include "hwsclient/engine.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>

#include "block_cache.h"
#include "client_connect.h"
#include "client_message.h"
#include "engine_call.h"
#include "hs_constants.h"
#include "io.h"
#include "request_value.h"
#include "result_codes.h"

namespace hwsclient {

namespace {

using Clock = Engine::Clock;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// Room for input: two of the longest messages, so that a read may bring more than one.
const std::size_t kInputSize = 2 * (HS_HEADER_SIZE + hws::MAX_PAYLOAD);
// A single call's: a header and a short answer in one read; the payload of a longer one is
// read straight into its reply. Half a page more than 4 KB: the reply allocated next to it then
// starts half a page away from the payload it is copied from, not a few bytes, which the
// processor would take for the same addresses (loads stalled behind each store).
const std::size_t kCallInputSize = HS_HEADER_SIZE + 4096 + 2048;

std::string within(milliseconds timeout) {
    return " within " + std::to_string(timeout.count()) + " ms";
}

// The Client's method that sends what `request` sends, as the errors about its answer name it.
const char* methodOf(const hws::Request& request) {
    if (request.pass_through)
        return hws::kPassThrough;
    switch (request.minor) {
        case QUERY_GLOBAL_BPAS_REQUEST:
            return hws::kBpaList;
        case QUERY_VK_BPAS_REQUEST:
            return hws::kVkBpaList;
        case QUERY_FSPS_REQUEST:
            return hws::kFspList;
        default:
            return hws::kQuery;
    }
}

// The error about an answer to `request` (sent by the Client's `method`, or when null by the
// one that sends what it sends) that `facts` state.
Error answerError(hws::AnswerFacts facts, const hws::Request& request, const char* method) {
    facts.request = {method ? method : methodOf(request), request.port, request.minor};
    return hws::answerError(facts);
}

// `data` holding the bytes from `from` to `to`, its capacity kept.
Bytes filled(Bytes data, const unsigned char* from, const unsigned char* to) {
    data.assign(from, to);
    return data;
}

// What an answer that passed the header check, whole at `header`, gives its request: the
// reply, its data in `data`, or the error; `*breaks` when the stream cannot go on after it.
Result<Reply> replyTo(const hws::Request& request, const char* method,
                      const hws::HeaderVerdict& verdict, const unsigned char* header, Bytes data,
                      bool* breaks) {
    const unsigned char* payload = header + HS_HEADER_SIZE;
    const std::size_t length = verdict.announced;
    hws::AnswerFacts facts;
    if (verdict.failure_answer) {
        facts.form = hws::Form::failure;
        facts.received = static_cast<uint32_t>(hws::failureReturnCode(payload));
        if (facts.received != 0)
            return answerError(facts, request, method);
        facts.form = hws::Form::zero_return_code;
        facts.received = header[5];
    } else if (!request.pass_through) {
        return Reply{0, filled(std::move(data), payload, payload + length)};
    } else if (hws::holdsStatus(request, length)) {
        return Reply{payload[request.status_at],
                     filled(std::move(data), payload + request.data_at, payload + length)};
    } else {
        facts.form = hws::Form::no_status;
        facts.received = static_cast<uint32_t>(length);
        facts.expected = static_cast<uint32_t>(request.data_at);
    }
    *breaks = true;
    return answerError(facts, request, method);
}

struct Queued {
    std::uint64_t ticket;
    Request request;
    milliseconds timeout;
    Clock::time_point deadline;
    // A single call's: what it sends, its payload the caller's, its correlator already taken.
    const char* method = nullptr;
    bool lent = false;
    hws::Request wire{};
    unsigned char correlator[HS_CORRELATOR_SIZE] = {};
};

// A request written (or being written) and not answered. A ghost has completed already (its
// deadline passed, or it was failed); its answer, should it come, is read and dropped.
struct Flight {
    std::uint64_t ticket;
    Request request;    // kept until the stream ends: one none of whose bytes left goes again
    hws::Request wire;  // its payload pointer no longer valid: the header fields and minors
    unsigned char correlator[HS_CORRELATOR_SIZE];
    milliseconds timeout;
    Clock::time_point deadline;
    bool ghost;
    // A cancelled ghost's place is not counted towards the stream's break before its deadline:
    // the connection stays for its answer until then.
    bool kept = false;
    std::uint64_t begin = 0;       // the output's byte count before its first byte
    std::uint64_t end = 0;         // and after its last
    const char* method = nullptr;  // the Client's method that sent it; null: by its bytes
    bool offered = false;          // output() has given its bytes

    hws::ExpectedAnswer expected() const { return wire.expected(correlator); }
    std::uint64_t size() const { return end - begin; }
};

template <class T>
using Queue = hws::CachedDeque<T>;

}  // namespace

struct Engine::State {
    State(std::size_t most, std::int32_t first)
        : max_in_flight(most),
          sequence(first),
          blocks(most > SIZE_MAX / 4 ? SIZE_MAX : 2 * most + 8),
          queue(hws::Cached<Queued>(&blocks)),
          window(hws::Cached<Flight>(&blocks)),
          done(hws::Cached<Completion>(&blocks)) {}

    std::size_t max_in_flight;
    std::int32_t sequence;
    std::uint64_t tickets = 0;
    bool open = false;
    hws::BlockCache blocks;  // before the queues, which give their blocks back to it
    Queue<Queued> queue;
    // Whether the queue's deadlines rise from front to back, as they do when the requests
    // share a timeout: then the front's is the earliest.
    bool queue_in_order = true;
    Queue<Flight> window;  // in the order written
    // Whether the window's deadlines rise from front to back, as the queue's: then the first
    // that counts is the earliest.
    bool window_in_order = true;
    std::size_t ghosts = 0;
    Bytes out;
    std::size_t out_sent = 0;
    std::uint64_t output_total = 0;  // bytes of output ever given, and of them written
    std::uint64_t written_total = 0;
    Bytes in;
    std::size_t in_have = 0;
    Queue<Completion> done;
    std::optional<Completion> last;  // before those in `done`
    std::vector<Bytes> spare;        // buffers for replies' data, from reuse()
    std::string peer;
    // The single call's: its wording, no request kept for the next connection, the caller's
    // payload written from its memory (`lent`, what is left of it), and the answer's payload
    // read into `body` once its header is checked.
    bool single = false;
    const std::uint8_t* lent = nullptr;
    std::size_t lent_left = 0;
    bool direct = false;
    Bytes body;
    std::size_t body_have = 0;
    std::size_t body_front = 0;  // payload bytes before `body`'s, read into `in`
    int body_status = 0;

    Bytes spareBuffer() {
        if (spare.empty())
            return {};
        Bytes buffer = std::move(spare.back());
        spare.pop_back();
        return buffer;
    }

    void complete(std::uint64_t ticket, Result<Reply> result) {
        // A single call's completion waits in `last`, clear of the queue's blocks.
        if (single && !last && done.empty())
            last.emplace(Completion{ticket, std::move(result)});
        else
            done.push_back(Completion{ticket, std::move(result)});
    }

    // Ends the stream: every request in flight completes, the one at `culprit` (if any) with
    // `error` and the others with it named as the cause.
    void breakStream(std::size_t culprit, const Error& error) {
        endStream([&](std::size_t i) {
            return i == culprit
                       ? error
                       : Error(error.code(), "in flight when the stream broke: " + error.message());
        });
    }

    // Whether none of the bytes of the request in flight at `index` has been written.
    bool unsent(std::size_t index) const { return window[index].begin >= written_total; }

    // Ends the stream: each request in flight that was written, wholly or in part, completes
    // with what `why(index)` gives; those none of whose bytes left go back to the front of the
    // queue, for the next connection.
    template <class Why>
    void endStream(Why why) {
        std::deque<Queued> again;
        for (std::size_t i = 0; i < window.size(); ++i) {
            Flight& flight = window[i];
            if (flight.ghost)
                continue;
            if (unsent(i) && !single)
                again.push_back(Queued{flight.ticket, std::move(flight.request), flight.timeout,
                                       flight.deadline});
            else
                complete(flight.ticket, why(i));
        }
        if (!again.empty()) {
            queue_in_order = queue_in_order && queue.empty();
            queue.insert(queue.begin(), std::make_move_iterator(again.begin()),
                         std::make_move_iterator(again.end()));
        }
        resetStream();
    }

    void resetStream() {
        window.clear();
        ghosts = 0;
        out.clear();
        out_sent = 0;
        output_total = written_total;  // what was not written never will be
        in_have = 0;
        open = false;
        lent = nullptr;
        lent_left = 0;
        direct = false;
        body = Bytes();
    }

    // A request in flight completes before its answer; the stream breaks once the window
    // holds nothing else.
    void abandon(Flight& flight, Error error, bool kept = false) {
        complete(flight.ticket, std::move(error));
        flight.ghost = true;
        flight.kept = kept;
        if (++ghosts == max_in_flight && !keeping())
            resetStream();
    }

    // Whether a cancelled ghost still keeps the stream for its answer.
    bool keeping() const {
        return std::any_of(window.begin(), window.end(), [](const Flight& f) { return f.kept; });
    }

    // The request in flight at `index`, none of whose bytes was written, completes with
    // `error`: its bytes are taken out of the output, and it is never written.
    void retract(std::size_t index, Error error) {
        const Flight& flight = window[index];
        const std::uint64_t size = flight.size();
        if (single) {
            out.clear();
            lent = nullptr;
            lent_left = 0;
        } else {
            const std::uint64_t base = output_total - out.size();  // the count at out[0]
            const auto from = out.begin() + static_cast<std::ptrdiff_t>(flight.begin - base);
            out.erase(from, from + static_cast<std::ptrdiff_t>(size));
        }
        output_total -= size;
        for (std::size_t i = index + 1; i < window.size(); ++i) {
            window[i].begin -= size;
            window[i].end -= size;
        }
        complete(flight.ticket, std::move(error));
        window.erase(window.begin() + static_cast<std::ptrdiff_t>(index));
    }

    // Why the request at `index` of the window, its bytes not all written, was not written
    // within its timeout.
    Error notWritten(std::size_t index) const {
        const Flight& flight = window[index];
        const std::uint64_t sent = sentOf(flight);
        if (single)
            return Error(hws::HWS_RC_TIMED_OUT, "request not written: " + std::to_string(sent) +
                                                    " of " + std::to_string(flight.size()) +
                                                    " bytes sent" + within(flight.timeout));
        return Error(hws::HWS_RC_TIMED_OUT, "request not written" + within(flight.timeout) +
                                                ": being written, " + std::to_string(sent) +
                                                " of " + std::to_string(flight.size()) +
                                                " bytes sent");
    }

    std::uint64_t sentOf(const Flight& flight) const {
        return written_total > flight.begin ? written_total - flight.begin : 0;
    }

    // Answer bytes come and expected of the request in flight at the front: "H of N".
    std::string answerBytes() const {
        if (direct)
            return std::to_string(HS_HEADER_SIZE + body_front + body_have) + " of " +
                   std::to_string(HS_HEADER_SIZE + body_front + body.size());
        const std::size_t need = in_have >= HS_HEADER_SIZE
                                     ? HS_HEADER_SIZE + hws::headerLength(in.data())
                                     : HS_HEADER_SIZE;
        return std::to_string(in_have) + " of " + std::to_string(need);
    }

    // Every request not done completes with `error`, and the stream ends.
    void failAll(const Error& error) {
        for (Queued& queued : queue) complete(queued.ticket, error);
        queue.clear();
        endStream([&](std::size_t) { return error; });
    }

    // The connection ended as `error` (errno, 0 at its end) says, in a read or, `writing`, a
    // write.
    void lost(int error, bool writing) {
        std::string context;
        if (single && !window.empty()) {
            const Flight& flight = window.front();
            context = writing ? " after " + std::to_string(sentOf(flight)) + " of " +
                                    std::to_string(flight.size()) + " bytes"
                              : " after " + answerBytes() + " answer bytes";
        } else if (!writing) {
            context = " with " + std::to_string(window.size()) + " requests in flight";
        }
        const Error failure =
            writing ? Error(hws::HWS_RC_WRITE_FAILED,
                            "write to " + peer + ": " + std::strerror(error) + context)
                    : hws::readFailure(error, peer, context);
        endStream([&](std::size_t) { return failure; });
    }

    // Takes queued requests into the window as it has room, their bytes into `out`.
    void take() {
        while (open && window.size() < max_in_flight && !queue.empty()) {
            Queued next = std::move(queue.front());
            queue.pop_front();
            place(std::move(next));
        }
    }

    // Puts `next` in the window, its bytes into `out`.
    void place(Queued next) {
        Flight flight{next.ticket,
                      std::move(next.request),
                      {},
                      {},
                      next.timeout,
                      next.deadline,
                      false,
                      false,
                      0,
                      0};
        flight.method = next.method;
        if (next.lent) {
            flight.wire = next.wire;
            std::memcpy(flight.correlator, next.correlator, sizeof flight.correlator);
        } else {
            flight.wire = hws::wireRequest(flight.request);
            // The correlator is taken first, as every call of the Client takes one.
            hws::takeCorrelator(&sequence, flight.correlator);
            if (flight.wire.tooLong()) {
                complete(next.ticket, hws::tooLongError(flight.wire));
                return;
            }
        }
        const hws::Request& wire = flight.wire;
        const std::size_t at = out.size();
        out.resize(at + HS_HEADER_SIZE);
        hws::encodeHeader(out.data() + at, wire.major, wire.minor,
                          static_cast<std::uint16_t>(wire.payloadLength()), wire.port, wire.cage, 0,
                          flight.correlator);
        iovec parts[2];
        const int entries = wire.body(parts);
        for (int i = 0; i < entries; ++i) {
            const auto* bytes = static_cast<const std::uint8_t*>(parts[i].iov_base);
            if (next.lent && bytes == wire.caller) {
                lent = bytes;
                lent_left = parts[i].iov_len;
                continue;
            }
            out.insert(out.end(), bytes, bytes + parts[i].iov_len);
        }
        flight.wire.caller = nullptr;
        flight.begin = output_total;
        output_total += out.size() - at + lent_left;
        flight.end = output_total;
        if (window.empty())
            window_in_order = true;
        else if (flight.deadline < window.back().deadline)
            window_in_order = false;
        window.push_back(std::move(flight));
    }

    // The request in flight whose correlator `header` carries; window.size() when none.
    std::size_t match(const unsigned char* header) const {
        for (std::size_t i = 0; i < window.size(); ++i)
            if (std::memcmp(header + 14, window[i].correlator, HS_CORRELATOR_SIZE - 1) == 0)
                return i;
        return window.size();
    }

    // The answer whose header is at `header`, when all of it is in: completes its request.
    // Returns the bytes it took; 0 when more must come, or when the stream broke.
    std::size_t answer(const unsigned char* header, std::size_t have) {
        // Bytes while nothing is in flight answer nothing: the stream is out of step, and no
        // request is the worse for it.
        if (window.empty()) {
            resetStream();
            return 0;
        }
        // An answer for no request in flight is checked against the oldest, whose check
        // names what is wrong with it: the mark first, then the fields in their order.
        const std::size_t found = match(header);
        if (found < window.size() && window[found].end > written_total) {
            breakStream(found,
                        Error(hws::HWS_RC_BAD_RESPONSE,
                              "answer rejected: correlator " +
                                  hws::correlatorText(header + 14, hws::CorrelatorShown::quoted) +
                                  " answers a request not yet written"));
            return 0;
        }
        const std::size_t checked = found < window.size() ? found : 0;
        const Flight& flight = window[checked];
        const hws::ExpectedAnswer expected = flight.expected();
        const hws::HeaderVerdict verdict = hws::checkResponseHeader(header, expected);
        if (verdict.fault == hws::HeaderFault::correlator && window.size() > 1) {
            breakStream(checked,
                        Error(hws::HWS_RC_BAD_RESPONSE,
                              "answer rejected: correlator " +
                                  hws::correlatorText(header + 14, hws::CorrelatorShown::quoted) +
                                  " is none of the " + std::to_string(window.size()) +
                                  " requests' in flight"));
            return 0;
        }
        if (verdict.fault != hws::HeaderFault::none) {
            breakStream(checked, answerError(hws::rejectionFacts(verdict, header, expected),
                                             flight.wire, flight.method));
            return 0;
        }
        const std::size_t need = HS_HEADER_SIZE + verdict.announced;
        if (have < need)
            return single ? readDirect(flight, verdict, header, have) : 0;
        const std::uint64_t ticket = flight.ticket;
        if (flight.ghost) {
            --ghosts;
        } else {
            bool breaks = false;
            Result<Reply> result =
                replyTo(flight.wire, flight.method, verdict, header, spareBuffer(), &breaks);
            if (breaks) {
                breakStream(checked, result.error());
                return 0;
            }
            complete(ticket, std::move(result));
        }
        window.erase(window.begin() + static_cast<std::ptrdiff_t>(checked));
        return need;
    }

    // A single call's answer, its header checked and `have` bytes of it at `header`, not all
    // in: the rest of its payload goes straight into the reply. The bytes it took; 0 while
    // the payload's front (a pass-through's status) is still to come.
    std::size_t readDirect(const Flight& flight, const hws::HeaderVerdict& verdict,
                           const unsigned char* header, std::size_t have) {
        const std::size_t front = flight.wire.pass_through ? flight.wire.data_at : 0;
        if (flight.ghost || verdict.failure_answer || have < HS_HEADER_SIZE + front)
            return 0;
        const unsigned char* payload = header + HS_HEADER_SIZE;
        body_status = flight.wire.pass_through ? payload[flight.wire.status_at] : 0;
        body_front = front;
        body.resize(verdict.announced - front);
        body_have = have - HS_HEADER_SIZE - front;
        std::memcpy(body.data(), payload + front, body_have);
        direct = true;
        return have;
    }

    // `count` more bytes of the payload read into `body`.
    void receivedDirect(std::size_t count) {
        body_have = std::min(body.size(), body_have + count);
        if (body_have < body.size())
            return;
        direct = false;
        complete(window.front().ticket, Reply{body_status, std::move(body)});
        body = Bytes();
        window.pop_front();
    }

    // Completes every answer whole in the input; keeps the part of the next one.
    void parse() {
        std::size_t at = 0;
        while (open && in_have - at >= HS_HEADER_SIZE) {
            const std::size_t took = answer(in.data() + at, in_have - at);
            if (took == 0)
                break;
            at += took;
        }
        if (!open || at == 0)
            return;
        std::memmove(in.data(), in.data() + at, in_have - at);
        in_have -= at;
    }

    // Why the request in flight at `index` had no answer by its deadline: how much of it
    // had come.
    Error late(std::size_t index) const {
        const Flight& flight = window[index];
        if (direct)
            return Error(hws::HWS_RC_TIMED_OUT, "answer incomplete: " + answerBytes() +
                                                    " bytes arrived" + within(flight.timeout));
        if (in_have >= HS_HEADER_SIZE && match(in.data()) == index) {
            const std::size_t need = HS_HEADER_SIZE + hws::headerLength(in.data());
            return Error(hws::HWS_RC_TIMED_OUT, "answer incomplete: " + std::to_string(in_have) +
                                                    " of " + std::to_string(need) +
                                                    " bytes arrived" + within(flight.timeout));
        }
        return Error(hws::HWS_RC_TIMED_OUT, "no answer header" + within(flight.timeout));
    }
};

Engine::Engine(std::size_t max_in_flight, std::int32_t first_correlator)
    : state_(new State(std::max<std::size_t>(max_in_flight, 1), first_correlator)) {}
Engine::Engine(Engine&& other) noexcept = default;
Engine& Engine::operator=(Engine&& other) noexcept = default;
Engine::~Engine() = default;

std::uint64_t Engine::submit(Request request, milliseconds timeout, Clock::time_point start) {
    State& s = *state_;
    const std::uint64_t ticket = ++s.tickets;
    const Clock::time_point deadline = hws::deadlineFrom(start, timeout);
    if (s.queue.empty())
        s.queue_in_order = true;
    else if (deadline < s.queue.back().deadline)
        s.queue_in_order = false;
    s.queue.push_back(Queued{ticket, std::move(request), timeout, deadline});
    return ticket;
}

std::pair<const std::uint8_t*, std::size_t> Engine::output() {
    State& s = *state_;
    s.take();
    for (Flight& flight : s.window) flight.offered = true;
    if (s.out_sent == s.out.size())
        return s.lent_left > 0 ? std::make_pair(s.lent, s.lent_left)
                               : std::pair<const std::uint8_t*, std::size_t>{nullptr, 0};
    return {s.out.data() + s.out_sent, s.out.size() - s.out_sent};
}

void Engine::written(std::size_t count) {
    State& s = *state_;
    const std::size_t from_out = std::min(count, s.out.size() - s.out_sent);
    const std::size_t from_lent = std::min(count - from_out, s.lent_left);
    s.out_sent += from_out;
    s.lent += from_lent;
    s.lent_left -= from_lent;
    s.written_total += from_out + from_lent;
    if (s.out_sent == s.out.size()) {
        s.out.clear();
        s.out_sent = 0;
    }
}

std::pair<std::uint8_t*, std::size_t> Engine::input() {
    State& s = *state_;
    if (s.direct)
        return {s.body.data() + s.body_have, s.body.size() - s.body_have};
    if (s.in.empty())
        s.in.resize(s.single ? kCallInputSize : kInputSize);
    return {s.in.data() + s.in_have, s.in.size() - s.in_have};
}

void Engine::received(std::size_t count) {
    State& s = *state_;
    if (count == 0)
        return;
    if (s.direct)
        return s.receivedDirect(count);
    s.in_have = std::min(s.in.size(), s.in_have + count);
    // Bytes while nothing is in flight, even fewer than a header, answer nothing: the stream
    // is out of step, and the connection is not used again.
    if (s.open && s.window.empty())
        s.resetStream();
    if (s.open)
        s.parse();
    else
        s.in_have = 0;
}

void Engine::receive(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const auto room = input();
        const std::size_t part = std::min(size, room.second);
        std::memcpy(room.first, bytes, part);
        received(part);
        bytes += part;
        size -= part;
    }
}

void Engine::tick(Clock::time_point now) {
    State& s = *state_;
    if (nextDeadline() > now)
        return;
    for (auto it = s.queue.begin(); it != s.queue.end();) {
        if (it->deadline > now) {
            ++it;
            continue;
        }
        s.complete(it->ticket,
                   unwritten(it->timeout, !s.open ? "no connection"
                                                  : std::to_string(s.window.size()) +
                                                        " requests in flight ahead of it"));
        it = s.queue.erase(it);
    }
    // A request none of whose bytes left is never written after its deadline. One whose bytes
    // stopped part way holds every later request behind it: the connection is given up.
    bool wedged = false;
    for (std::size_t i = 0; s.open && i < s.window.size();) {
        Flight& flight = s.window[i];
        if (flight.kept && flight.deadline <= now) {
            flight.kept = false;
            if (s.ghosts == s.max_in_flight && !s.keeping())
                s.resetStream();
            ++i;
        } else if (flight.ghost || flight.deadline > now) {
            ++i;
        } else if (s.unsent(i)) {
            s.retract(i, s.notWritten(i));
        } else {
            const bool part = flight.end > s.written_total;
            wedged = wedged || part;
            s.abandon(flight, part ? s.notWritten(i) : s.late(i));
            ++i;
        }
    }
    if (wedged && s.open)
        s.endStream([&](std::size_t i) {
            return Error(hws::HWS_RC_CONNECTION_CLOSED,
                         "connection replaced: a request ahead of it was not written" +
                             within(s.window[i].timeout));
        });
}

Engine::Clock::time_point Engine::nextDeadline() const {
    const State& s = *state_;
    Clock::time_point next = Clock::time_point::max();
    if (s.queue_in_order && !s.queue.empty())
        next = s.queue.front().deadline;
    else
        for (const Queued& queued : s.queue) next = std::min(next, queued.deadline);
    // A ghost's deadline no longer counts, but a kept one's does.
    for (const Flight& flight : s.window)
        if (!flight.ghost || flight.kept) {
            next = std::min(next, flight.deadline);
            if (s.window_in_order)
                break;
        }
    return next;
}

void Engine::reuse(std::vector<std::uint8_t> buffer) {
    if (buffer.capacity() > 0)
        state_->spare.push_back(std::move(buffer));
}

std::optional<Engine::Completion> Engine::completed() {
    State& s = *state_;
    if (s.last) {
        std::optional<Completion> next = std::move(s.last);
        s.last.reset();
        return next;
    }
    if (s.done.empty())
        return std::nullopt;
    Completion next = std::move(s.done.front());
    s.done.pop_front();
    return next;
}

bool Engine::open() const {
    return state_->open;
}

void Engine::connected() {
    State& s = *state_;
    if (s.open)
        disconnect(Error(hws::HWS_RC_CONNECTION_CLOSED, "connection replaced"));
    s.resetStream();
    s.open = true;
}

void Engine::disconnect(const Error& error) {
    state_->endStream([&](std::size_t) { return error; });
}

void Engine::fail(const Error& error) {
    State& s = *state_;
    for (Queued& queued : s.queue) s.complete(queued.ticket, error);
    s.queue.clear();
    for (std::size_t i = 0; s.open && i < s.window.size();) {
        if (s.window[i].ghost) {
            ++i;
        } else if (s.unsent(i)) {
            s.retract(i, error);
        } else {
            s.abandon(s.window[i], error);
            ++i;
        }
    }
}

bool Engine::cancel(std::uint64_t ticket, const Error& unsent, const Error* sent) {
    State& s = *state_;
    for (auto it = s.queue.begin(); it != s.queue.end(); ++it)
        if (it->ticket == ticket) {
            s.complete(ticket, unsent);
            s.queue.erase(it);
            return true;
        }
    for (std::size_t i = 0; i < s.window.size(); ++i) {
        if (s.window[i].ticket != ticket || s.window[i].ghost)
            continue;
        if (s.unsent(i))
            s.retract(i, unsent);
        else if (sent)
            s.abandon(s.window[i], *sent, true);
        else
            return false;
        return true;
    }
    return false;
}

void Engine::peer(const std::string& host, std::uint16_t port) {
    state_->peer = hws::endpointText(host, port);
}

const std::string& Engine::peer() const {
    return state_->peer;
}

Error Engine::unwritten(milliseconds timeout, const std::string& waiting) {
    return Error(hws::HWS_RC_TIMED_OUT,
                 "request not written" + within(timeout) + ": queued, " + waiting);
}

milliseconds Engine::leastWait(milliseconds timeout) {
    return std::max(timeout, milliseconds(1));
}

Error Engine::connectFailed(const std::string& peer, int error) {
    return connectFailed(peer, std::string(std::strerror(error)));
}

Error Engine::connectFailed(const std::string& peer, const std::string& reason) {
    return ErrorFacts::duringConnect(hws::HWS_RC_NO_CONNECTION,
                                     "connect to " + peer + ": " + reason);
}

Error Engine::connectTimedOut(const std::string& peer, milliseconds timeout) {
    return ErrorFacts::duringConnect(hws::HWS_RC_TIMED_OUT,
                                     "connect to " + peer + ": no answer" + within(timeout));
}

Error Engine::noAddress(const std::string& host, std::uint16_t port) {
    return connectFailed(hws::endpointText(host, port), std::string("no address"));
}

Error Engine::resolveFailed(const std::string& host, const std::string& reason) {
    return ErrorFacts::duringConnect(hws::HWS_RC_NO_HOSTNAME,
                                     "resolve \"" + host + "\": " + reason);
}

Error Engine::resolveTimedOut(const std::string& host, milliseconds timeout) {
    return ErrorFacts::duringConnect(hws::HWS_RC_TIMED_OUT,
                                     "resolve \"" + host + "\": no answer" + within(timeout));
}

Error Engine::waitFailed(const std::string& peer, int error) {
    return Error(hws::HWS_RC_BAD_RESPONSE, "wait on " + peer + ": " + std::strerror(error));
}

void Engine::readFailed(int error) {
    state_->lost(error, false);
}

void Engine::writeFailed(int error) {
    state_->lost(error, true);
}

std::size_t Engine::queued() const {
    return state_->queue.size();
}

std::size_t Engine::inFlight() const {
    return state_->window.size();
}

std::int32_t Engine::nextCorrelator() const {
    return state_->sequence;
}

}  // namespace hwsclient

namespace hwsclient {

void EngineCall::singleCalls(Engine& engine) {
    engine.state_->single = true;
}

void EngineCall::submit(Engine& engine, const hws::Request& request, const char* method,
                        std::chrono::milliseconds timeout, Engine::Clock::time_point start) {
    Engine::State& s = *engine.state_;
    Queued queued{++s.tickets, Request{}, timeout, hws::deadlineFrom(start, timeout)};
    queued.method = method;
    queued.lent = true;
    queued.wire = request;
    // The correlator is taken first, as every call of the Client takes one.
    hws::takeCorrelator(&s.sequence, queued.correlator);
    if (request.tooLong())
        return s.complete(queued.ticket, hws::tooLongError(request));
    if (s.open && s.queue.empty() && s.window.empty())
        return s.place(std::move(queued));
    s.queue_in_order = s.queue.empty();
    s.queue.push_back(std::move(queued));
}

int EngineCall::output(Engine& engine, iovec* entries) {
    Engine::State& s = *engine.state_;
    const auto [data, size] = engine.output();
    if (size == 0)
        return 0;
    entries[0] = {const_cast<std::uint8_t*>(data), size};
    if (data == s.lent || s.lent_left == 0)
        return 1;
    entries[1] = {const_cast<std::uint8_t*>(s.lent), s.lent_left};
    return 2;
}

void EngineCall::interrupted(Engine& engine) {
    Engine::State& s = *engine.state_;
    std::string when;
    if (!s.window.empty() && s.window.front().offered) {
        const Flight& flight = s.window.front();
        when = flight.end > s.written_total ? "after " + std::to_string(s.sentOf(flight)) + " of " +
                                                  std::to_string(flight.size()) + " request bytes"
                                            : "after " + s.answerBytes() + " answer bytes";
    }
    s.failAll(when.empty() ? interruptedUnwritten()
                           : Error(hws::HWS_RC_CANCELLED, "interrupted " + when));
}

Error EngineCall::interruptedUnwritten() {
    return Error(hws::HWS_RC_CANCELLED, "interrupted before the request was written");
}

void EngineCall::closed(Engine& engine) {
    Engine::State& s = *engine.state_;
    if (s.window.empty())
        s.resetStream();
}

void EngineCall::renumber(Engine& engine, std::int32_t next) {
    engine.state_->sequence = next;
}

}  // namespace hwsclient
