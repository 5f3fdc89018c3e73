// The fault proxy's side towards the hardware server: one upstream connection per client
// connection, opened on its first forwarded request, over which requests go one at a time.
#ifndef HWS_SIM_PROXY_H
#define HWS_SIM_PROXY_H

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "answer.h"
#include "framing.h"
#include "journal.h"
#include "replay.h"

// The hardware server that --upstream names: the name as given, and the addresses it stands
// for, tried in turn.
struct UpstreamAddress {
    std::string name;
    std::vector<asio::ip::tcp::endpoint> endpoints;
};

// Where a simulator's answers come from, beyond its own responder.
struct Origin {
    Replay* replay = nullptr;  // --replay FILE, or the recording of --diff FILE
    std::optional<UpstreamAddress> upstream;
    bool diff = false;    // every request forwarded, each answer compared with the recording
    bool strict = false;  // no request forwarded, whatever the rest says
    bool timing = false;  // replayed answers keep their recorded delay
    // What --diff has seen.
    uint64_t compared = 0;
    uint64_t differing = 0;
    uint64_t differences = 0;
    uint64_t unrecorded = 0;

    bool forwards(bool recorded) const {
        return upstream && !strict && (diff || !replay || !recorded);
    }
};

class Upstream {
  public:
    // `address` must outlive the upstream connection.
    Upstream(const asio::any_io_executor& executor, const UpstreamAddress& address)
        : socket_(executor), address_(address) {}

    // Sends the whole message `request` (which must stay until `done`) and reads one
    // answer, connecting first the first time; `done` gets an empty text, or what went
    // wrong.
    void exchange(const Bytes& request, std::function<void(const std::string&)> done);
    // The whole answer last read.
    const Bytes& answer() const { return framing_.message(); }
    void close();

  private:
    void send(const Bytes& request, std::function<void(const std::string&)> done);
    void readAnswer(std::function<void(const std::string&)> done);

    asio::ip::tcp::socket socket_;
    const UpstreamAddress& address_;
    bool connected_ = false;
    Framing framing_;
};

// For --diff: compares `answer` with the recorded exchange of its request (null when none
// is recorded), logs each field that differs, after `who`, and counts them in `origin`.
void compareWithRecording(Origin& origin, const Exchange* recorded, const Bytes& answer,
                          Journal& journal, const std::string& who);

#endif  // HWS_SIM_PROXY_H
