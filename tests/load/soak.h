// The soak: many client instances in as many threads against hws-sim with a fault mix, then
// the process's descriptors and resident memory against a warm-up round's.
#ifndef HWS_LOAD_SOAK_H
#define HWS_LOAD_SOAK_H

#include <cstddef>

namespace hwsload {

struct SoakSize {
    size_t threads = 64;
    size_t exchanges = 5000;  // per thread, in the measured round
    size_t warmup = 200;      // per thread, in the warm-up round
    size_t rss_tolerance_kib = 4096;
};

// Prints the figures; false when an answer was wrong or a figure is out of bounds.
bool soak(const SoakSize& size);

// Constructs and destroys `count` instances against a server that accepts and closes at
// once; prints the figures; false on descriptor or memory growth.
bool constructionLoop(size_t count, size_t rss_tolerance_kib);

}  // namespace hwsload

#endif  // HWS_LOAD_SOAK_H
