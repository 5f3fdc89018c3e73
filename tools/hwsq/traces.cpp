/*
 * Chooses the destination of trace records through an environment variable and reads back those
 * appended after a given point. routeTraces sets the shared path that the other functions use, so
 * it comes first; a caller then takes a mark before a call and passes it to tracesSince
 * afterwards. While the path is empty, marks are 0 and no records come back.
 */
#include "traces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "hwskit/read.h"

namespace hwsq {

namespace {

// The file the records go to, empty for standard error; whether hwsq made it.
std::string trace_path;
bool trace_private = false;

// More than the records of any one call.
const size_t kMaxRecordBytes = 1 << 16;

bool usable(const char* file) {
    // O_CREAT makes a missing file here, and a null name counts as unusable.
    const int fd = file ? open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

}  // namespace

std::string routeTraces(bool trace) {
    const char* file = std::getenv("QUILLET_TRACE_FILE");
    if (trace) {
        unsetenv("QUILLET_TRACE_FILE");
        return "";
    }
    if (usable(file)) {
        trace_path = file;
        return "";
    }
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/hwsq-trace-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
        close(fd);
        trace_path = name;
        trace_private = true;
    }
    // With no private file, trace_path stays empty and records are discarded.
    setenv("QUILLET_TRACE_FILE", fd >= 0 ? name.c_str() : "/dev/null", 1);
    return fd >= 0 ? name : "";
}

void dropTraces() {
    // A file the user named is left in place.
    if (trace_private)
        unlink(trace_path.c_str());
    trace_private = false;
}

size_t traceMark() {
    struct stat info {};
    return !trace_path.empty() && stat(trace_path.c_str(), &info) == 0
               ? static_cast<size_t>(info.st_size)
               : 0;
}

std::vector<std::string> tracesSince(size_t mark) {
    std::vector<std::string> lines;
    std::vector<unsigned char> bytes;
    // A file now shorter than the mark yields nothing.
    if (trace_path.empty() ||
        hwskit::readFileBounded(trace_path, mark + kMaxRecordBytes, bytes) ==
            hwskit::ReadResult::failed ||
        bytes.size() < mark)
        return lines;
    std::string line;
    for (size_t i = mark; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(bytes[i]));
        }
    }
    // A last line without its newline is left out.
    return lines;
}

}  // namespace hwsq
