/*
 * Makes one exchange at a time over a blocking connection held for the object's life. A query
 * numbers its request with a running correlator, sends it, then reads until the announced payload
 * is in, checking the header once on the way. The answer stays in the reused buffer, so its
 * payload lasts only until the next query.
 */
#include "floor_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hs_constants.h"
#include "request.h"
#include "socket_io.h"

namespace hwsbench {

FloorClient::FloorClient() : buffer_(HS_HEADER_SIZE + 0xFFFF) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const sockaddr_in address = serverAddress();
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The destructor does not run when the constructor throws, so the socket is closed here.
        close(fd_);
        throw 1201;
    }
}

FloorClient::~FloorClient() {
    close(fd_);
}

long FloorClient::query(unsigned char request, unsigned char response, unsigned char failure,
                        const unsigned char* payload, unsigned short length) {
    std::memset(header_, 0, sizeof header_);
    std::memset(header_, 0xAB, 4);
    header_[4] = HS_QUERY;
    header_[5] = request;
    header_[6] = static_cast<unsigned char>(length);
    // Low byte first: 300 is 0x012C, stored as 0x2C, 0x01 and put together the same way from the
    // answer.
    header_[7] = static_cast<unsigned char>(length >> 8);
    hws::writeCorrelator(sent_++, header_ + 14);

    iovec out[2] = {{header_, sizeof header_}, {const_cast<unsigned char*>(payload), length}};
    const ssize_t sent = writev(fd_, out, 2);
    if (sent != static_cast<ssize_t>(sizeof header_ + length))
        return -1;

    // Takes whatever has arrived, until the header and the payload it announces are in.
    unsigned char* in = buffer_.data();
    size_t have = 0;
    size_t wanted = HS_HEADER_SIZE;
    while (have < wanted) {
        const ssize_t n = read(fd_, in + have, buffer_.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        // True only for the read that completes the header, so the payload length is added once.
        const bool header_done = have < HS_HEADER_SIZE && have + n >= HS_HEADER_SIZE;
        have += static_cast<size_t>(n);
        if (header_done) {
            // Bytes 13 and 29 are not compared and may differ from the request's.
            const bool answers = std::memcmp(in, header_, 4) == 0 && in[4] == HS_QUERY &&
                                 std::memcmp(in + 8, header_ + 8, 5) == 0 &&
                                 std::memcmp(in + 14, header_ + 14, 15) == 0 &&
                                 (in[5] == response || in[5] == failure);
            if (!answers)
                return -1;
            wanted += in[6] | in[7] << 8;
        }
    }
    // Tested only after the failure's payload has been read, so those bytes are not taken for the
    // next answer.
    if (in[5] == failure)
        return -1;
    return static_cast<long>(wanted - HS_HEADER_SIZE);
}

}  // namespace hwsbench
