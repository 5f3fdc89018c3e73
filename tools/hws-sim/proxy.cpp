#include "proxy.h"

#include "server.h"

void Upstream::exchange(const Bytes& request, std::function<void(const std::string&)> done) {
    if (connected_)
        return send(request, std::move(done));
    socket_.async_connect(endpoint_, [this, &request, done](const asio::error_code& error) {
        if (error)
            return done("upstream " + endpointText(endpoint_) + " not reached: " + error.message());
        connected_ = true;
        asio::error_code ignored;
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        send(request, done);
    });
}

void Upstream::send(const Bytes& request, std::function<void(const std::string&)> done) {
    asio::async_write(socket_, asio::buffer(request),
                      [this, done](const asio::error_code& error, size_t) {
                          if (error)
                              return done("upstream " + endpointText(endpoint_) +
                                          ": request not sent: " + error.message());
                          readAnswer(done);
                      });
}

void Upstream::readAnswer(std::function<void(const std::string&)> done) {
    answer_.resize(HS_HEADER_SIZE);
    asio::async_read(
        socket_, asio::buffer(answer_), [this, done](const asio::error_code& error, size_t) {
            const std::string from = "upstream " + endpointText(endpoint_);
            if (error)
                return done(from +
                            (error == asio::error::eof ? " closed" : ": " + error.message()));
            const Header header = decodeHeader(answer_.data());
            if (header.bop != HS_BOP)
                return done(from + " sent a bad mark " + toHex(answer_.data(), 4));
            answer_.resize(HS_HEADER_SIZE + header.length);
            asio::async_read(
                socket_, asio::buffer(answer_.data() + HS_HEADER_SIZE, header.length),
                [from, done](const asio::error_code& failed, size_t) {
                    done(failed ? from + " closed mid-answer: " + failed.message() : "");
                });
        });
}

void Upstream::close() {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void compareWithRecording(Origin& origin, const Exchange* recorded, const Bytes& answer,
                          Journal& journal, const std::string& who) {
    if (!recorded) {
        ++origin.unrecorded;
        return;
    }
    ++origin.compared;
    const auto differences = answerDifferences(recorded->answer, answer);
    if (differences.empty())
        return;
    ++origin.differing;
    origin.differences += differences.size();
    for (const std::string& difference : differences)
        journal.log(who + " differs from " + recorded->where + ": " + difference);
}
