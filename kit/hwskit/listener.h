// A TCP listener on the loopback address, 127.0.0.1: on a given port, or on a free one that
// the system picks. Blocking, plain sockets.
#ifndef HWSKIT_LISTENER_H
#define HWSKIT_LISTENER_H

namespace hwskit {

// Waits up to `timeout_ms` (-1: no limit) for `fd` to become readable; a signal's
// interruption is retried with the whole time again.
bool waitReadable(int fd, int timeout_ms);

class Listener {
  public:
    // Binds 127.0.0.1:`port` (0: a free port) with SO_REUSEADDR and listens; throws
    // std::runtime_error "cannot listen on 127.0.0.1:PORT: REASON" when it cannot.
    explicit Listener(unsigned short port, int backlog = 64);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd() const { return fd_; }
    unsigned short port() const { return port_; }
    // Waits up to `timeout_ms` (-1: no limit) for a connection to accept.
    bool waitForClient(int timeout_ms) const { return waitReadable(fd_, timeout_ms); }
    // Accepts the next connection, close-on-exec, with TCP_NODELAY when `no_delay`; -1 when
    // accept fails (a signal's interruption is retried).
    int accept(bool no_delay = false) const;

  private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

}  // namespace hwskit

#endif  // HWSKIT_LISTENER_H
