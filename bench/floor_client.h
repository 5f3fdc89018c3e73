// The floor of the benchmarks: the cheapest correct client for the exchange the library makes.
// A blocking socket with TCP_NODELAY, one gathering write of header and payload, then a read
// loop into one reused buffer that checks the answer as the library does. Whatever the library
// costs beyond this is its own.
#ifndef HWS_BENCH_FLOOR_CLIENT_H
#define HWS_BENCH_FLOOR_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hwsbench {

class FloorClient {
  public:
    FloorClient();  // socket, TCP_NODELAY, connect to 127.0.0.1:8877; throws int on failure
    ~FloorClient();
    FloorClient(const FloorClient&) = delete;
    FloorClient& operator=(const FloorClient&) = delete;

    // One query exchange under HS_QUERY. Returns the answer's payload length, or -1 when the
    // exchange failed or the answer does not answer the request.
    long query(unsigned char request, unsigned char response, unsigned char failure,
               const unsigned char* payload, unsigned short length);
    const unsigned char* payload() const { return buffer_.data() + 30; }

  private:
    int fd_;
    uint64_t sent_ = 0;
    unsigned char header_[30];
    std::vector<unsigned char> buffer_;
};

}  // namespace hwsbench

#endif  // HWS_BENCH_FLOOR_CLIENT_H
