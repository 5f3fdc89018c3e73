#include "session.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "endpoint_text.h"
#include "kit.h"

namespace {

// What one read may bring: requests a client has pipelined, taken all at once.
const size_t INBOX_SIZE = 65536;
// The requests of a connection answered at once; framing waits beyond.
const size_t MOST_ANSWERING = 256;
// The stretches of one answer in a gathered write: header, head and body, twice with
// duplicate.
const size_t MOST_STRETCHES = 6;
const size_t MOST_GATHERED = IOV_MAX;
// A stretch of an answer this long at most is copied into a gathered write's buffer, which
// takes no more answers once it holds this much.
const size_t MOST_COPIED = 1024;
const size_t MOST_OUT = 65536;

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

bool readsPrevious(const std::vector<FaultRule>& hits) {
    return std::any_of(hits.begin(), hits.end(),
                       [](const FaultRule& rule) { return rule.effect.reads_previous; });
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
    const auto peer = socket_.remote_endpoint(error);
    peer_ = error ? "unknown peer" : endpointText(peer);
    counts_ = run_.opened(number_, peer_);
    // Pieces of an answer go out when they are written, not when the kernel sees fit.
    socket_.set_option(asio::ip::tcp::no_delay(true), error);
}

void Session::stop() {
    stopped_ = true;
    timer_.cancel();
    for (const auto& a : made_) a->timer.cancel();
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
    const size_t got = framing_.received();
    writeRecord({{"connection", number_},
                 {"peer", peer_},
                 {"event", event},
                 {"request", toHex(message.data(), got)}});
    close(event + " (" + std::to_string(got) + " bytes): " + error.message());
}

void Session::serve() {
    if (serving_) {
        again_ = true;
        return;
    }
    serving_ = true;
    do {
        again_ = false;
        frameRequests();
        if (!stopped_ && writing_.empty() && !due_.empty())
            writeDue();
    } while (again_ && !stopped_);
    serving_ = false;
}

void Session::frameRequests() {
    while (reading_ == Reading::framing && !stopped_) {
        if (whole_ && !onMessage())
            return;
        if (framing_.received() == 0) {
            // Between requests. A request that lies whole in what has been read is answered
            // from there. In order, the next one is taken before the answers in hand are out
            // only when it is whole: reading waits for them.
            const unsigned char* at = inbox_.data() + inbox_begin_;
            const size_t have = inbox_end_ - inbox_begin_;
            const Header header = have >= HS_HEADER_SIZE ? decodeHeader(at) : Header{};
            const size_t size = HS_HEADER_SIZE + header.length;
            const bool whole = header.bop == HS_BOP && have >= size;
            if (answering_ >= MOST_ANSWERING || (!concurrent_ && answering_ > 0 && !whole)) {
                reading_ = Reading::waiting;
                return;
            }
            if (whole) {
                inbox_begin_ += size;
                if (!admit(header, at, true))
                    return;
                continue;
            }
        }
        const size_t n = std::min(framing_.wanted(), inbox_end_ - inbox_begin_);
        if (n == 0 && framing_.wanted() > 0)
            return readMore();
        std::memcpy(framing_.space(), inbox_.data() + inbox_begin_, n);
        inbox_begin_ += n;
        const Framing::Step step = framing_.take(n);
        if (step == Framing::Step::message) {
            whole_ = true;
            framing_.restart();
        } else if (step == Framing::Step::bad_mark) {
            return badMark();
        } else if (step == Framing::Step::header) {
            if (!admit(framing_.header(), framing_.message().data(), false))
                return;
        }
    }
}

void Session::readMore() {
    reading_ = Reading::reading;
    // Whatever was read is framed by now; a request begun goes on in the framing's buffer.
    inbox_begin_ = inbox_end_ = 0;
    // The idle clock runs while the client owes the rest of a message it has begun, and
    // restarts whenever more of it has come.
    const unsigned int ms = idle_ms_;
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
    socket_.async_read_some(asio::buffer(inbox_),
                            [self = shared_from_this()](const asio::error_code& error, size_t got) {
                                if (self->stopped_)
                                    return;
                                self->idle_.cancel();
                                if (!error) {
                                    self->inbox_end_ = got;
                                    self->reading_ = Reading::framing;
                                    return self->serve();
                                }
                                // A client that leaves between requests is done, not broken.
                                if (error == asio::error::eof && self->framing_.received() == 0)
                                    return self->close("");
                                self->broken("closed mid-request", error);
                            });
}

void Session::badMark() {
    const Bytes& message = framing_.message();
    writeRecord({{"connection", number_},
                 {"peer", peer_},
                 {"event", "bad mark"},
                 {"request", toHex(message.data(), HS_HEADER_SIZE)}});
    close("bad mark " + toHex(message.data(), 4) + ": connection closed");
}

bool Session::admit(const Header& header, const unsigned char* message, bool whole) {
    if (spare_.empty()) {
        made_.push_back(std::make_unique<Answering>(socket_.get_executor()));
        spare_.push_back(made_.back().get());
    }
    Answering* a = spare_.back();
    if (!run_.admit(header, number_, ++requests_, *counts_, a->hits, a->keep_answer)) {
        reading_ = Reading::stopped;  // the simulator is stopping: this connection with it
        return false;
    }
    spare_.pop_back();
    ++answering_;
    current_ = a;
    a->number = requests_;
    a->request = header;
    a->message = message;
    a->message_size = HS_HEADER_SIZE + header.length;
    // A request that no rule hits leaves a delivery as it was made, with nothing to undo.
    if (!a->hits.empty() || !a->plain_delivery) {
        a->delivery = deliveryOf(a->hits);
        a->plain_delivery = a->hits.empty();
    }
    a->due = false;
    a->holding = false;
    whole_ = whole;
    if (a->delivery.read_pause_ms == 0)
        return true;
    reading_ = Reading::pausing;
    after(timer_, a->delivery.read_pause_ms, [this] {
        reading_ = Reading::framing;
        serve();
    });
    return false;
}

bool Session::onMessage() {
    Answering* a = current_;
    current_ = nullptr;
    whole_ = false;
    // Reading goes on while this answer waits: it keeps a copy of its request.
    if (concurrent_) {
        a->copy.assign(a->message, a->message + a->message_size);
        a->message = a->copy.data();
    }
    answer(a);
    if (stopped_)
        return false;
    // In order, the next request is framed at once only while the answers go out as they
    // are made, to be written together; else once this one is out.
    if (concurrent_ || (a->due && a->delivery.plain()))
        return true;
    reading_ = Reading::waiting;
    return false;
}

void Session::answer(Answering* a) {
    if (journal_.recording())
        a->request_at = secondsNow();
    const unsigned char* payload = a->message + HS_HEADER_SIZE;
    const bool replaying = answers_.replaying();
    std::string near_miss;
    a->recorded = replaying ? answers_.recorded(a->request, payload, &near_miss) : nullptr;
    const bool forwarding = answers_.forwards(a->recorded != nullptr);
    a->missed = !a->recorded && answers_.countsMisses();
    if (replaying && !a->recorded) {
        const std::string what = peer_ + " #" + std::to_string(a->number) +
                                 " matches no recorded request (" + near_miss + ")";
        journal_.log(what + (forwarding ? ": forwarded" : ""));
        if (a->missed)
            run_.missed(what, *counts_);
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

void Session::forward(Answering* a) {
    if (!upstream_)
        upstream_ = std::make_unique<Upstream>(socket_.get_executor(), *answers_.choice().upstream);
    forwarding_ = true;
    watchClient();
    a->copy.assign(a->message, a->message + a->message_size);
    upstream_->exchange(a->copy, [self = shared_from_this(), a](const std::string& error) {
        if (self->stopped_)
            return;
        // Only the watch is pending on the client's socket while the upstream answers.
        self->forwarding_ = false;
        asio::error_code ignored;
        self->socket_.cancel(ignored);
        if (!error.empty())
            return self->close(error + ": connection closed");
        const Bytes& answer = self->upstream_->answer();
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

void Session::deliver(Answering* a, Answer unfaulted, unsigned int delay_ms) {
    // Without a stale rule in force, a later one starts from the answer after it was added.
    kept_.clear();
    if (a->keep_answer) {
        const auto header = unfaulted.wireHeader();
        unfaulted.forEachPart(header, 0, unfaulted.size(),
                              [&](const unsigned char* data, size_t size) {
                                  kept_.insert(kept_.end(), data, data + size);
                              });
    }
    a->answer = std::move(unfaulted);
    if (delay_ms > 0) {
        a->delivery.delay_header_ms += delay_ms;
        a->plain_delivery = false;
    }
    a->wire_header = faultAnswer(a->hits, a->delivery, a->request, a->answer,
                                 has_previous_ ? &previous_ : nullptr);
    // The previous answer gives way to this one before this one has gone out.
    if (has_previous_ && readsPrevious(a->hits))
        a->answer.own();
    previous_.swap(kept_);
    has_previous_ = a->keep_answer;
    a->end = a->delivery.end(a->answer.size());
    a->sent = 0;
    if (journal_.recording())
        record(*a);
    after(a->timer, a->delivery.delay_header_ms, [this, a] { ready(a); });
}

void Session::record(const Answering& a) {
    std::string answer;
    forEachStreamPart(a, 0, a.end,
                      [&](const unsigned char* data, size_t size) { answer += toHex(data, size); });
    // Recorded before the first byte goes out, so that the record is complete as soon as
    // the client holds its answer.
    writeRecord({{"connection", number_},
                 {"peer", peer_},
                 {"request_no", a.number},
                 {"request", toHex(a.message, a.message_size)},
                 {"request_at", a.request_at},
                 {"answer_at", secondsNow() + a.delivery.delay_header_ms / 1000.0},
                 {"answer",
                  a.delivery.no_answer ? nlohmann::ordered_json() : nlohmann::ordered_json(answer)},
                 {"faults", a.delivery.faults}});
}

void Session::ready(Answering* a) {
    a->due = true;
    due_.push_back(a);
    serve();
}

void Session::writeDue() {
    Answering& first = *due_.front();
    if (!first.delivery.plain() || !held_.empty()) {
        due_.erase(due_.begin());
        writing_.push_back(&first);
        // A swapped answer goes out after the next request's; an answer already held is not
        // swapped again.
        first.holding = first.delivery.swap && held_.empty() && first.end > 0;
        if (first.holding) {
            forEachStreamPart(first, 0, first.end, [this](const unsigned char* data, size_t size) {
                held_.insert(held_.end(), data, data + size);
            });
            held_answers_ = first.end / first.answer.size();
            first.end = 0;
        }
        return sendNext();
    }
    // Short stretches are copied together, so that the kernel walks few; long ones are sent
    // from where they are.
    out_size_ = 0;
    stretches_.clear();
    size_t bytes = 0;
    size_t count = 0;
    while (count < due_.size() && due_[count]->delivery.plain() &&
           stretches_.size() + MOST_STRETCHES <= MOST_GATHERED && out_size_ < MOST_OUT) {
        forEachStreamPart(*due_[count], 0, due_[count]->end,
                          [&](const unsigned char* data, size_t size) {
                              bytes += size;
                              if (size > MOST_COPIED)
                                  return stretches_.push_back({data, size});
                              if (out_size_ + size > out_.size())
                                  out_.resize(std::max(2 * out_.size(), out_size_ + size));
                              std::memcpy(out_.data() + out_size_, data, size);
                              out_size_ += size;
                              if (stretches_.empty() || stretches_.back().data)
                                  stretches_.push_back({nullptr, 0});
                              stretches_.back().size += size;
                          });
        ++count;
    }
    writing_.assign(due_.begin(), due_.begin() + static_cast<long>(count));
    due_.erase(due_.begin(), due_.begin() + static_cast<long>(count));
    if (bytes == 0)
        return gatheredSent();  // answers of nothing (no_answer)
    iov_.clear();
    size_t copied = 0;
    for (const Stretch& stretch : stretches_) {
        const unsigned char* data = stretch.data ? stretch.data : out_.data() + copied;
        copied += stretch.data ? 0 : stretch.size;
        iov_.push_back({const_cast<unsigned char*>(data), stretch.size});
    }
    sendGathered(bytes);
}

void Session::sendGathered(size_t bytes) {
    msghdr message{};
    message.msg_iov = iov_.data();
    message.msg_iovlen = iov_.size();
    // One stretch, as answers that all fit in the buffer are, goes out by the simpler call.
    const int fd = socket_.native_handle();
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    ssize_t wrote;
    do {
        wrote = iov_.size() == 1 ? ::send(fd, iov_[0].iov_base, iov_[0].iov_len, flags)
                                 : ::sendmsg(fd, &message, flags);
    } while (wrote < 0 && errno == EINTR);
    if (wrote >= 0 && static_cast<size_t>(wrote) == bytes)
        return gatheredSent();
    if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return close("answer not sent: " +
                     asio::error_code(errno, asio::system_category()).message());
    // What the kernel had no room for goes out as one stretch once it has.
    size_t skip = wrote > 0 ? static_cast<size_t>(wrote) : 0;
    rest_.clear();
    for (const iovec& stretch : iov_) {
        const auto* data = static_cast<const unsigned char*>(stretch.iov_base);
        const size_t from = std::min(skip, stretch.iov_len);
        rest_.insert(rest_.end(), data + from, data + stretch.iov_len);
        skip -= from;
    }
    asio::async_write(socket_, asio::buffer(rest_),
                      [self = shared_from_this()](const asio::error_code& error, size_t) {
                          if (self->stopped_)
                              return;
                          if (error)
                              return self->close("answer not sent: " + error.message());
                          self->gatheredSent();
                      });
}

void Session::gatheredSent() {
    ending_.swap(writing_);
    for (Answering* a : ending_) {
        a->sent = a->end;
        finishExchange(*a);
    }
    ending_.clear();
    if (!stopped_)
        resume();
}

void Session::sendNext() {
    Answering& a = *writing_.front();
    if (a.sent == a.end)
        return sendHeld();
    const Delivery::Step step = a.delivery.next(a.sent, a.end, std::chrono::steady_clock::now());
    after(a.timer, step.wait_ms, [this, until = step.until] {
        Answering& w = *writing_.front();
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
                self->writing_.front()->sent = until;
                self->sendNext();
            });
    });
}

void Session::sendHeld() {
    if (held_.empty() || writing_.front()->holding)
        return endExchange();
    asio::async_write(socket_, asio::buffer(held_),
                      [self = shared_from_this()](const asio::error_code& error, size_t) {
                          if (self->stopped_)
                              return;
                          if (error)
                              return self->close("held answer not sent: " + error.message());
                          self->counts_->answers(self->held_answers_);
                          self->held_.clear();
                          self->endExchange();
                      });
}

void Session::endExchange() {
    Answering& a = *writing_.front();
    writing_.clear();
    const bool closing = a.delivery.close_after.has_value();
    const bool reset = a.delivery.reset;
    finishExchange(a);
    if (closing) {
        resetting_ = reset;
        close("");
    }
    if (!stopped_)
        resume();
}

void Session::finishExchange(Answering& a) {
    const bool closing = a.delivery.close_after.has_value();
    if (journal_.logging())
        journal_.log(
            peer_ + " #" + std::to_string(a.number) + " major=" + hexNumber(a.request.major) +
            " minor=" + hexNumber(a.request.minor) + " vport=" + hexNumber(a.request.vport) +
            " corr=" + correlatorText(a.request) + " in=" + std::to_string(a.message_size) +
            " out=" + std::to_string(a.sent) + " fault=" + joined(a.delivery.faults) +
            (a.missed ? " replay=miss" : "") +
            (closing ? a.delivery.reset ? " (connection reset)" : " (connection closed)" : ""));
    counts_->exchange(a.sent / a.answer.size(), !a.delivery.no_answer, a.delivery.faults.size());
    if (run_.exchangeDone())
        manager_.stopRun("after " + std::to_string(run_.exitAfter()) + " requests");
    --answering_;
    spare_.push_back(&a);
}

void Session::resume() {
    if (reading_ == Reading::waiting &&
        (concurrent_ ? answering_ < MOST_ANSWERING : answering_ == 0))
        reading_ = Reading::framing;
    serve();
}
