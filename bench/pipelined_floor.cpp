/*
 * Keeps version queries in flight on its sockets and counts their answers. run() first fills each
 * connection up to the depth or its share, then loops: receive() takes the answers that are whole,
 * and send() writes as many new requests. Both work on the connection's counters: sent numbers the
 * next request, answered the next answer expected, and equal counters mean nothing is in flight.
 */
#include "pipelined_floor.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hs_constants.h"
#include "request.h"
#include "socket_io.h"

namespace hwsbench {

PipelinedFloor::PipelinedFloor(unsigned short port, size_t connections, size_t depth)
    : depth_(depth), connections_(connections) {
    sockaddr_in address = serverAddress();
    address.sin_port = htons(port);
    for (Connection& c : connections_) {
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw 1201;
        // Room for two answers of the largest length a 16-bit field can give. receive() leaves
        // less than one whole answer behind, so the next read has space for at least one more and
        // is never asked for zero bytes.
        c.in.resize(2 * (HS_HEADER_SIZE + 0xFFFF));
    }
}

PipelinedFloor::~PipelinedFloor() {
    for (Connection& c : connections_)
        if (c.fd >= 0)
            close(c.fd);
}

bool PipelinedFloor::send(Connection& c, uint64_t count) {
    out_.assign(count * HS_HEADER_SIZE, 0);
    for (uint64_t i = 0; i < count; ++i) {
        unsigned char* header = out_.data() + i * HS_HEADER_SIZE;
        std::memset(header, 0xAB, 4);
        header[4] = HS_QUERY;
        header[5] = QUERY_VERSION_REQUEST;
        hws::writeCorrelator(c.sent++, header + 14);
    }
    return writeFully(c.fd, out_.data(), out_.size());
}

long PipelinedFloor::receive(Connection& c, size_t answer) {
    const ssize_t n = read(c.fd, c.in.data() + c.have, c.in.size() - c.have);
    if (n < 0 && errno == EINTR)
        return 0;
    if (n <= 0)
        return -1;
    c.have += static_cast<size_t>(n);
    long answers = 0;
    size_t at = 0;
    unsigned char expected[HS_CORRELATOR_SIZE];
    while (c.have - at >= HS_HEADER_SIZE) {
        const unsigned char* header = c.in.data() + at;
        // Low byte first: 0x10 then 0x01 is 0x0110, 272 payload bytes.
        const size_t length = header[6] | header[7] << 8;
        if (c.have - at < HS_HEADER_SIZE + length)
            break;
        hws::writeCorrelator(c.answered, expected);
        const bool answers_turn = header[0] == 0xAB && header[3] == 0xAB && header[4] == HS_QUERY &&
                                  header[5] == QUERY_VERSION_RESPONSE &&
                                  std::memcmp(header + 14, expected, HS_CORRELATOR_SIZE - 1) == 0;
        if (!answers_turn || (answer != kAnySize && length != answer))
            return -1;
        at += HS_HEADER_SIZE + length;
        ++c.answered;
        ++answers;
    }
    // Moves a partly read answer to the front, where the next read appends to it.
    std::memmove(c.in.data(), c.in.data() + at, c.have - at);
    c.have -= at;
    return answers;
}

long PipelinedFloor::run(uint64_t count, size_t answer,
                         std::chrono::steady_clock::time_point until) {
    // Each connection's share of the count, and what is in flight on it.
    const size_t n = connections_.size();
    std::vector<uint64_t> left(n);
    // Ten requests over four connections give 3, 3, 2 and 2. With a count of 0 the share is
    // practically endless and the deadline ends the run.
    for (size_t i = 0; i < n; ++i) left[i] = count == 0 ? UINT64_MAX : count / n + (i < count % n);
    long made = 0;
    size_t busy = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t first = std::min<uint64_t>(depth_, left[i]);
        if (first > 0 && !send(connections_[i], first))
            return -1;
        left[i] -= first;
        busy += first > 0;
    }
    std::vector<pollfd> watched(n);
    for (size_t i = 0; i < n; ++i) watched[i] = {connections_[i].fd, POLLIN, 0};
    while (busy > 0) {
        // A lone connection skips poll, since its read blocks until something arrives.
        if (n > 1 && poll(watched.data(), n, -1) < 0 && errno != EINTR)
            return -1;
        const bool stopping = std::chrono::steady_clock::now() >= until;
        for (size_t i = 0; i < n; ++i) {
            Connection& c = connections_[i];
            if (c.sent == c.answered || (n > 1 && !(watched[i].revents & POLLIN)))
                continue;
            const long got = receive(c, answer);
            if (got < 0)
                return -1;
            made += got;
            // After the deadline nothing new is sent, but the loop goes on until the answers still
            // due have been read.
            if (stopping)
                left[i] = 0;
            const uint64_t next = std::min<uint64_t>(static_cast<uint64_t>(got), left[i]);
            if (next > 0 && !send(c, next))
                return -1;
            left[i] -= next;
            // Reached only with requests in flight before the read, so a finished connection
            // leaves the count once.
            busy -= c.sent == c.answered;
        }
    }
    return made;
}

}  // namespace hwsbench
