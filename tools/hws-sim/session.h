// One client connection: cuts its bytes into requests, every complete one that a read brings,
// and answers each; in order, or with --concurrent each as soon as it is ready, so that a
// delayed answer does not hold back the ones behind it. The answers due that no fault shapes
// go out together, in one write.
#ifndef HWS_SIM_SESSION_H
#define HWS_SIM_SESSION_H

#include <sys/uio.h>

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "answer.h"
#include "answer_source.h"
#include "faults.h"
#include "framing.h"
#include "journal.h"
#include "proxy.h"
#include "run_state.h"

class Session;

// The side that holds the sessions, as a session sees it.
class SessionManager {
  public:
    // `session` has closed its connection.
    virtual void closed(const std::shared_ptr<Session>& session) = 0;
    // Ends the run: no more connections, every one closed; from any thread.
    virtual void stopRun(const std::string& why) = 0;

  protected:
    ~SessionManager() = default;
};

// One request being answered: the faults that hit it, its answer and how much of it has gone
// out. A session keeps those it has made, for its next requests once they are done.
struct Answering {
    explicit Answering(const asio::any_io_executor& executor) : timer(executor) {}

    uint64_t number = 0;  // the request's number on its connection, from 1
    Header request{};
    // The whole request, header and payload: where it was read, or in `copy` when it cannot
    // stay there until the exchange is over.
    const unsigned char* message = nullptr;
    size_t message_size = 0;
    Bytes copy;
    std::vector<FaultRule> hits;         // the rules that hit the request
    bool keep_answer = false;            // its answer is kept for a rule that reads it
    double request_at = 0;               // seconds since the epoch, the request complete
    const Exchange* recorded = nullptr;  // its recorded exchange, when replaying
    bool missed = false;                 // replaying, it matched no recorded request
    Answer answer;                       // the answer as it goes out
    std::array<unsigned char, HS_HEADER_SIZE> wire_header{};
    Delivery delivery;
    bool plain_delivery = true;  // `delivery` is as a request that no rule hits has it
    size_t end = 0;              // bytes of the answer to send
    size_t sent = 0;
    bool due = false;          // its delay is over: it goes out in its turn
    bool holding = false;      // swap holds this answer back
    asio::steady_timer timer;  // its delay before its header, then between its pieces
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    // What a session is handed: what it shares with the other sessions, and how it serves.
    struct Collaborators {
        SessionManager& manager;
        RunState& run;  // the rules that hit a request, the counters, the run's totals
        AnswerSource& answers;
        Journal& journal;      // the log and the record
        unsigned int idle_ms;  // a partial message idle this long is closed; 0: never
        bool concurrent;       // the requests a client pipelines answered as each is ready
    };

    // `number` counts the connection among the run's, from 1.
    Session(asio::ip::tcp::socket socket, uint64_t number, const Collaborators& collaborators);

    void start() { serve(); }
    // Closes the connection; handlers still pending end without effect. To be called on the
    // session's executor.
    void stop();
    const std::string& peer() const { return peer_; }
    asio::any_io_executor executor() { return socket_.get_executor(); }

  private:
    // Where the framing of requests stands.
    enum class Reading {
        framing,  // frames what has been read
        reading,  // waits for the client's bytes
        pausing,  // a stall rule holds it
        waiting,  // waits for answers to be over: in order, all of them; else one of many
        stopped,  // the run is stopping: no more requests
    };

    // Frames what has been read and answers it, then writes the answers due, until it has to
    // wait: for the client, a timer, the upstream or a write. Called again from within, it
    // has the loop go round once more instead.
    void serve();
    // Frames requests from what has been read while reading_ says so, reading more when a
    // request wants it.
    void frameRequests();
    // Reads what the client has sent, waiting for it.
    void readMore();
    // Records and logs a request whose mark is wrong, and closes the connection.
    void badMark();
    // A request's header has come, its message at `message` and `whole` when the rest of it
    // is there too: admits it. Whether to frame on at once.
    bool admit(const Header& header, const unsigned char* message, bool whole);
    // The request is whole: finds its answer. Whether to frame the next request at once.
    bool onMessage();
    // Finds the answer: the responder's, the recording's or the upstream server's.
    void answer(Answering* a);
    // Sends the request upstream and delivers the answer that comes back.
    void forward(Answering* a);
    // While the upstream has the request: a client that leaves ends the connection at once,
    // its upstream connection with it.
    void watchClient();
    // Applies the faults to `unfaulted` and sends it, `delay_ms` later than they say.
    void deliver(Answering* a, Answer unfaulted, unsigned int delay_ms = 0);
    // Writes the exchange to the record file: the request and the answer as they go out.
    void record(const Answering& a);
    // The answer's delay before its header is over: it goes out once the answers ready before
    // it have.
    void ready(Answering* a);
    // Starts sending the answers due: those that nothing shapes together in one write, from
    // the first; else the first alone, as its faults say.
    void writeDue();
    // Writes the answers gathered in iov_, `bytes` in all.
    void sendGathered(size_t bytes);
    // The answers of the gathered write have gone out.
    void gatheredSent();
    // Sends the next piece of the answer going out alone, after the wait the faults ask for.
    void sendNext();
    // Sends the answer that swap held back, if another request's has just gone out.
    void sendHeld();
    // The answer going out alone is out.
    void endExchange();
    // Logs and counts the exchange of `a` and takes `a` back for a later request.
    void finishExchange(Answering& a);
    // An exchange is over: framing goes on if it waited for that.
    void resume();
    // Logs `why` (unless empty), closes the connection and tells the manager.
    void close(const std::string& why);
    // Writes `entry` to the record; a record that cannot be written ends the run.
    void writeRecord(const nlohmann::ordered_json& entry);
    // Records and logs a request that ended the connection before it was complete.
    void broken(const std::string& event, const asio::error_code& error);
    template <class Then>
    void after(asio::steady_timer& timer, unsigned int ms, Then then);
    // Calls part(data, size) for each stretch of the bytes [from, to) of what goes out for
    // the exchange: the answer, once or, with duplicate, twice.
    template <class Part>
    static void forEachStreamPart(const Answering& a, size_t from, size_t to, Part part);

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;  // the stall of a request
    asio::steady_timer idle_;   // --idle-timeout of a partial message
    SessionManager& manager_;
    RunState& run_;
    AnswerSource& answers_;
    Journal& journal_;
    const unsigned int idle_ms_;
    const bool concurrent_;
    const uint64_t number_;
    std::string peer_;
    std::shared_ptr<ConnectionCounts> counts_;
    bool stopped_ = false;
    bool resetting_ = false;  // the connection ends with a reset
    uint64_t requests_ = 0;
    bool serving_ = false;  // serve() is under way
    bool again_ = false;    // serve() was called from within

    // What has been read and not yet framed, and the request being framed across reads; the
    // request buffer holds one message at most, 65,565 bytes. A request that lies whole in
    // what one read brought is answered from there.
    Bytes inbox_;
    size_t inbox_begin_ = 0;
    size_t inbox_end_ = 0;
    Framing framing_;
    bool whole_ = false;  // the request begun is whole: it is answered next
    Reading reading_ = Reading::framing;
    std::unique_ptr<Upstream> upstream_;
    bool forwarding_ = false;  // a request is with the upstream

    // Every request being answered the session has made, those of them free for the next
    // requests, how many are in use, and the one being framed.
    std::vector<std::unique_ptr<Answering>> made_;
    std::vector<Answering*> spare_;
    size_t answering_ = 0;
    Answering* current_ = nullptr;
    // The answers due, in the order they became so; those going out, and those whose write
    // has just ended.
    std::vector<Answering*> due_;
    std::vector<Answering*> writing_;
    std::vector<Answering*> ending_;
    // The stretches of a gathered write: in `out_` (data null) or where they lie; then as the
    // kernel takes them; and what it did not take at once.
    struct Stretch {
        const unsigned char* data;
        size_t size;
    };
    std::vector<Stretch> stretches_;
    Bytes out_;
    size_t out_size_ = 0;
    std::vector<iovec> iov_;
    Bytes rest_;

    // An answer held back by swap, as it goes out after the next request's, and the number
    // of answers in it.
    Bytes held_;
    uint64_t held_answers_ = 0;

    // The wire bytes of the previous answer, kept only when a stale rule may need them, and
    // those of the answer being made, to follow it.
    Bytes previous_;
    bool has_previous_ = false;
    Bytes kept_;
};

#endif  // HWS_SIM_SESSION_H
