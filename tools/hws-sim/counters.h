// What the simulator has done, in all and per connection, for the control socket and the
// run's last line. Each connection's counts are its session's own, written by that session's
// thread alone and without a lock; the counters read them, and add those of a closed
// connection to the run's once it has closed.
#ifndef HWS_SIM_COUNTERS_H
#define HWS_SIM_COUNTERS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

struct Tally {
    uint64_t requests = 0;  // request headers read with a good mark
    uint64_t answers = 0;   // answers whose last byte went out
    uint64_t faults = 0;    // fault rules applied
    uint64_t misses = 0;    // with --replay: requests that matched no recorded one
    // For the run's last line: exchanges over, those of them that sent an answer, and the
    // fault rules that applied to them.
    uint64_t exchanges = 0;
    uint64_t answered = 0;
    uint64_t applied = 0;

    Tally& operator+=(const Tally& other);
};

// One connection's counts: written by one thread, read by any.
class ConnectionCounts {
  public:
    void request(uint64_t faults) {
        add(requests_, 1);
        add(faults_, faults);
    }
    void answers(uint64_t count) { add(answers_, count); }
    void miss() { add(misses_, 1); }
    // One exchange is over: `count` answers went out whole, whether it sent an answer, and
    // how many fault rules applied.
    void exchange(uint64_t count, bool answered, uint64_t faults) {
        add(answers_, count);
        add(exchanges_, 1);
        add(answered_, answered);
        add(applied_, faults);
    }
    Tally tally() const;

  private:
    static uint64_t get(const std::atomic<uint64_t>& counter) {
        return counter.load(std::memory_order_relaxed);
    }
    // Its one writer needs no read-modify-write.
    static void add(std::atomic<uint64_t>& counter, uint64_t count) {
        counter.store(get(counter) + count, std::memory_order_relaxed);
    }

    std::atomic<uint64_t> requests_{0}, answers_{0}, faults_{0}, misses_{0};
    std::atomic<uint64_t> exchanges_{0}, answered_{0}, applied_{0};
};

class Counters {
  public:
    // The closed connections whose counters are still shown, the most recent ones.
    static constexpr size_t KEPT_CLOSED = 16;

    // The counts of a new connection, for its session to keep.
    std::shared_ptr<ConnectionCounts> opened(uint64_t connection, const std::string& peer);
    void closed(uint64_t connection);

    // {"requests":..,"answers":..,"faults":..,"misses":..,"connections":..,"open":..,
    //  "per_connection":[..]}
    nlohmann::ordered_json json() const;
    // The counts of every connection so far, closed or open.
    Tally all() const;

  private:
    struct Connection {
        std::string peer;
        std::shared_ptr<ConnectionCounts> counts;
        bool open = true;
    };

    Tally closed_all_;  // of the connections closed
    uint64_t connections_ = 0;
    uint64_t open_ = 0;
    std::map<uint64_t, Connection> shown_;
    std::deque<uint64_t> closed_;
};

#endif  // HWS_SIM_COUNTERS_H
