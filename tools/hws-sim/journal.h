// What the simulator reports: log lines on standard error and the record file, each line whole
// whichever thread writes it.
#ifndef HWS_SIM_JOURNAL_H
#define HWS_SIM_JOURNAL_H

#include <atomic>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

class Journal {
  public:
    explicit Journal(bool quiet) : quiet_(quiet) {}
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Starts the record file at `path`, emptied first; false (errno set) if it cannot.
    bool openRecord(const std::string& path);
    // One line on standard error, after "hws-sim: ", unless quiet.
    void log(const std::string& line) const;
    // Whether log() writes anything, so that a line need not be made for nothing.
    bool logging() const { return !quiet_; }
    bool recording() const { return recording_; }
    // One JSON line in the record file, written out at once, if there is one. False when it
    // could not be written: the failure is logged, even when quiet, and the record closed.
    bool record(const nlohmann::ordered_json& entry);
    bool recordFailed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }

  private:
    bool quiet_;
    mutable std::mutex mutex_;
    std::string path_;
    std::FILE* record_ = nullptr;
    std::atomic<bool> recording_{false};  // record_ is open
    bool failed_ = false;
};

#endif  // HWS_SIM_JOURNAL_H
