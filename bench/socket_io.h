// Socket helpers of the benchmarks' server and floor client: blocking, whole-buffer I/O.
#ifndef HWS_BENCH_SOCKET_IO_H
#define HWS_BENCH_SOCKET_IO_H

#include <netinet/in.h>

#include <cstddef>

namespace hwsbench {

// 127.0.0.1:8877, the one address the library connects to.
sockaddr_in serverAddress();
// Reads exactly `size` bytes; false at end of stream or on an error.
bool readFully(int fd, unsigned char* where, size_t size);
bool writeFully(int fd, const unsigned char* data, size_t size);

}  // namespace hwsbench

#endif  // HWS_BENCH_SOCKET_IO_H
