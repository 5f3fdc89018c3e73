#include "session.h"

#include <chrono>
#include <cstdio>

#include "server.h"
#include "wire.h"

namespace {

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
    : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(server), number_(number) {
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
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void Session::close(const std::string& why) {
    if (!why.empty())
        server_.journal().log(peer_ + " " + why);
    stop();
    server_.closed(shared_from_this());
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

void Session::broken(const std::string& event, size_t got, const asio::error_code& error) {
    server_.journal().record({{"connection", number_},
                              {"peer", peer_},
                              {"event", event},
                              {"request", hexOf(message_, got)}});
    close(event + " (" + std::to_string(got) + " bytes): " + error.message());
}

void Session::readHeader() {
    message_.resize(HS_HEADER_SIZE);
    asio::async_read(socket_, asio::buffer(message_.data(), HS_HEADER_SIZE),
                     [self = shared_from_this()](const asio::error_code& error, size_t got) {
                         if (self->stopped_)
                             return;
                         if (!error)
                             return self->onHeader();
                         // A client that leaves between requests is done, not broken.
                         if (error == asio::error::eof && got == 0)
                             return self->close("");
                         self->broken("closed mid-request", got, error);
                     });
}

void Session::onHeader() {
    request_ = decodeHeader(message_.data());
    if (request_.bop != HS_BOP) {
        server_.journal().record({{"connection", number_},
                                  {"peer", peer_},
                                  {"event", "bad mark"},
                                  {"request", hexOf(message_, HS_HEADER_SIZE)}});
        return close("bad mark " + toHex(message_.data(), 4) + ": connection closed");
    }
    ++requests_;
    rules_ = matchingRules(server_.faults(), request_, requests_);
    after(stallOf(rules_), [this] { readPayload(); });
}

void Session::readPayload() {
    const size_t size = HS_HEADER_SIZE + request_.length;
    if (message_.capacity() < size)
        message_.reserve(size);
    message_.resize(size);
    asio::async_read(socket_, asio::buffer(message_.data() + HS_HEADER_SIZE, request_.length),
                     [self = shared_from_this()](const asio::error_code& error, size_t got) {
                         if (self->stopped_)
                             return;
                         if (!error)
                             return self->answer();
                         self->broken("closed mid-request", HS_HEADER_SIZE + got, error);
                     });
}

void Session::answer() {
    request_at_ = secondsNow();
    const unsigned char* payload = message_.data() + HS_HEADER_SIZE;
    Origin& origin = server_.origin();
    recorded_ = origin.replay ? origin.replay->find(request_, payload) : nullptr;
    const bool forwarding = origin.forwards(recorded_ != nullptr);
    if (origin.replay && !recorded_) {
        server_.journal().log(
            peer_ + " #" + std::to_string(requests_) + " matches no recorded request (" +
            origin.replay->nearMiss(request_, payload) + ")" + (forwarding ? ": forwarded" : ""));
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
    upstream_->exchange(message_, [self = shared_from_this()](const std::string& error) {
        if (self->stopped_)
            return;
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

void Session::deliver(const Answer& truth, unsigned int delay_ms) {
    truth_ = truth;
    answer_ = truth_;
    delivery_ = applyFaults(rules_, request_, answer_, has_previous_ ? &previous_ : nullptr);
    delivery_.delay_header_ms += delay_ms;
    wire_header_ = answer_.wireHeader();
    end_ = delivery_.no_answer ? 0
                               : std::min(answer_.size(), delivery_.close_after.value_or(SIZE_MAX));
    sent_ = 0;

    if (server_.journal().recording())
        record();
    sendNext();
}

void Session::record() {
    std::string answer;
    answer_.forEachPart(wire_header_, 0, end_, [&](const unsigned char* data, size_t size) {
        answer += toHex(data, size);
    });
    // Recorded before the first byte goes out, so that the record is complete as soon as
    // the client holds its answer.
    server_.journal().record({{"connection", number_},
                              {"peer", peer_},
                              {"request_no", requests_},
                              {"request", hexOf(message_, message_.size())},
                              {"request_at", request_at_},
                              {"answer_at", secondsNow() + delivery_.delay_header_ms / 1000.0},
                              {"answer", delivery_.no_answer ? nlohmann::ordered_json()
                                                             : nlohmann::ordered_json(answer)},
                              {"faults", delivery_.faults}});
}

void Session::sendNext() {
    if (sent_ == end_)
        return endExchange();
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
    after(ms, [this, until] {
        std::vector<asio::const_buffer> buffers;
        answer_.forEachPart(
            wire_header_, sent_, until,
            [&](const unsigned char* data, size_t size) { buffers.emplace_back(data, size); });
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

void Session::endExchange() {
    const bool closing = delivery_.close_after.has_value();
    server_.journal().log(peer_ + " #" + std::to_string(requests_) +
                          " major=" + number(request_.major) + " minor=" + number(request_.minor) +
                          " vport=" + number(request_.vport) + " corr=" + correlatorText(request_) +
                          " in=" + std::to_string(message_.size()) +
                          " out=" + std::to_string(sent_) + " fault=" + joined(delivery_.faults) +
                          (closing ? " (connection closed)" : ""));
    if (server_.keepsPrevious()) {
        const auto header = truth_.wireHeader();
        previous_.clear();
        truth_.forEachPart(header, 0, truth_.size(), [&](const unsigned char* data, size_t size) {
            previous_.insert(previous_.end(), data, data + size);
        });
        has_previous_ = true;
    }
    if (closing)
        close("");
    server_.exchangeDone();
    if (!stopped_)
        readHeader();
}
