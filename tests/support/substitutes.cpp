/*
 * Defines time(), gethostbyname_r() and the array new and delete operators under their standard
 * signatures, steered by the variables in the namespace. Settings and counters persist between
 * tests until reset() restores real time, real lookups and no forced allocation failure.
 */
#include "substitutes.h"

#include <dlfcn.h>
#include <netdb.h>

#include <cstdlib>
#include <ctime>
#include <new>

namespace substitutes {
std::atomic<long> clock_step{0};
std::atomic<long> clock_offset{0};
std::atomic<long> clock_frozen_at{0};
std::atomic<unsigned> failing_lookups{0};
std::atomic<int> lookup_calls{0};
std::string official_name;
std::atomic<int> allocation_calls{0};
std::atomic<int> failing_allocation{0};

void reset() {
    clock_step = 0;
    clock_offset = 0;
    clock_frozen_at = 0;
    failing_lookups = 0;
    lookup_calls = 0;
    official_name.clear();
    allocation_calls = 0;
    failing_allocation = 0;
}
}  // namespace substitutes

extern "C" time_t time(time_t* out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long frozen = substitutes::clock_frozen_at;
    // fetch_add returns the offset before the step: frozen at 1000 with step 5 and offset 0,
    // successive calls give 1000, 1005, 1010.
    const time_t value = (frozen != 0 ? frozen : now.tv_sec) +
                         substitutes::clock_offset.fetch_add(substitutes::clock_step);
    if (out)
        *out = value;
    return value;
}

extern "C" int gethostbyname_r(const char* name, hostent* entry, char* scratch, size_t size,
                               hostent** result, int* resolver_error) {
    using Real = int (*)(const char*, hostent*, char*, size_t, hostent**, int*);
    // RTLD_NEXT finds the definition after this one; calling by name would recurse.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gethostbyname_r"));
    const int call = ++substitutes::lookup_calls;
    // A mask of 5 (binary 101) fails calls 1 and 3. The bound of 32 keeps the shift within the
    // mask's width.
    if (call <= 32 && (substitutes::failing_lookups >> (call - 1) & 1u)) {
        *result = nullptr;
        *resolver_error = HOST_NOT_FOUND;
        return 0;
    }
    const int rc = real(name, entry, scratch, size, result, resolver_error);
    if (rc == 0 && *result && !substitutes::official_name.empty())
        (*result)->h_name = const_cast<char*>(substitutes::official_name.c_str());
    return rc;
}

// Array allocation through malloc, so that a chosen nothrow allocation can fail.
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    // Counting starts at 1, so a setting of 0 fails no call.
    if (++substitutes::allocation_calls == substitutes::failing_allocation)
        return nullptr;
    // malloc(0) may return null, which would look like a failure.
    return std::malloc(size ? size : 1);
}
void* operator new[](size_t size) {
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
