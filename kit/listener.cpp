/*
 * Opens a loopback listening socket, waits for clients with poll and accepts them. The constructor
 * either leaves a listening descriptor and its real port or throws with nothing open. The
 * destructor closes that descriptor, while accepted ones are the caller's to close.
 */
#include "hwskit/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace hwskit {

Listener::Listener(unsigned short port, int backlog)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // SO_REUSEADDR has to be set before bind to count; getsockname comes last and overwrites
    // address with the port the system chose for 0.
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, backlog) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // Saved first, as close may change errno. The destructor does not run after a throw here,
        // so the socket is closed by hand.
        const int error = errno;
        if (fd_ >= 0)
            close(fd_);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                 std::strerror(error));
    }
    port_ = ntohs(address.sin_port);
}

Listener::~Listener() {
    close(fd_);
}

bool waitReadable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    // Zero is a timeout and a negative value a failure; both give false. A hangup or socket error
    // also counts as ready.
    return ready > 0;
}

int Listener::accept(bool no_delay) const {
    int fd;
    do {
        fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    const int on = 1;
    if (fd >= 0 && no_delay)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

}  // namespace hwskit
