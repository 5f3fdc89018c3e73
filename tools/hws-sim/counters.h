// What the simulator has done, in all and per connection, for the control socket.
#ifndef HWS_SIM_COUNTERS_H
#define HWS_SIM_COUNTERS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

struct Tally {
    uint64_t requests = 0;  // request headers read with a good mark
    uint64_t answers = 0;   // answers whose last byte went out
    uint64_t faults = 0;    // fault rules applied
    uint64_t misses = 0;    // with --replay: requests that matched no recorded one
};

class Counters {
  public:
    // The closed connections whose counters are still shown, the most recent ones.
    static constexpr size_t KEPT_CLOSED = 16;

    void opened(uint64_t connection, const std::string& peer);
    void closed(uint64_t connection);
    void request(uint64_t connection) { add(connection, &Tally::requests, 1); }
    void answers(uint64_t connection, uint64_t count) { add(connection, &Tally::answers, count); }
    void faults(uint64_t connection, uint64_t count) { add(connection, &Tally::faults, count); }
    void miss(uint64_t connection) { add(connection, &Tally::misses, 1); }

    // {"requests":..,"answers":..,"faults":..,"misses":..,"connections":..,"open":..,
    //  "per_connection":[..]}
    nlohmann::ordered_json json() const;

  private:
    struct Connection {
        std::string peer;
        Tally tally;
        bool open = true;
    };
    void add(uint64_t connection, uint64_t Tally::*counter, uint64_t count);

    Tally all_;
    uint64_t connections_ = 0;
    uint64_t open_ = 0;
    std::map<uint64_t, Connection> shown_;
    std::deque<uint64_t> closed_;
};

#endif  // HWS_SIM_COUNTERS_H
