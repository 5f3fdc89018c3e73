/*
 * Carries one connection through its requests: bytes are read into an inbox, framed into messages,
 * answered by the responder, a recording or an upstream, altered by the fault rules and written
 * back. The path runs from frame() over onHeader(), onMessage(), answer() and deliver() to
 * ready(), where finished answers queue for the single writer, and ends in endExchange(), which
 * resumes reading if needed. The callbacks run on the socket's executor and hold a shared pointer
 * to the session. After stop() they return without touching the connection.
 */
#include "session.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "endpoint_text.h"
#include "kit.h"

namespace {

// What one read may bring: requests a client has pipelined, taken all at once.
const size_t INBOX_SIZE = 65536;
// With --concurrent, the requests of a connection answered at once; reading waits beyond.
const size_t MOST_ANSWERING = 256;

std::string hexOf(const Bytes& bytes, size_t size) {
    return toHex(bytes.data(), size);
}

double secondsNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string joined(const std::vector<std::string>& faults) {
    if (faults.empty())
        return "none";
    std::string text;
    for (const std::string& fault : faults) text += (text.empty() ? "" : "+") + fault;
    return text;
}

}  // namespace

Session::Session(asio::ip::tcp::socket socket, uint64_t number, const Collaborators& collaborators)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      idle_(socket_.get_executor()),
      manager_(collaborators.manager),
      run_(collaborators.run),
      answers_(collaborators.answers),
      journal_(collaborators.journal),
      idle_ms_(collaborators.idle_ms),
      concurrent_(collaborators.concurrent),
      number_(number),
      inbox_(INBOX_SIZE) {
    asio::error_code error;
    // The peer may have gone already, which is an error here; the session then goes on under a
    // placeholder name.
    const auto peer = socket_.remote_endpoint(error);
    peer_ = error ? "unknown peer" : endpointText(peer);
    // Pieces of an answer go out when they are written, not when the kernel sees fit.
    socket_.set_option(asio::ip::tcp::no_delay(true), error);
}

void Session::stop() {
    // Set before anything is cancelled: a handler that was already queued as successful still
    // runs, and can tell only by this flag that the session is over.
    stopped_ = true;
    timer_.cancel();
    for (const Answered& a : answering_) a->timer.cancel();
    if (upstream_)
        upstream_->close();
    idle_.cancel();
    asio::error_code ignored;
    if (resetting_)
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);  // a reset on close
    else
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void Session::close(const std::string& why) {
    if (!why.empty())
        journal_.log(peer_ + " " + why);
    stop();
    // The server drops its pointer here, so callers must still hold one of their own. A stop of
    // the whole run calls stop() directly instead, having emptied the server's set itself.
    manager_.closed(shared_from_this());
    run_.closed(number_);
}

void Session::writeRecord(const nlohmann::ordered_json& entry) {
    if (!journal_.record(entry))
        manager_.stopRun("the record cannot be written");
}

template <class Then>
void Session::after(asio::steady_timer& timer, unsigned int ms, Then then) {
    // With no delay the continuation runs inside this call, before after() returns. Callers
    // therefore set up all state it needs first and use after() as their last step.
    if (ms == 0)
        return then();
    timer.expires_after(std::chrono::milliseconds(ms));
    timer.async_wait([self = shared_from_this(), then](const asio::error_code& error) {
        if (!error && !self->stopped_)
            then();
    });
}

template <class Part>
void Session::forEachStreamPart(const Answering& a, size_t from, size_t to, Part part) {
    // Offsets count through all copies laid end to end. With a size of 100 and 2 copies, the range
    // 80 to 130 yields bytes 80 to 100 of the first copy and 0 to 30 of the second.
    const size_t size = a.answer.size();
    for (size_t copy = 0; copy < a.delivery.copies; ++copy) {
        const size_t start = copy * size;
        if (from < start + size && to > start)
            a.answer.forEachPart(a.wire_header, std::max(from, start) - start,
                                 std::min(to, start + size) - start, part);
    }
}

void Session::broken(const std::string& event, const asio::error_code& error) {
    const Bytes& message = framing_.message();
    // Only this many bytes have arrived, so the record shows just that much of the message.
    const size_t got = framing_.received();
    writeRecord({{"connection", number_},
                 {"peer", peer_},
                 {"event", event},
                 {"request", hexOf(message, got)}});
    close(event + " (" + std::to_string(got) + " bytes): " + error.message());
}

void Session::readNext() {
    reading_ = true;
    framing_.restart();
    frame();
}

// Cuts messages out of the inbox, reading from the socket only when it runs dry. It leaves the
// loop at a header, because admission and a read pause come before the payload, and onHeader()
// calls it again to go on.
void Session::frame() {
    for (;;) {
        const size_t n = std::min(framing_.wanted(), inbox_end_ - inbox_begin_);
        // When the framing wants 0 bytes, the loop goes on with n of 0 and take() is still called,
        // so a step that needs no bytes does not wait for a read.
        if (n == 0 && framing_.wanted() > 0)
            return readMore();
        std::memcpy(framing_.space(), inbox_.data() + inbox_begin_, n);
        inbox_begin_ += n;
        const Framing::Step step = framing_.take(n);
        if (step == Framing::Step::message) {
            if (!onMessage())
                return;
            framing_.restart();
            // onMessage() cleared the flag; going on with the next message sets it again, so that
            // an exchange ending meanwhile does not start a second read.
            reading_ = true;
        } else if (step != Framing::Step::more) {
            return onHeader(step);
        }
    }
}

void Session::readMore() {
    // Whatever was read is framed by now.
    inbox_begin_ = inbox_end_ = 0;
    // The idle clock runs while the client owes the rest of a message it has begun, and
    // restarts whenever more of it has come.
    const unsigned int ms = idle_ms_;
    // A connection with no byte of a message received may stay silent without limit.
    if (ms > 0 && framing_.received() > 0) {
        idle_.expires_after(std::chrono::milliseconds(ms));
        idle_.async_wait([self = shared_from_this(), ms](const asio::error_code& waited) {
            if (waited || self->stopped_)
                return;
            self->journal_.log(self->peer_ + " idle for " + std::to_string(ms) + " ms with " +
                               std::to_string(self->framing_.received()) +
                               " bytes of a message: connection closed");
            self->close("");
        });
    }
    // The read overwrites the inbox from its start, which is why frame() must have used up all of
    // it before.
    socket_.async_read_some(asio::buffer(inbox_),
                            [self = shared_from_this()](const asio::error_code& error, size_t got) {
                                if (self->stopped_)
                                    return;
                                self->idle_.cancel();
                                if (!error) {
                                    self->inbox_end_ = got;
                                    return self->frame();
                                }
                                // A client that leaves between requests is done, not broken.
                                if (error == asio::error::eof && self->framing_.received() == 0)
                                    return self->close("");
                                self->broken("closed mid-request", error);
                            });
}

void Session::onHeader(Framing::Step step) {
    const Bytes& message = framing_.message();
    if (step == Framing::Step::bad_mark) {
        writeRecord({{"connection", number_},
                     {"peer", peer_},
                     {"event", "bad mark"},
                     {"request", hexOf(message, HS_HEADER_SIZE)}});
        return close("bad mark " + toHex(message.data(), 4) + ": connection closed");
    }
    // Admission happens on the header alone, before the payload is in. Requests are numbered from
    // 1 within the connection, and the rules draw on that number.
    auto hits = run_.admit(framing_.header(), number_, ++requests_);
    if (!hits)
        return;  // the simulator is stopping: this connection with it
    auto a = std::make_shared<Answering>(socket_.get_executor());
    a->number = requests_;
    a->request = framing_.header();
    a->hits = std::move(*hits);
    // All rules that hit are merged into one delivery plan, which is needed already here for its
    // read pause.
    a->delivery = deliveryOf(a->hits);
    // Listed before its payload has arrived, so it already counts towards MOST_ANSWERING.
    answering_.push_back(a);
    after(timer_, a->delivery.read_pause_ms, [this] { frame(); });
}

bool Session::onMessage() {
    reading_ = false;
    // One message is framed at a time, so the newest entry is the one whose header came last.
    const Answered a = answering_.back();
    a->message = framing_.message();
    // This may run through to endExchange() before it returns, if nothing is to be written, and
    // may even close the session. Hence stopped_ and the number of open answers are tested
    // afterwards.
    answer(a);
    // The next request is read once this one is answered, or at once with --concurrent.
    return concurrent_ && !stopped_ && answering_.size() < MOST_ANSWERING;
}

// Chooses where the answer comes from: the upstream if this request is to be forwarded, otherwise
// the responder when not replaying, otherwise the recording or, on a miss, a substitute made by
// unrecorded(). All of them end in deliver().
void Session::answer(const Answered& a) {
    a->request_at = secondsNow();
    const unsigned char* payload = a->message.data() + HS_HEADER_SIZE;
    const bool replaying = answers_.replaying();
    std::string near_miss;
    // The search also fills near_miss, which goes into the log line if nothing matched.
    a->recorded = replaying ? answers_.recorded(a->request, payload, &near_miss) : nullptr;
    const bool forwarding = answers_.forwards(a->recorded != nullptr);
    a->missed = !a->recorded && answers_.countsMisses();
    if (replaying && !a->recorded) {
        const std::string what = peer_ + " #" + std::to_string(a->number) +
                                 " matches no recorded request (" + near_miss + ")";
        journal_.log(what + (forwarding ? ": forwarded" : ""));
        if (a->missed)
            run_.missed(number_, what);
    }
    if (forwarding)
        return forward(a);
    if (!replaying)
        return deliver(a, answers_.responder().answer(a->request, payload));
    if (!a->recorded)
        return deliver(a, unrecorded(a->request));
    deliver(a, replayed(*a->recorded, a->request),
            answers_.choice().timing ? recordedDelayMs(*a->recorded) : 0);
}

void Session::forward(const Answered& a) {
    // The upstream is created at the first forwarded request and reused for later ones of this
    // connection.
    if (!upstream_)
        upstream_ = std::make_unique<Upstream>(socket_.get_executor(), *answers_.choice().upstream);
    forwarding_ = true;
    watchClient();
    upstream_->exchange(a->message, [self = shared_from_this(), a](const std::string& error) {
        if (self->stopped_)
            return;
        // Only the watch is pending on the client's socket while the upstream answers.
        self->forwarding_ = false;
        asio::error_code ignored;
        self->socket_.cancel(ignored);
        if (!error.empty())
            return self->close(error + ": connection closed");
        const Bytes& answer = self->upstream_->answer();
        // Compared before deliver() applies the fault rules, so injected faults do not show up as
        // differences.
        if (self->answers_.choice().diff)
            self->answers_.compare(a->recorded, answer,
                                   self->peer_ + " #" + std::to_string(a->number));
        self->deliver(a, wireAnswer(answer, a->request));
    });
}

// Notices a client that leaves while its request is with the upstream, when no read is pending
// that would tell. It waits for the socket to become readable and peeks at one byte.
void Session::watchClient() {
    socket_.async_wait(
        asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& error) {
            if (error || self->stopped_ || !self->forwarding_)
                return;
            unsigned char byte;
            const ssize_t got =
                ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            const int failure = got < 0 ? errno : 0;
            // Nothing to read after all: the wait was used up, so it is started again.
            if (failure == EAGAIN || failure == EWOULDBLOCK || failure == EINTR)
                return self->watchClient();
            // The end of its stream or a reset: the answer has nobody to go to.
            if (got <= 0) {
                return self->close(
                    std::string("left while its request was with the upstream") +
                    (failure != 0 ? " (" + std::string(std::strerror(failure)) + ")" : "") +
                    ": upstream connection closed");
            }
            // Its next request, pipelined: read once this answer is out.
        });
}

void Session::deliver(const Answered& a, const Answer& unfaulted, unsigned int delay_ms) {
    // Two versions are kept: the faults change answer, while unfaulted is what endExchange() may
    // store as the previous answer.
    a->unfaulted = unfaulted;
    a->answer = a->unfaulted;
    // A recorded delay adds to the one from the rules: 30 ms recorded and 50 ms by rule make 80
    // ms.
    a->delivery.delay_header_ms += delay_ms;
    a->wire_header = faultAnswer(a->hits, a->delivery, a->request, a->answer,
                                 has_previous_ ? &previous_ : nullptr);
    // Measured after the faults, which may have changed the size. It is the stream offset at which
    // sending stops, across all copies.
    a->end = a->delivery.end(a->answer.size());
    a->sent = 0;
    if (journal_.recording())
        record(*a);
    // Each answer waits on its own timer, so with --concurrent one with a short delay can overtake
    // an earlier one with a long delay.
    after(a->timer, a->delivery.delay_header_ms, [this, a] { ready(a); });
}

void Session::record(const Answering& a) {
    // Covers what is planned to go out, copies and cut-offs included. The answer time is likewise
    // a forecast: now plus the header delay, 250 ms adding 0.25 s.
    std::string answer;
    forEachStreamPart(a, 0, a.end,
                      [&](const unsigned char* data, size_t size) { answer += toHex(data, size); });
    // Recorded before the first byte goes out, so that the record is complete as soon as
    // the client holds its answer.
    writeRecord({{"connection", number_},
                 {"peer", peer_},
                 {"request_no", a.number},
                 {"request", hexOf(a.message, a.message.size())},
                 {"request_at", a.request_at},
                 {"answer_at", secondsNow() + a.delivery.delay_header_ms / 1000.0},
                 {"answer",
                  a.delivery.no_answer ? nlohmann::ordered_json() : nlohmann::ordered_json(answer)},
                 {"faults", a.delivery.faults}});
}

void Session::ready(const Answered& a) {
    // Answers queue in the order they become ready. Only one is written at a time, since
    // overlapping writes on a socket could mix their bytes.
    due_.push_back(a);
    if (!writing_)
        writeDue();
}

void Session::writeDue() {
    writing_ = due_.front();
    due_.pop_front();
    Answering& w = *writing_;
    // A swapped answer goes out after the next request's; an answer already held is not
    // swapped again.
    w.holding = w.delivery.swap && held_.empty() && w.end > 0;
    if (w.holding) {
        forEachStreamPart(w, 0, w.end, [this](const unsigned char* data, size_t size) {
            held_.insert(held_.end(), data, data + size);
        });
        // Counts whole copies only: 250 bytes of a 100-byte answer make 2. They are reported when
        // the held bytes are really sent.
        held_answers_ = w.end / w.answer.size();
        // With nothing left to send, sendNext() goes straight to sendHeld(), which sees holding
        // and ends the exchange while the bytes stay in held_.
        w.end = 0;
    }
    sendNext();
}

void Session::sendNext() {
    Answering& a = *writing_;
    if (a.sent == a.end)
        return sendHeld();
    // The delivery plan gives the next stretch to write and the pause before it, so an answer may
    // go out in several pieces.
    const Delivery::Step step = a.delivery.next(a.sent, a.end, std::chrono::steady_clock::now());
    after(a.timer, step.wait_ms, [this, until = step.until] {
        Answering& w = *writing_;
        // The buffers only point at the answer's bytes and its wire header. writing_ keeps both
        // alive until the write is done.
        std::vector<asio::const_buffer> buffers;
        forEachStreamPart(w, w.sent, until, [&](const unsigned char* data, size_t size) {
            buffers.emplace_back(data, size);
        });
        asio::async_write(
            socket_, buffers,
            [self = shared_from_this(), until](const asio::error_code& error, size_t) {
                if (self->stopped_)
                    return;
                if (error)
                    return self->close("answer not sent: " + error.message());
                // Advanced once the whole stretch is written, so sent does not count bytes of a
                // failed write.
                self->writing_->sent = until;
                self->sendNext();
            });
    });
}

void Session::sendHeld() {
    // An answer held by an earlier exchange follows this one, even if this one sent nothing. The
    // exchange that has just filled held_ must leave it alone.
    if (held_.empty() || writing_->holding)
        return endExchange();
    asio::async_write(socket_, asio::buffer(held_),
                      [self = shared_from_this()](const asio::error_code& error, size_t) {
                          if (self->stopped_)
                              return;
                          if (error)
                              return self->close("held answer not sent: " + error.message());
                          self->run_.answered(self->number_, self->held_answers_);
                          self->held_.clear();
                          self->endExchange();
                      });
}

void Session::endExchange() {
    // Moving the pointer out clears writing_, which lets ready() start the next write, while the
    // local copy keeps the exchange alive to the end of this function.
    const Answered a = std::move(writing_);
    const bool closing = a->delivery.close_after.has_value();
    if (journal_.logging())
        journal_.log(
            peer_ + " #" + std::to_string(a->number) + " major=" + hexNumber(a->request.major) +
            " minor=" + hexNumber(a->request.minor) + " vport=" + hexNumber(a->request.vport) +
            " corr=" + correlatorText(a->request) + " in=" + std::to_string(a->message.size()) +
            " out=" + std::to_string(a->sent) + " fault=" + joined(a->delivery.faults) +
            (a->missed ? " replay=miss" : "") +
            (closing ? a->delivery.reset ? " (connection reset)" : " (connection closed)" : ""));
    const RunState::ExchangeEnd end = run_.exchangeDone(
        number_, a->sent / a->answer.size(), !a->delivery.no_answer, a->delivery.faults.size());
    if (end.last)
        manager_.stopRun("after " + std::to_string(run_.exitAfter()) + " requests");
    previous_.clear();
    has_previous_ = end.keep_answer;
    // Without a stale rule in force, a later one starts from the answer after it was added.
    if (end.keep_answer) {
        // Flattened into bytes of its own, because the answer may point into the request's
        // message, which goes away with the exchange.
        const auto header = a->unfaulted.wireHeader();
        a->unfaulted.forEachPart(header, 0, a->unfaulted.size(),
                                 [&](const unsigned char* data, size_t size) {
                                     previous_.insert(previous_.end(), data, data + size);
                                 });
    }
    answering_.remove(a);
    if (closing) {
        // Must be set before close(), as stop() reads it to choose between a reset and an orderly
        // shutdown.
        resetting_ = a->delivery.reset;
        close("");
    }
    if (stopped_)
        return;
    // Starts the next queued answer, if one became ready during this write.
    if (!due_.empty())
        writeDue();
    // With --concurrent a read may be under way already, and a second would compete for the same
    // inbox. Otherwise reading had paused for this answer or at the MOST_ANSWERING limit.
    if (reading_)
        return;
    // An exchange that wrote nothing may have ended within the read that brought it: the
    // next request is framed afresh, not deeper in the same call.
    if (a->end == 0)
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            // Tested again when the posted call runs: the frame() loop that led here may have gone
            // on to the next message in the meantime.
            if (!self->stopped_ && !self->reading_)
                self->readNext();
        });
    else
        readNext();
}
