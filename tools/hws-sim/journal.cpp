#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "traffic.h"

namespace {

// Writes all of `text` to `fd`; false (errno set) when the file takes no more.
bool writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace

Journal::~Journal() {
    closeRecord();
}

bool Journal::openRecord(const std::string& path) {
    path_ = path;
    record_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (record_ < 0)
        return false;
    recording_ = true;
    // The first line names the format and its version; it goes out with the first exchange's
    // line, or when the record is closed.
    pending_ =
        nlohmann::ordered_json{{"format", RECORD_FORMAT}, {"version", RECORD_VERSION}}.dump() +
        "\n";
    return true;
}

void Journal::log(const std::string& line) {
    if (quiet_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::fprintf(stderr, "hws-sim: %s\n", line.c_str()) < 0)
        log_failed_ = true;
}

bool Journal::record(const nlohmann::ordered_json& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (record_ < 0)
        return !failed_;
    return writeLines(pending_ +
                      entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                      "\n");
}

bool Journal::closeRecord() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (record_ < 0)
        return !failed_;
    const bool written = pending_.empty() || writeLines(std::string(pending_));
    if (record_ >= 0) {
        ::close(record_);
        record_ = -1;
        recording_ = false;
    }
    return written;
}

bool Journal::writeLines(const std::string& text) {
    if (writeAll(record_, text)) {
        whole_ += text.size();
        pending_.clear();
        return true;
    }
    const int error = errno;
    // Whatever part of the line went out is taken back: the record holds whole lines only.
    // (A device such as /dev/full keeps nothing to take back.)
    struct stat info {};
    const bool kept_cut = ::fstat(record_, &info) == 0 && S_ISREG(info.st_mode) &&
                          ::ftruncate(record_, static_cast<off_t>(whole_)) != 0;
    std::fprintf(stderr, "hws-sim: --record %s: cannot write: %s%s\n", path_.c_str(),
                 std::strerror(error), kept_cut ? "; its last line is cut, and stays so" : "");
    ::close(record_);
    record_ = -1;
    recording_ = false;
    failed_ = true;
    return false;
}
