// Serving recorded traffic: the recorded answer to each request that matches a recorded one,
// and, for one that matches none, the closest recorded request.
#ifndef HWS_SIM_REPLAY_H
#define HWS_SIM_REPLAY_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "answer.h"
#include "traffic.h"

class Replay {
  public:
    explicit Replay(std::vector<Exchange> exchanges);

    // The recorded exchange whose request matches `request` (whose payload is at `payload`)
    // in major, minor, virtual port, cage and payload, the correlator aside; null when none
    // does. Requests recorded several times are answered in their recorded order, the last
    // one repeating.
    const Exchange* find(const Header& request, const unsigned char* payload);
    // The closest recorded request and the fields in which it differs, for the log.
    std::string nearMiss(const Header& request, const unsigned char* payload) const;
    const std::vector<Exchange>& exchanges() const { return exchanges_; }

  private:
    struct Group {
        std::vector<size_t> exchanges;
        size_t next = 0;
    };
    std::vector<Exchange> exchanges_;
    std::map<Bytes, Group> groups_;
};

// `wire`, a whole answer to `request`, as it is; it points into `wire`.
Answer wireAnswer(const Bytes& wire, const Header& request);
// The recorded answer of `exchange`, carrying `request`'s correlator. It points into the
// exchange, which must outlive it.
Answer replayed(const Exchange& exchange, const Header& request);
// The answer to `request` from a server that has no recorded answer for it.
Answer unrecorded(const Header& request);
// The recorded time between the request and its answer, up to a minute; 0 when unknown.
unsigned int recordedDelayMs(const Exchange& exchange);
// Where two answers differ, the correlator aside: one "FIELD: recorded X, now Y" each.
std::vector<std::string> answerDifferences(const Bytes& recorded, const Bytes& now);
// One line for --dump: where the exchange was recorded, its request and its answer.
std::string dumpLine(const Exchange& exchange);

#endif  // HWS_SIM_REPLAY_H
