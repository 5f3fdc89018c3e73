/*
 * Runs a small answering server on a thread of its own. The constructor opens the listener and a
 * stop pipe, then starts the loop, which polls both along with the connections and passes readable
 * ones to the answering step. That step joins the bytes kept from the last read to the new ones,
 * turns each complete request into an answer and keeps the unfinished rest. The buffers belong to
 * the server's thread alone; the settings reach it through atomics.
 */
#include "bench_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "hs_constants.h"
#include "hwskit/header.h"
#include "socket_io.h"

namespace hwsbench {

BenchServer::BenchServer(unsigned short port) try
    : listener_(port, SOMAXCONN), in_(4 * hwskit::HS_MAX_MESSAGE) {
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot make a pipe: ") + strerror(errno));
    // Started last, because the loop polls the listener and the pipe at once.
    thread_ = std::thread(&BenchServer::run, this);
} catch (const std::runtime_error& error) {
    fprintf(stderr, "hws bench: %s\n", error.what());
    exit(2);
}

BenchServer::~BenchServer() {
    // Closing the write end raises a hangup on the read end and wakes poll. The read end stays
    // open until the join, as the loop still watches it.
    close(stop_pipe_[1]);
    thread_.join();
    close(stop_pipe_[0]);
}

void BenchServer::run() {
    std::vector<pollfd> watched{{stop_pipe_[0], POLLIN, 0}, {listener_.fd(), POLLIN, 0}};
    for (;;) {
        if (poll(watched.data(), watched.size(), -1) < 0)
            continue;
        if (watched[0].revents)
            break;
        // Entries 0 and 1 are the pipe and the listener. The index stays put after an erase, which
        // moves the next connection into its place.
        for (size_t i = 2; i < watched.size();) {
            if (watched[i].revents && !answer(watched[i].fd)) {
                // The client closed first: a reset instead of a FIN spares it a TIME_WAIT.
                const linger abort_close{1, 0};
                setsockopt(watched[i].fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
                close(watched[i].fd);
                // The kernel may give this descriptor number to the next connection, which would
                // otherwise inherit the old one's unfinished bytes.
                pending_.erase(watched[i].fd);
                watched.erase(watched.begin() + static_cast<long>(i));
                continue;
            }
            ++i;
        }
        if (watched[1].revents) {
            const int fd = listener_.accept(/*no_delay=*/true);
            if (fd >= 0)
                watched.push_back({fd, POLLIN, 0});
        }
    }
    for (size_t i = 2; i < watched.size(); ++i) close(watched[i].fd);
}

double BenchServer::cpuMicros() const {
    clockid_t clock;
    timespec t{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &t) != 0)
        return 0;
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

bool BenchServer::answer(int fd) {
    std::vector<unsigned char>& begun = pending_[fd];
    std::copy(begun.begin(), begun.end(), in_.begin());
    const ssize_t got = read(fd, in_.data() + begun.size(), in_.size() - begun.size());
    if (got < 0 && errno == EINTR)
        return true;
    if (got <= 0)
        return false;
    const size_t have = begun.size() + static_cast<size_t>(got);
    out_.clear();
    size_t at = 0;
    while (have - at >= HS_HEADER_SIZE) {
        hwskit::Header header = hwskit::decodeHeader(in_.data() + at);
        // With a 30-byte header, 75 bytes holding two requests of 10 payload bytes give one
        // answer: the first takes 40, and the 35 left are short of 40 and wait.
        if (have - at < HS_HEADER_SIZE + header.length)
            break;
        at += HS_HEADER_SIZE + header.length;
        // The answer carries back the request's major, port, cage and correlator.
        header.minor = static_cast<unsigned char>(header.minor + 1);
        // Overwrites the request's length, so the step past the request has to come before it.
        header.length = static_cast<uint16_t>(answer_size_);
        const size_t from = out_.size();
        out_.resize(from + HS_HEADER_SIZE + header.length, 0x5A);
        hwskit::encodeHeader(header, out_.data() + from);
    }
    begun.assign(in_.begin() + static_cast<long>(at), in_.begin() + static_cast<long>(have));
    if (out_.empty())
        return true;
    if (int delay = delay_ms_)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return writeFully(fd, out_.data(), out_.size());
}

}  // namespace hwsbench
