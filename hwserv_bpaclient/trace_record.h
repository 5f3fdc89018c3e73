// The one way the library writes a trace record: the time is taken, then the fixed values
// that every record carries are passed with the message. The format is checked at compile time.
#ifndef HWS_TRACE_RECORD_H
#define HWS_TRACE_RECORD_H

#include <sys/time.h>

#include "Quillet.h"

// The trace facility declares its texts `char*` but only reads them during the call; the
// library's texts and data blocks reach it through these two.
__attribute__((format_arg(1))) inline char* hws_text(const char* text) {
    return const_cast<char*>(text);
}
inline char* hws_trace_data(const void* data) {
    return const_cast<char*>(static_cast<const char*>(data));
}

// One record, with its source file and line where the macro stands.
#define HWS_TRACE_TO(quillet, host, type, data_length, data, format, ...)                        \
    do {                                                                                         \
        timeval hws_stamp_;                                                                      \
        gettimeofday(&hws_stamp_, nullptr);                                                      \
        (void)(quillet).Trace(128, (type), hws_text(""), loc_id_t(), 0, hws_text("Frame_Ucode"), \
                              hws_text(__FILE__), hws_text("1.5.2.5"), __LINE__, hws_text(host), \
                              0, hws_stamp_, 0, (data_length), hws_trace_data(data),             \
                              hws_text(format), ##__VA_ARGS__);                                  \
    } while (0)

// Inside a member function of HwServrComm: a record without a data block.
#define HWS_TRACE(...) HWS_TRACE_TO(trace, current_hostname.c_str(), 1, 0, nullptr, __VA_ARGS__)

#endif  // HWS_TRACE_RECORD_H
