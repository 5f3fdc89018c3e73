#include "session.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "server.h"
#include "wire.h"

namespace {

// The pieces a second in which a throttled answer goes out.
const uint64_t THROTTLE_PIECES_PER_SECOND = 50;

std::string hexOf(const Bytes& bytes, size_t size) {
    return toHex(bytes.data(), size);
}

double secondsNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string number(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string joined(const std::vector<std::string>& faults) {
    if (faults.empty())
        return "none";
    std::string text;
    for (const std::string& fault : faults) text += (text.empty() ? "" : "+") + fault;
    return text;
}

}  // namespace

Session::Session(asio::ip::tcp::socket socket, Server& server, uint64_t number)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      idle_(socket_.get_executor()),
      server_(server),
      number_(number) {
    asio::error_code error;
    const auto peer = socket_.remote_endpoint(error);
    peer_ = error ? "unknown peer" : endpointText(peer);
    // Pieces of an answer go out when they are written, not when the kernel sees fit.
    socket_.set_option(asio::ip::tcp::no_delay(true), error);
}

void Session::stop() {
    stopped_ = true;
    timer_.cancel();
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
        server_.journal().log(peer_ + " " + why);
    stop();
    server_.closed(shared_from_this(), number_);
}

template <class Then>
void Session::after(unsigned int ms, Then then) {
    if (ms == 0)
        return then();
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([self = shared_from_this(), then](const asio::error_code& error) {
        if (!error && !self->stopped_)
            then();
    });
}

template <class Part>
void Session::forEachStreamPart(size_t from, size_t to, Part part) const {
    const size_t size = answer_.size();
    for (size_t copy = 0; copy < delivery_.copies; ++copy) {
        const size_t start = copy * size;
        if (from < start + size && to > start)
            answer_.forEachPart(wire_header_, std::max(from, start) - start,
                                std::min(to, start + size) - start, part);
    }
}

size_t Session::progress(const asio::error_code& error, size_t got, size_t before) {
    if (error)
        return 0;
    const unsigned int ms = server_.idleMs();
    if (ms > 0 && before + got > 0 && (got != seen_ || got == 0)) {
        seen_ = got;
        idle_.expires_after(std::chrono::milliseconds(ms));
        idle_.async_wait([self = shared_from_this(), before, ms](const asio::error_code& waited) {
            if (waited || self->stopped_)
                return;
            self->server_.journal().log(self->peer_ + " idle for " + std::to_string(ms) +
                                        " ms with " + std::to_string(before + self->seen_) +
                                        " bytes of a message: connection closed");
            self->close("");
        });
    }
    return 65536;
}

void Session::broken(const std::string& event, const asio::error_code& error) {
    const Bytes& message = framing_.message();
    const size_t got = framing_.received();
    server_.record({{"connection", number_},
                    {"peer", peer_},
                    {"event", event},
                    {"request", hexOf(message, got)}});
    close(event + " (" + std::to_string(got) + " bytes): " + error.message());
}

void Session::readHeader() {
    framing_.restart();
    seen_ = 0;
    asio::async_read(
        socket_, asio::buffer(framing_.space(), framing_.wanted()),
        [self = shared_from_this()](const asio::error_code& error, size_t got) {
            return self->progress(error, got, 0);
        },
        [self = shared_from_this()](const asio::error_code& error, size_t got) {
            if (self->stopped_)
                return;
            const Framing::Step step = self->framing_.take(got);
            if (!error)
                return self->onHeader(step);
            // A client that leaves between requests is done, not broken.
            if (error == asio::error::eof && got == 0)
                return self->close("");
            self->broken("closed mid-request", error);
        });
}

void Session::onHeader(Framing::Step step) {
    idle_.cancel();
    const Bytes& message = framing_.message();
    if (step == Framing::Step::bad_mark) {
        server_.record({{"connection", number_},
                        {"peer", peer_},
                        {"event", "bad mark"},
                        {"request", hexOf(message, HS_HEADER_SIZE)}});
        return close("bad mark " + toHex(message.data(), 4) + ": connection closed");
    }
    request_ = framing_.header();
    ++requests_;
    hits_ = server_.rules().match(request_, number_, requests_);
    rules_.clear();
    for (const FaultRule& rule : hits_) rules_.push_back(&rule);
    server_.counters().request(number_);
    server_.counters().faults(number_, hits_.size());
    after(stallOf(rules_), [this] { readPayload(); });
}

void Session::readPayload() {
    seen_ = SIZE_MAX;
    asio::async_read(
        socket_, asio::buffer(framing_.space(), framing_.wanted()),
        [self = shared_from_this()](const asio::error_code& error, size_t got) {
            return self->progress(error, got, HS_HEADER_SIZE);
        },
        [self = shared_from_this()](const asio::error_code& error, size_t got) {
            if (self->stopped_)
                return;
            // The message is whole (or the connection ends): whatever the simulator does
            // next, delays and the upstream included, is no idleness of the client's.
            self->idle_.cancel();
            if (self->framing_.take(got) == Framing::Step::message && !error)
                return self->answer();
            self->broken("closed mid-request", error);
        });
}

void Session::answer() {
    request_at_ = secondsNow();
    const unsigned char* payload = framing_.message().data() + HS_HEADER_SIZE;
    Origin& origin = server_.origin();
    recorded_ = origin.replay ? origin.replay->find(request_, payload) : nullptr;
    const bool forwarding = origin.forwards(recorded_ != nullptr);
    missed_ = origin.replay && !recorded_ && !origin.diff;
    if (origin.replay && !recorded_) {
        const std::string what = peer_ + " #" + std::to_string(requests_) +
                                 " matches no recorded request (" +
                                 origin.replay->nearMiss(request_, payload) + ")";
        server_.journal().log(what + (forwarding ? ": forwarded" : ""));
        if (missed_)
            server_.missed(number_, what);
    }
    if (forwarding)
        return forward();
    if (!origin.replay)
        return deliver(server_.responder().answer(request_, payload));
    if (!recorded_)
        return deliver(unrecorded(request_));
    deliver(replayed(*recorded_, request_), origin.timing ? recordedDelayMs(*recorded_) : 0);
}

void Session::forward() {
    Origin& origin = server_.origin();
    if (!upstream_)
        upstream_ = std::make_unique<Upstream>(socket_.get_executor(), *origin.upstream);
    forwarding_ = true;
    watchClient();
    upstream_->exchange(framing_.message(), [self = shared_from_this()](const std::string& error) {
        if (self->stopped_)
            return;
        // Only the watch is pending on the client's socket while the upstream answers.
        self->forwarding_ = false;
        asio::error_code ignored;
        self->socket_.cancel(ignored);
        if (!error.empty())
            return self->close(error + ": connection closed");
        const Bytes& answer = self->upstream_->answer();
        if (self->server_.origin().diff) {
            compareWithRecording(self->server_.origin(), self->recorded_, answer,
                                 self->server_.journal(),
                                 self->peer_ + " #" + std::to_string(self->requests_));
        }
        self->deliver(wireAnswer(answer, self->request_));
    });
}

void Session::watchClient() {
    socket_.async_wait(
        asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& error) {
            if (error || self->stopped_ || !self->forwarding_)
                return;
            unsigned char byte;
            const ssize_t got =
                ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            const int failure = got < 0 ? errno : 0;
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

void Session::deliver(const Answer& truth, unsigned int delay_ms) {
    truth_ = truth;
    answer_ = truth_;
    delivery_ = applyFaults(rules_, request_, answer_, has_previous_ ? &previous_ : nullptr);
    delivery_.delay_header_ms += delay_ms;
    wire_header_ = answer_.wireHeader();
    corrupt(delivery_, answer_, wire_header_);
    end_ = delivery_.no_answer ? 0
                               : std::min(answer_.size() * delivery_.copies,
                                          delivery_.close_after.value_or(SIZE_MAX));
    sent_ = 0;

    if (server_.journal().recording())
        record();
    // A swapped answer goes out after the next request's; an answer already held is not
    // swapped again.
    holding_now_ = delivery_.swap && held_.empty() && end_ > 0;
    if (holding_now_) {
        forEachStreamPart(0, end_, [this](const unsigned char* data, size_t size) {
            held_.insert(held_.end(), data, data + size);
        });
        held_answers_ = end_ / answer_.size();
        end_ = 0;
    }
    sendNext();
}

void Session::record() {
    std::string answer;
    forEachStreamPart(0, end_,
                      [&](const unsigned char* data, size_t size) { answer += toHex(data, size); });
    // Recorded before the first byte goes out, so that the record is complete as soon as
    // the client holds its answer.
    server_.record({{"connection", number_},
                    {"peer", peer_},
                    {"request_no", requests_},
                    {"request", hexOf(framing_.message(), framing_.received())},
                    {"request_at", request_at_},
                    {"answer_at", secondsNow() + delivery_.delay_header_ms / 1000.0},
                    {"answer", delivery_.no_answer ? nlohmann::ordered_json()
                                                   : nlohmann::ordered_json(answer)},
                    {"faults", delivery_.faults}});
}

void Session::sendNext() {
    if (sent_ == end_)
        return sendHeld();
    unsigned int ms = sent_ == 0 ? delivery_.delay_header_ms : 0;
    size_t until = end_;
    if (delivery_.delay_payload_ms > 0) {
        if (sent_ < HS_HEADER_SIZE)
            until = std::min<size_t>(until, HS_HEADER_SIZE);
        if (sent_ == HS_HEADER_SIZE)
            ms += delivery_.delay_payload_ms;
    }
    if (delivery_.piece > 0) {
        if (sent_ > 0)
            ms += delivery_.gap_ms;
        until = std::min(until, sent_ + delivery_.piece);
    }
    if (delivery_.bps > 0) {
        // Each piece goes out when the rate allows the bytes before it.
        until = std::min<size_t>(
            until, sent_ + std::max<uint64_t>(1, delivery_.bps / THROTTLE_PIECES_PER_SECOND));
        const auto now = std::chrono::steady_clock::now();
        if (sent_ == 0)
            throttle_start_ = now + std::chrono::milliseconds(ms);
        const auto due =
            throttle_start_ + std::chrono::microseconds(sent_ * 1000000 / delivery_.bps);
        if (due > now)
            ms = std::max(ms, static_cast<unsigned int>(
                                  std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
    }
    after(ms, [this, until] {
        std::vector<asio::const_buffer> buffers;
        forEachStreamPart(sent_, until, [&](const unsigned char* data, size_t size) {
            buffers.emplace_back(data, size);
        });
        asio::async_write(
            socket_, buffers,
            [self = shared_from_this(), until](const asio::error_code& error, size_t) {
                if (self->stopped_)
                    return;
                if (error)
                    return self->close("answer not sent: " + error.message());
                self->sent_ = until;
                self->sendNext();
            });
    });
}

void Session::sendHeld() {
    if (held_.empty() || holding_now_)
        return endExchange();
    asio::async_write(socket_, asio::buffer(held_),
                      [self = shared_from_this()](const asio::error_code& error, size_t) {
                          if (self->stopped_)
                              return;
                          if (error)
                              return self->close("held answer not sent: " + error.message());
                          self->server_.counters().answers(self->number_, self->held_answers_);
                          self->held_.clear();
                          self->endExchange();
                      });
}

void Session::endExchange() {
    const bool closing = delivery_.close_after.has_value();
    server_.journal().log(
        peer_ + " #" + std::to_string(requests_) + " major=" + number(request_.major) +
        " minor=" + number(request_.minor) + " vport=" + number(request_.vport) +
        " corr=" + correlatorText(request_) + " in=" + std::to_string(framing_.received()) +
        " out=" + std::to_string(sent_) + " fault=" + joined(delivery_.faults) +
        (missed_ ? " replay=miss" : "") +
        (closing ? delivery_.reset ? " (connection reset)" : " (connection closed)" : ""));
    if (server_.keepsPrevious()) {
        const auto header = truth_.wireHeader();
        previous_.clear();
        truth_.forEachPart(header, 0, truth_.size(), [&](const unsigned char* data, size_t size) {
            previous_.insert(previous_.end(), data, data + size);
        });
        has_previous_ = true;
    } else {
        // No stale rule in force: a later one starts from the answer after it was added.
        previous_.clear();
        has_previous_ = false;
    }
    server_.counters().answers(number_, sent_ / answer_.size());
    if (closing) {
        resetting_ = delivery_.reset;
        close("");
    }
    server_.exchangeDone(!delivery_.no_answer, delivery_.faults.size());
    if (!stopped_)
        readHeader();
}
