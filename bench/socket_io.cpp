/*
 * Gives the loopback address with port 8877 and moves whole buffers over blocking sockets. Both
 * transfer loops go on after a short transfer or an interrupting signal; a false return may leave
 * part of the data already moved.
 */
#include "socket_io.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace hwsbench {

sockaddr_in serverAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8877);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool readFully(int fd, unsigned char* where, size_t size) {
    while (size > 0) {
        const ssize_t n = read(fd, where, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        where += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeFully(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        // A peer that has closed gives an error here, not a SIGPIPE that ends the process.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace hwsbench
