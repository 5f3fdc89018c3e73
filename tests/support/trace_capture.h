// Collects the trace records written while it lives.
#ifndef HWS_TEST_TRACE_CAPTURE_H
#define HWS_TEST_TRACE_CAPTURE_H

#include <string>
#include <vector>

#include "quillet_capture.h"

namespace hwstest {

class TraceCapture {
  public:
    TraceCapture() { quillet_capture_start(); }
    ~TraceCapture() {
        if (!stopped_)
            quillet_capture_stop();
    }
    // Stops capturing and returns the records.
    const std::vector<QuilletRecord>& records() {
        if (!stopped_) {
            records_ = quillet_capture_stop();
            stopped_ = true;
        }
        return records_;
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.message);
        return out;
    }

  private:
    bool stopped_ = false;
    std::vector<QuilletRecord> records_;
};

}  // namespace hwstest

#endif  // HWS_TEST_TRACE_CAPTURE_H
