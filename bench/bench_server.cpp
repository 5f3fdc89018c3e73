#include "bench_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "hs_constants.h"
#include "hwskit/header.h"
#include "wire.h"

namespace hwsbench {

BenchServer::BenchServer() try
    : listener_(8877, SOMAXCONN),
      request_(hwskit::HS_MAX_MESSAGE),
      answer_(hwskit::HS_MAX_MESSAGE, 0x5A) {
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot make a pipe: ") + strerror(errno));
    thread_ = std::thread(&BenchServer::run, this);
} catch (const std::runtime_error& error) {
    fprintf(stderr, "hws bench: %s\n", error.what());
    exit(2);
}

BenchServer::~BenchServer() {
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
            const int fd = listener_.accept(/*no_delay=*/true);
            if (fd >= 0)
                watched.push_back({fd, POLLIN, 0});
        }
    }
    for (size_t i = 2; i < watched.size(); ++i) close(watched[i].fd);
}

bool BenchServer::answer(int fd) {
    unsigned char* request = request_.data();
    if (!readFully(fd, request, HS_HEADER_SIZE))
        return false;
    hwskit::Header header = hwskit::decodeHeader(request);
    if (!readFully(fd, request + HS_HEADER_SIZE, header.length))
        return false;
    // The answer carries back the request's major, port, cage and correlator.
    header.minor = static_cast<unsigned char>(header.minor + 1);
    header.length = static_cast<uint16_t>(answer_size_);
    unsigned char* answer = answer_.data();
    hwskit::encodeHeader(header, answer);
    if (int delay = delay_ms_)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return writeFully(fd, answer, HS_HEADER_SIZE + header.length);
}

}  // namespace hwsbench
