/*
 * Forwards one request at a time over a single connection and reads the answer, as a chain of asio
 * handlers: connect if needed, send, read the start of the answer, read the rest. Each handler
 * either starts the next step or ends the chain by calling `done`. The handlers hold a bare
 * `this`, so the Upstream must outlive whatever is pending, and the one framing buffer means that
 * a new exchange may start only after the last one's `done`.
 */
#include "proxy.h"

void Upstream::exchange(const Bytes& request, std::function<void(const std::string&)> done) {
    if (connected_)
        return send(request, std::move(done));
    asio::async_connect(
        socket_, address_.endpoints,
        [this, &request, done](const asio::error_code& error, const asio::ip::tcp::endpoint&) {
            if (error)
                return done("upstream " + address_.name + " not reached: " + error.message());
            connected_ = true;
            // Without no_delay small requests may merely wait longer, so a failure to set it does
            // not fail the exchange.
            asio::error_code ignored;
            socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
            send(request, done);
        });
}

void Upstream::send(const Bytes& request, std::function<void(const std::string&)> done) {
    asio::async_write(
        socket_, asio::buffer(request), [this, done](const asio::error_code& error, size_t) {
            if (error)
                return done("upstream " + address_.name + ": request not sent: " + error.message());
            readAnswer(done);
        });
}

void Upstream::readAnswer(std::function<void(const std::string&)> done) {
    framing_.restart();
    asio::async_read(
        socket_, asio::buffer(framing_.space(), framing_.wanted()),
        [this, done](const asio::error_code& error, size_t got) {
            const std::string from = "upstream " + address_.name;
            if (error)
                return done(from +
                            (error == asio::error::eof ? " closed" : ": " + error.message()));
            if (framing_.take(got) == Framing::Step::bad_mark)
                return done(from + " sent a bad mark " + toHex(framing_.message().data(), 4));
            // The space and the size are asked for anew, as take() has moved the framing on to the
            // rest of the answer.
            asio::async_read(
                socket_, asio::buffer(framing_.space(), framing_.wanted()),
                [this, from, done](const asio::error_code& failed, size_t rest) {
                    framing_.take(rest);
                    done(failed ? from + " closed mid-answer: " + failed.message() : "");
                });
        });
}

void Upstream::close() {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}
