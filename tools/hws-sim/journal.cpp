#include "journal.h"

#include <cstdio>

#include "traffic.h"

bool Journal::openRecord(const std::string& path) {
    record_.open(path, std::ios::out | std::ios::trunc);
    if (!record_.is_open())
        return false;
    record({{"format", RECORD_FORMAT}, {"version", RECORD_VERSION}});
    return true;
}

void Journal::log(const std::string& line) const {
    if (!quiet_)
        std::fprintf(stderr, "hws-sim: %s\n", line.c_str());
}

void Journal::record(const nlohmann::ordered_json& entry) {
    if (!record_.is_open())
        return;
    record_ << entry.dump() << '\n';
    record_.flush();
}
