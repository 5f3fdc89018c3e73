// The one way the library writes a trace record: the time is taken, then the fixed values
// that every record carries are passed with the message. The format is checked at compile time.
#ifndef HWS_TRACE_RECORD_H
#define HWS_TRACE_RECORD_H

#include <sys/time.h>

#include "Quillet.h"

// The data block goes to the trace facility as the bytes it is.
inline const char* hws_trace_data(const void* data) {
    return static_cast<const char*>(data);
}

#define HWS_TRACE_TO(quillet, host, type, data_length, data, ...)                                 \
    do {                                                                                          \
        timeval hws_stamp_;                                                                       \
        gettimeofday(&hws_stamp_, nullptr);                                                       \
        (void)(quillet).Trace(128, (type), "", loc_id_t(), 0, "Frame_Ucode", __FILE__, "1.5.2.5", \
                              __LINE__, (host), 0, hws_stamp_, 0, (data_length),                  \
                              hws_trace_data(data), __VA_ARGS__);                                 \
    } while (0)

// Inside a member function of HwServrComm: a record without a data block.
#define HWS_TRACE(...) HWS_TRACE_TO(trace, current_hostname.c_str(), 1, 0, nullptr, __VA_ARGS__)

#endif  // HWS_TRACE_RECORD_H
