// Counts heap allocations through the global operator new, which the shared library calls
// too, per thread: the server's thread allocates apart from the caller's.
#ifndef HWS_BENCH_ALLOCATION_COUNT_H
#define HWS_BENCH_ALLOCATION_COUNT_H

#include <cstdint>

namespace hwsbench {
uint64_t allocationCount();  // of the calling thread so far
}  // namespace hwsbench

#endif  // HWS_BENCH_ALLOCATION_COUNT_H
