/*
 * Builds raw requests and exchanges them with a server on the loopback address over one TCP
 * socket. The constructor leaves a connected socket or throws, so the other methods can rely on
 * fd_. Reads go through readSome, which measures against a fixed deadline: an answer that arrives
 * in pieces cannot stretch its time limit. readAnswer and closedByPeer each set that deadline once
 * and pass it down.
 */
#include "wire_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace simtest {

namespace {

using Clock = std::chrono::steady_clock;

// Reads up to `size` bytes, waiting until `deadline`: what read gave, 0 at the end of the
// stream or on a reset, -1 when the time ran out.
ssize_t readSome(int fd, unsigned char* into, size_t size, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        // Once the deadline has passed, poll still runs with a zero timeout, so bytes that have
        // already arrived are delivered.
        const int ready = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        const ssize_t got = read(fd, into, size);
        if (got < 0 && errno == EINTR)
            continue;
        // A read error such as a reset counts as the end of the stream, which keeps -1 for the
        // timeout alone.
        return got < 0 ? 0 : got;
    }
}

// Appends to `into`, which lets readAnswer put the payload behind the header. The buffer grows by
// the full size first and is then cut back to what came, so a short read leaves no padding.
bool readExactly(int fd, Bytes& into, size_t size, Clock::time_point deadline) {
    const size_t start = into.size();
    into.resize(start + size);
    size_t have = 0;
    while (have < size) {
        const ssize_t got = readSome(fd, into.data() + start + have, size - have, deadline);
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    into.resize(start + have);
    return have == size;
}

}  // namespace

Bytes request(unsigned char major, unsigned char minor, uint32_t vport, const Bytes& payload,
              unsigned char cage, int correlator) {
    hwskit::Header header;
    header.major = major;
    header.minor = minor;
    // The length field has 16 bits, so a payload can be at most 65535 bytes for the header to
    // announce it rightly.
    header.length = static_cast<uint16_t>(payload.size());
    header.vport = vport;
    header.cage = cage;
    const std::string corr = "HwSComm:" + std::to_string(correlator) + ":";
    // Copies no more than the field holds: a longer correlator is cut, without a terminating null.
    std::memcpy(header.corr, corr.data(), std::min<size_t>(corr.size(), HS_CORRELATOR_SIZE));
    return concat(hwskit::encodeHeader(header), payload);
}

Bytes innerHeader(size_t command_length) {
    // The total counts these 24 bytes as well and is written high byte first: a 10-byte command
    // gives 34, or 00 00 00 22.
    const uint32_t total = static_cast<uint32_t>(24 + command_length);
    return {0xDE,
            0xCA,
            0xFF,
            0x00,
            static_cast<unsigned char>(total >> 24),
            static_cast<unsigned char>(total >> 16),
            static_cast<unsigned char>(total >> 8),
            static_cast<unsigned char>(total),
            0,
            0,
            0,
            0,
            0x00,
            0x1A,
            0x08,
            0,
            0,
            0,
            0,
            0,
            0x80,
            0x00,
            0,
            0};
}

// `first` is taken by value, so the caller's bytes stay as they were unless moved in.
Bytes concat(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

WireClient::WireClient(unsigned short port, bool ipv6, unsigned short from_port)
    : fd_(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The loopback address at `port`, 127.0.0.1 or ::1, and its size.
    sockaddr_storage address{};
    // Fills the shared `address`, which `where` points to. It serves first for the local end and
    // then for the remote one, so each call must come right before the bind or connect that uses
    // it.
    const auto at = [&](unsigned short at_port) -> socklen_t {
        if (ipv6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(at_port);
            in6.sin6_addr = in6addr_loopback;
            return sizeof in6;
        }
        auto& in4 = reinterpret_cast<sockaddr_in&>(address);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(at_port);
        in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof in4;
    };
    const auto* where = reinterpret_cast<const sockaddr*>(&address);
    const int on = 1;
    // SO_REUSEADDR on every client, so that a later one may take its port.
    bool ready = fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    // Binding must precede connect, which would otherwise pick a local port of its own.
    if (ready && from_port != 0) {
        const socklen_t size = at(from_port);
        ready = bind(fd_, where, size) == 0;
    }
    if (ready) {
        const socklen_t size = at(port);
        ready = connect(fd_, where, size) == 0;
    }
    if (!ready) {
        // The message is taken before close, which may change errno. The socket is closed by hand
        // because the destructor does not run when a constructor throws.
        const std::string why = std::strerror(errno);
        if (fd_ >= 0)
            close(fd_);
        throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " + why);
    }
}

WireClient::~WireClient() {
    close(fd_);
}

void WireClient::send(const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; SIGPIPE would end
        // the whole test program. send may take only part of the bytes, hence the loop.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
        sent += static_cast<size_t>(n);
    }
}

Bytes WireClient::readAnswer(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    Bytes answer;
    // The payload length is known only from a complete header, so a short header is returned as it
    // is. Both reads share one deadline.
    if (readExactly(fd_, answer, HS_HEADER_SIZE, deadline))
        readExactly(fd_, answer, hwskit::decodeHeader(answer.data()).length, deadline);
    return answer;
}

bool WireClient::closedByPeer(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    unsigned char scratch[4096];
    for (;;) {
        const ssize_t got = readSome(fd_, scratch, sizeof scratch, deadline);
        // 0 means that the peer ended the connection, -1 that the time ran out; data received
        // before either is overwritten in scratch.
        if (got <= 0)
            return got == 0;
    }
}

std::string WireClient::localAddress() const {
    return "127.0.0.1:" + std::to_string(localPort());
}

unsigned short WireClient::localPort() const {
    // sockaddr_storage has room for either address family, so getsockname works without knowing
    // which one the socket uses.
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    // The port is at the same offset of an IPv4 and an IPv6 address.
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace simtest
