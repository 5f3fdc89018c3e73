// The floor of the pipelined rows: the cheapest correct client that keeps `depth` requests in
// flight on each of its connections, no library. A gathering of as many new requests as answers
// came goes out in one write; reads go into one reused buffer; each answer is checked against
// the request whose turn it is (the server answers in order). One connection reads blocking,
// several are waited on together with poll.
#ifndef HWS_BENCH_PIPELINED_FLOOR_H
#define HWS_BENCH_PIPELINED_FLOOR_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hwsbench {

class PipelinedFloor {
  public:
    // Connects `connections` sockets with TCP_NODELAY to 127.0.0.1:`port`; throws 1201.
    PipelinedFloor(unsigned short port, size_t connections, size_t depth);
    ~PipelinedFloor();
    PipelinedFloor(const PipelinedFloor&) = delete;
    PipelinedFloor& operator=(const PipelinedFloor&) = delete;

    // Makes `count` exchanges in all (0: until `until`), each answer's payload `answer` bytes
    // (kAnySize: any); those made, or -1 when one failed. Nothing is left in flight after it.
    static constexpr size_t kAnySize = SIZE_MAX;
    long run(
        uint64_t count, size_t answer,
        std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

  private:
    struct Connection {
        int fd = -1;
        std::vector<unsigned char> in;
        size_t have = 0;
        uint64_t sent = 0;      // requests written, and their correlators' numbers
        uint64_t answered = 0;  // answers read
    };
    // Writes `count` requests on `c`; false when the write failed.
    bool send(Connection& c, uint64_t count);
    // Reads what has come on `c` and checks the answers whole in it: how many, or -1.
    long receive(Connection& c, size_t answer);

    size_t depth_;
    std::vector<Connection> connections_;
    std::vector<unsigned char> out_;
};

}  // namespace hwsbench

#endif  // HWS_BENCH_PIPELINED_FLOOR_H
