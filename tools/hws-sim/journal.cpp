#include "journal.h"

#include <cerrno>
#include <cstring>

#include "traffic.h"

Journal::~Journal() {
    if (record_)
        std::fclose(record_);
}

bool Journal::openRecord(const std::string& path) {
    path_ = path;
    record_ = std::fopen(path.c_str(), "we");
    if (!record_)
        return false;
    // The first line names the format and its version; it goes out with the first exchange's,
    // whose write is the one checked, or at the end.
    const std::string first =
        nlohmann::ordered_json{{"format", RECORD_FORMAT}, {"version", RECORD_VERSION}}.dump() +
        "\n";
    std::fputs(first.c_str(), record_);
    recording_ = true;
    return true;
}

void Journal::log(const std::string& line) const {
    if (quiet_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "hws-sim: %s\n", line.c_str());
}

bool Journal::record(const nlohmann::ordered_json& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!record_)
        return !failed_;
    const std::string line = entry.dump() + "\n";
    if (std::fwrite(line.data(), 1, line.size(), record_) == line.size() &&
        std::fflush(record_) == 0)
        return true;
    std::fprintf(stderr, "hws-sim: --record %s: cannot write: %s\n", path_.c_str(),
                 std::strerror(errno));
    std::fclose(record_);
    record_ = nullptr;
    recording_ = false;
    failed_ = true;
    return false;
}
