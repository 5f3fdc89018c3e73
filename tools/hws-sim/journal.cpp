#include "journal.h"

#include <cstdio>

bool Journal::openRecord(const std::string& path) {
    record_.open(path, std::ios::out | std::ios::trunc);
    return record_.is_open();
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
