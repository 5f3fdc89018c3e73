// What the simulator reports: log lines on standard error and the record file.
#ifndef HWS_SIM_JOURNAL_H
#define HWS_SIM_JOURNAL_H

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

class Journal {
  public:
    explicit Journal(bool quiet) : quiet_(quiet) {}

    // Starts the record file at `path`, emptied first; false (errno set) if it cannot.
    bool openRecord(const std::string& path);
    // One line on standard error, after "hws-sim: ", unless quiet.
    void log(const std::string& line) const;
    bool recording() const { return record_.is_open(); }
    // One JSON line in the record file, written out at once, if there is one.
    void record(const nlohmann::ordered_json& entry);

  private:
    bool quiet_;
    std::ofstream record_;
};

#endif  // HWS_SIM_JOURNAL_H
