#include "session.h"

#include <chrono>
#include <cstdio>

#include "server.h"
#include "wire.h"

namespace {

std::string hexOf(const Bytes& bytes, size_t size) {
    return toHex(bytes.data(), size);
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
    idle_.cancel();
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

void Session::broken(const std::string& event, size_t got, const asio::error_code& error) {
    server_.record({{"connection", number_},
                    {"peer", peer_},
                    {"event", event},
                    {"request", hexOf(message_, got)}});
    close(event + " (" + std::to_string(got) + " bytes): " + error.message());
}

void Session::readHeader() {
    message_.resize(HS_HEADER_SIZE);
    seen_ = 0;
    asio::async_read(
        socket_, asio::buffer(message_.data(), HS_HEADER_SIZE),
        [self = shared_from_this()](const asio::error_code& error, size_t got) {
            return self->progress(error, got, 0);
        },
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
    idle_.cancel();
    request_ = decodeHeader(message_.data());
    if (request_.bop != HS_BOP) {
        server_.record({{"connection", number_},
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
    seen_ = SIZE_MAX;
    asio::async_read(
        socket_, asio::buffer(message_.data() + HS_HEADER_SIZE, request_.length),
        [self = shared_from_this()](const asio::error_code& error, size_t got) {
            return self->progress(error, got, HS_HEADER_SIZE);
        },
        [self = shared_from_this()](const asio::error_code& error, size_t got) {
            if (self->stopped_)
                return;
            if (!error)
                return self->answer();
            self->broken("closed mid-request", HS_HEADER_SIZE + got, error);
        });
}

void Session::answer() {
    idle_.cancel();
    truth_ = server_.responder().answer(request_, message_.data() + HS_HEADER_SIZE);
    answer_ = truth_;
    delivery_ = applyFaults(rules_, request_, answer_, has_previous_ ? &previous_ : nullptr);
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
    server_.record({{"connection", number_},
                    {"peer", peer_},
                    {"request_no", requests_},
                    {"request", hexOf(message_, message_.size())},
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
    server_.exchangeDone(!delivery_.no_answer, delivery_.faults.size());
    if (!stopped_)
        readHeader();
}
