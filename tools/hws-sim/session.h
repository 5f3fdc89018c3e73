// One client connection: reads its requests one at a time and answers each in order.
#ifndef HWS_SIM_SESSION_H
#define HWS_SIM_SESSION_H

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "answer.h"
#include "faults.h"
#include "framing.h"
#include "proxy.h"

class Server;

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(asio::ip::tcp::socket socket, Server& server, uint64_t number);

    void start() { readHeader(); }
    // Closes the connection; handlers still pending end without effect.
    void stop();
    const std::string& peer() const { return peer_; }

  private:
    void readHeader();
    // Goes on with the header framed, or closes at a bad mark.
    void onHeader(Framing::Step step);
    void readPayload();
    // Finds the answer: the responder's, the recording's or the upstream server's.
    void answer();
    // Sends the request upstream and delivers the answer that comes back.
    void forward();
    // While the upstream has the request: a client that leaves ends the connection at once,
    // its upstream connection with it.
    void watchClient();
    // Applies the faults to `truth` and sends it, `delay_ms` later than they say.
    void deliver(const Answer& truth, unsigned int delay_ms = 0);
    // Writes the exchange to the record file: the request and the answer as they go out.
    void record();
    // Sends the next piece of the answer, after the wait the faults ask for.
    void sendNext();
    // Sends the answer that swap held back, if another request's has just gone out.
    void sendHeld();
    void endExchange();
    // Logs `why` (unless empty), closes the connection and leaves the server.
    void close(const std::string& why);
    // Records and logs a request that ended the connection before it was complete.
    void broken(const std::string& event, const asio::error_code& error);
    template <class Then>
    void after(unsigned int ms, Then then);
    // Calls part(data, size) for each stretch of the bytes [from, to) of what goes out for
    // the exchange: the answer, once or, with duplicate, twice.
    template <class Part>
    void forEachStreamPart(size_t from, size_t to, Part part) const;
    // How much to read next of a message of which `got` bytes have come: the idle clock
    // restarts whenever more has come of a message begun.
    size_t progress(const asio::error_code& error, size_t got, size_t before);

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    asio::steady_timer idle_;  // --idle-timeout of a partial message
    size_t seen_ = 0;          // bytes of the current read when the idle clock last restarted
    Server& server_;
    const uint64_t number_;
    std::string peer_;
    bool stopped_ = false;
    bool resetting_ = false;  // the connection ends with a reset
    uint64_t requests_ = 0;

    // The exchange in progress. The request buffer holds one message at most, 65,565 bytes.
    Framing framing_;
    Header request_{};
    std::vector<FaultRule> hits_;         // the rules that hit the request
    double request_at_ = 0;               // seconds since the epoch, the request complete
    const Exchange* recorded_ = nullptr;  // its recorded exchange, when replaying
    bool missed_ = false;                 // replaying, it matched no recorded request
    std::unique_ptr<Upstream> upstream_;
    bool forwarding_ = false;  // the request is with the upstream
    std::vector<const FaultRule*> rules_;
    Answer truth_;   // the answer, faults aside
    Answer answer_;  // the answer as it goes out
    std::array<unsigned char, HS_HEADER_SIZE> wire_header_{};
    Delivery delivery_;
    size_t end_ = 0;  // bytes of the answer to send
    size_t sent_ = 0;
    std::chrono::steady_clock::time_point throttle_start_;

    // An answer held back by swap, as it goes out after the next request's, and the number
    // of answers in it.
    Bytes held_;
    uint64_t held_answers_ = 0;
    bool holding_now_ = false;  // held by the exchange in progress

    // The wire bytes of the previous answer, kept only when a stale rule may need them.
    Bytes previous_;
    bool has_previous_ = false;
};

#endif  // HWS_SIM_SESSION_H
