// Controls of the clock, resolver and allocator that this test executable puts in place of
// the C and C++ libraries' own (the shared library calls these).
#ifndef HWS_TEST_SUBSTITUTES_H
#define HWS_TEST_SUBSTITUTES_H

#include <atomic>
#include <string>

namespace substitutes {

// time(): the real time, or `clock_frozen_at` when that is not 0, plus an offset that grows
// by `clock_step` after every call. A frozen clock makes the elapsed seconds in the records
// exact.
extern std::atomic<long> clock_step;
extern std::atomic<long> clock_offset;
extern std::atomic<long> clock_frozen_at;

// gethostbyname_r(): calls numbered from 1 since the last reset; `failing_lookups` is a bit
// set of the calls that find no entry (bit 0 = first call); others give `official_name` as
// the entry's name when it is set.
extern std::atomic<unsigned> failing_lookups;
extern std::atomic<int> lookup_calls;
extern std::string official_name;

// operator new[](size_t, nothrow): the calls numbered from 1 since the last reset; the call
// numbered `failing_allocation` gives null.
extern std::atomic<int> allocation_calls;
extern std::atomic<int> failing_allocation;

void reset();

}  // namespace substitutes

#endif  // HWS_TEST_SUBSTITUTES_H
