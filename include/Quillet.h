// Trace facility: one record per call, written by the platform's trace library.
#ifndef QUILLET_H
#define QUILLET_H

#include <sys/time.h>

#include <cstdint>

#define QUILLET_API __attribute__((visibility("default")))

// Location of the traced component: five bytes, all zero by default.
struct loc_id_t {
    unsigned char bytes[5] = {0, 0, 0, 0, 0};
};
static_assert(sizeof(loc_id_t) == 5, "loc_id_t is five bytes");

class QUILLET_API Quillet {
  public:
    Quillet();
    ~Quillet();
    Quillet(const Quillet&) = delete;
    Quillet& operator=(const Quillet&) = delete;

    // Writes one record. The sixteenth argument is a printf format for the values after it.
    // `data`, when not null, is a block of `data_length` bytes attached to the record.
    // Returns 0 when the record was written, -1 otherwise; never throws and keeps errno.
    int Trace(uint32_t level, int type, const char* tag, loc_id_t location, uint8_t port,
              const char* component, const char* source_file, const char* source_version,
              uint32_t source_line, const char* host, uint64_t time_of_day, timeval app_time,
              uint64_t bpa_time, uint32_t data_length, const char* data, const char* format, ...)
        __attribute__((format(printf, 17, 18)));
};

#endif  // QUILLET_H
