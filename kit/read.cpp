/*
 * Reads input in chunks until it ends, fails or passes the limit. Asking for one byte more than
 * the limit is what tells an input of exactly that size from a longer one.
 */
#include "hwskit/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hwskit {

ReadResult readBounded(int fd, size_t limit, std::vector<unsigned char>& out) {
    unsigned char chunk[65536];
    out.clear();
    for (;;) {
        // Never ask for more than one byte past the limit.
        const size_t want = std::min(sizeof chunk, limit + 1 - out.size());
        // With a limit of 100 and 100 bytes read, 1 more is asked for: 0 back means ok, 1 means
        // too_long.
        const ssize_t n = read(fd, chunk, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ReadResult::failed;
        if (n == 0)
            return ReadResult::ok;
        out.insert(out.end(), chunk, chunk + n);
        if (out.size() > limit)
            return ReadResult::too_long;
    }
}

ReadResult readFileBounded(const std::string& path, size_t limit, std::vector<unsigned char>& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ReadResult::failed;
    struct stat info {};
    ReadResult result = ReadResult::failed;
    // A directory opens for reading without an error, so it is told apart here; out is then left
    // untouched.
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
        errno = EISDIR;
    else
        result = readBounded(fd, limit, out);
    // close may change errno, which the caller needs after failed.
    const int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

}  // namespace hwskit
