// A record as the trace stand-in sees it, and the tests' hooks: while a capture is active,
// records are kept in memory instead of being written out. The hooks exist only in the static
// test build of the stand-in (quillet_capture), which the test programs link so that its
// Quillet stands in front of the shared library's; libquillet.so exports none of this. Not
// installed.
#ifndef QUILLET_CAPTURE_H
#define QUILLET_CAPTURE_H

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Quillet.h"

struct QuilletRecord {
    uint32_t level;
    int type;
    std::string tag;
    loc_id_t location;
    uint8_t port;
    std::string component;
    std::string source_file;
    std::string source_version;
    uint32_t source_line;
    std::string host;
    uint64_t time_of_day;
    timeval app_time;
    uint64_t bpa_time;
    uint32_t data_length;
    bool has_data;
    std::vector<unsigned char> data;
    std::string message;  // formatted, before escaping
    std::string line;     // the record as it would be written, without the newline
};

#ifdef QUILLET_TEST_HOOKS
void quillet_capture_start();
std::vector<QuilletRecord> quillet_capture_stop();
#endif

// Formats a record line without writing it, for tests of the line format.
std::string quillet_format_line(const QuilletRecord& record);

#endif  // QUILLET_CAPTURE_H
