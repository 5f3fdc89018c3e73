// Stand-in for the platform's trace facility. Each record is one line, appended to the file
// named by QUILLET_TRACE_FILE, or written to standard error when that is unset or unusable.
// Built with QUILLET_TEST_HOOKS (the tests' static copy only), records can be captured in
// memory instead.
#include "Quillet.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "quillet_capture.h"

namespace {

#ifdef QUILLET_TEST_HOOKS
// Guards both capturing and captured, so a Trace call on another thread sees a capture either
// fully started or fully stopped.
std::mutex capture_mutex;
bool capturing = false;
std::vector<QuilletRecord> captured;
#endif

void appendHex(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
}

// Bytes outside printable ASCII become \xNN, so that no value can split or forge a record.
void appendEscaped(std::string& out, const std::string& text) {
    // The unsigned type matters: a byte such as 0xe9 would be negative as a signed char, and
    // appendHex's shift needs 0 to 255.
    for (unsigned char ch : text) {
        // The backslash is escaped as well, as \x5c, so a literal "\x0a" in the text reads
        // differently from an escaped newline.
        if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
            out.push_back(static_cast<char>(ch));
        } else {
            out += "\\x";
            appendHex(out, ch);
        }
    }
}

std::string safeText(const char* text) {
    return text ? text : "(null)";
}

// Writes with SIGPIPE blocked, so that a closed pipe on standard error costs a record, not the
// calling process; a SIGPIPE raised by this write is taken back before the mask is restored.
void writeAll(int fd, const std::string& text) {
    sigset_t pipe_only, previous, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigemptyset(&pending);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    // Taken after blocking and before the first write: a SIGPIPE already pending here is not from
    // this write and must stay pending.
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EPIPE && !was_pending) {
            const timespec no_wait{0, 0};
            // The zero timeout takes the signal without waiting for one. Left pending, it would be
            // delivered as soon as the old mask returns.
            sigtimedwait(&pipe_only, nullptr, &no_wait);
        }
        // An error or a write of zero bytes drops the rest of the text; a short write goes on from
        // done.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void emit(const std::string& line) {
    const char* path = std::getenv("QUILLET_TRACE_FILE");
    int fd = -1;
    // An empty variable counts as unset. The file is opened anew for each record, and O_APPEND
    // puts each write at its current end.
    if (path && *path)
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    writeAll(fd >= 0 ? fd : STDERR_FILENO, line);
    if (fd >= 0)
        close(fd);
}

}  // namespace

std::string quillet_format_line(const QuilletRecord& r) {
    char stamp[64] = "";
    time_t seconds = r.app_time.tv_sec;
    tm utc{};
    // If the time can't be converted, stamp stays empty and the line starts with a space. With
    // tv_sec 0 and tv_usec 42 it is 1970-01-01T00:00:00.000042Z.
    if (gmtime_r(&seconds, &utc)) {
        size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
        snprintf(stamp + n, sizeof stamp - n, ".%06ldZ", static_cast<long>(r.app_time.tv_usec));
    }
    std::string line = stamp;
    line += ' ';
    appendEscaped(line, r.component);
    line += ' ';
    appendEscaped(line, r.host);
    line += ' ';
    appendEscaped(line, r.source_file);
    line += ':' + std::to_string(r.source_line) + " type=" + std::to_string(r.type) + " | ";
    appendEscaped(line, r.message);
    // Tests the pointer's presence, not the length: bytes 0a 0b give "data[2]=0a0b", a non-null
    // pointer with length 0 gives "data[0]=", and a null one gives no data part.
    if (r.has_data) {
        line += " | data[" + std::to_string(r.data_length) + "]=";
        for (unsigned char byte : r.data) appendHex(line, byte);
    }
    return line;
}

Quillet::Quillet() = default;
Quillet::~Quillet() = default;

int Quillet::Trace(uint32_t level, int type, char* tag, loc_id_t location, uint8_t port,
                   char* component, char* source_file, char* source_version, uint32_t source_line,
                   char* host, uint64_t time_of_day, timeval app_time, uint64_t bpa_time,
                   uint32_t data_length, char* data, char* format, ...) {
    // Tracing opens, writes and closes files, which can change errno; the caller gets its own
    // value back on each return path.
    const int saved_errno = errno;
    int result = -1;
    try {
        // Positional initialisation: the values must keep the order of QuilletRecord's fields. The
        // three empty ones at the end are data, message and line.
        QuilletRecord r{level,
                        type,
                        safeText(tag),
                        location,
                        port,
                        safeText(component),
                        safeText(source_file),
                        safeText(source_version),
                        source_line,
                        safeText(host),
                        time_of_day,
                        app_time,
                        bpa_time,
                        data_length,
                        data != nullptr,
                        {},
                        {},
                        {}};
        if (data)
            r.data.assign(data, data + data_length);
        if (format) {
            va_list args;
            va_start(args, format);
            va_list again;
            // The measuring vsnprintf uses up args, so the formatting pass needs its own copy.
            va_copy(again, args);
            int needed = vsnprintf(nullptr, 0, format, args);
            va_end(args);
            if (needed > 0) {
                // needed leaves out the terminating null: "%d" with 1234 gives 4, so the buffer is
                // 5 while formatting and is then cut to 4. A format error or empty result leaves
                // message empty.
                r.message.resize(static_cast<size_t>(needed) + 1);
                vsnprintf(&r.message[0], r.message.size(), format, again);
                r.message.resize(static_cast<size_t>(needed));
            }
            va_end(again);
        }
        r.line = quillet_format_line(r);
#ifdef QUILLET_TEST_HOOKS
        {
            std::lock_guard<std::mutex> lock(capture_mutex);
            if (capturing) {
                captured.push_back(std::move(r));
                // This return skips the restore at the end of the function.
                errno = saved_errno;
                return 0;
            }
        }
#endif
        emit(r.line + "\n");
        result = 0;
    } catch (...) {
        result = -1;
    }
    errno = saved_errno;
    return result;
}

#ifdef QUILLET_TEST_HOOKS
void quillet_capture_start() {
    std::lock_guard<std::mutex> lock(capture_mutex);
    captured.clear();
    capturing = true;
}

std::vector<QuilletRecord> quillet_capture_stop() {
    std::lock_guard<std::mutex> lock(capture_mutex);
    capturing = false;
    // A moved-from vector has no guaranteed contents; the clear in quillet_capture_start makes it
    // empty before the next capture.
    return std::move(captured);
}
#endif  // QUILLET_TEST_HOOKS
