#include "bench_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hs_constants.h"
#include "wire.h"

namespace hwsbench {

BenchServer::BenchServer()
    : request_(HS_HEADER_SIZE + 0xFFFF), answer_(HS_HEADER_SIZE + 0xFFFF, 0x5A) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = serverAddress();
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, SOMAXCONN) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        fprintf(stderr, "hws bench: cannot listen on 127.0.0.1:8877: %s\n", strerror(errno));
        exit(2);
    }
    thread_ = std::thread(&BenchServer::run, this);
}

BenchServer::~BenchServer() {
    close(stop_pipe_[1]);
    thread_.join();
    close(stop_pipe_[0]);
    close(listen_fd_);
}

void BenchServer::run() {
    std::vector<pollfd> watched{{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (;;) {
        if (poll(watched.data(), watched.size(), -1) < 0)
            continue;
        if (watched[0].revents)
            break;
        for (size_t i = 2; i < watched.size();) {
            if (watched[i].revents && !answer(watched[i].fd)) {
                // The client closed first: a reset instead of a FIN spares it a TIME_WAIT.
                const linger abort_close{1, 0};
                setsockopt(watched[i].fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
                close(watched[i].fd);
                watched.erase(watched.begin() + static_cast<long>(i));
                continue;
            }
            ++i;
        }
        if (watched[1].revents) {
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            const int on = 1;
            if (fd >= 0) {
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                watched.push_back({fd, POLLIN, 0});
            }
        }
    }
    for (size_t i = 2; i < watched.size(); ++i) close(watched[i].fd);
}

bool BenchServer::answer(int fd) {
    unsigned char* request = request_.data();
    if (!readFully(fd, request, HS_HEADER_SIZE))
        return false;
    const size_t length = request[6] | request[7] << 8;
    if (!readFully(fd, request + HS_HEADER_SIZE, length))
        return false;
    const size_t size = answer_size_;
    // The answer carries back the request's major, port, cage and correlator.
    unsigned char* answer = answer_.data();
    std::memcpy(answer, request, HS_HEADER_SIZE);
    answer[5] = static_cast<unsigned char>(request[5] + 1);
    answer[6] = static_cast<unsigned char>(size);
    answer[7] = static_cast<unsigned char>(size >> 8);
    if (int delay = delay_ms_)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return writeFully(fd, answer, HS_HEADER_SIZE + size);
}

}  // namespace hwsbench
