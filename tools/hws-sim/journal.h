// What the simulator reports: log lines on standard error and the record file, each line whole
// whichever thread writes it.
#ifndef HWS_SIM_JOURNAL_H
#define HWS_SIM_JOURNAL_H

#include <atomic>
#include <cstdint>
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
    void log(const std::string& line);
    // Whether log() writes anything, so that a line need not be made for nothing.
    bool logging() const { return !quiet_; }
    // Whether a log line could not be written.
    bool logFailed() const { return log_failed_; }
    bool recording() const { return recording_; }
    // One JSON line in the record file, written out at once, if there is one. False when it
    // could not be written: the failure is logged, even when quiet, the record closed, and
    // the file left with whole lines only.
    bool record(const nlohmann::ordered_json& entry);
    // Writes what is still due (the first line, when no exchange came) and closes the record;
    // false when that or an earlier line could not be written.
    bool closeRecord();

  private:
    bool writeLines(const std::string& text);

    bool quiet_;
    std::mutex mutex_;  // over the rest
    std::atomic<bool> log_failed_{false};
    std::string path_;
    int record_ = -1;
    std::atomic<bool> recording_{false};  // record_ is open
    std::string pending_;  // the first line, until it goes out with the first exchange's
    uint64_t whole_ = 0;   // bytes of the record's whole lines
    bool failed_ = false;
};

#endif  // HWS_SIM_JOURNAL_H
