#include "journal.h"

#include <cerrno>
#include <cstring>

Journal::~Journal() {
    if (record_)
        std::fclose(record_);
}

bool Journal::openRecord(const std::string& path) {
    path_ = path;
    record_ = std::fopen(path.c_str(), "we");
    return record_ != nullptr;
}

void Journal::log(const std::string& line) const {
    if (!quiet_)
        std::fprintf(stderr, "hws-sim: %s\n", line.c_str());
}

bool Journal::record(const nlohmann::ordered_json& entry) {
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
    failed_ = true;
    return false;
}
