// Reading a descriptor or a file with a bound applied while it is read, so that an endless
// input (a FIFO, /dev/zero, yes) costs no more than the bound.
#ifndef HWSKIT_READ_H
#define HWSKIT_READ_H

#include <cstddef>
#include <string>
#include <vector>

namespace hwskit {

enum class ReadResult {
    ok,        // the whole input, at most `limit` bytes
    too_long,  // more than `limit` bytes: at most one byte past it was read
    failed,    // errno tells why (EISDIR for a directory)
};

// Reads `fd` to its end into `out`; a signal's interruption is retried.
ReadResult readBounded(int fd, size_t limit, std::vector<unsigned char>& out);
// Opens `path` for reading and reads it as above.
ReadResult readFileBounded(const std::string& path, size_t limit, std::vector<unsigned char>& out);

}  // namespace hwskit

#endif  // HWSKIT_READ_H
