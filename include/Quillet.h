/// @file Quillet.h
/// Trace facility: one record per call, written by the platform's trace library. The library
/// holds one Quillet in each HwServrComm and traces every failure through it, from the
/// caller's thread only. The bundled stand-in (libquillet) writes each record as one line to
/// the file named by QUILLET_TRACE_FILE, or to standard error when that is unset or unusable.
#ifndef QUILLET_H
#define QUILLET_H

#include <sys/time.h>

#include <cstdint>

/// Marks what the trace library exports.
#define QUILLET_API __attribute__((visibility("default")))

/// Location of the traced component: five bytes, all zero by default.
struct loc_id_t {
    unsigned char bytes[5] = {0, 0, 0, 0, 0};  ///< the location's bytes
};
static_assert(sizeof(loc_id_t) == 5, "loc_id_t is five bytes");

/// A writer of trace records. Each instance may be used by one thread at a time; the
/// stand-in's instances hold no state and may also be used from many threads at once.
class QUILLET_API Quillet {
  public:
    /// Prepares a writer; never throws.
    Quillet();
    /// Never throws.
    ~Quillet();
    Quillet(const Quillet&) = delete;             ///< not copyable
    Quillet& operator=(const Quillet&) = delete;  ///< not copyable

    /// Writes one record. The sixteenth argument is a printf format for the values after it.
    /// `data`, when not null, is a block of `data_length` bytes attached to the record; it and
    /// every string are read during the call only, never written and never kept (the texts are
    /// `char*` because the platform's facility declares them so, and callers link against it).
    /// @return 0 when the record was written, -1 otherwise. Never throws and keeps errno.
    int Trace(uint32_t level, int type, char* tag, loc_id_t location, uint8_t port, char* component,
              char* source_file, char* source_version, uint32_t source_line, char* host,
              uint64_t time_of_day, timeval app_time, uint64_t bpa_time, uint32_t data_length,
              char* data, char* format, ...) __attribute__((format(printf, 17, 18)));
};

#endif  // QUILLET_H
