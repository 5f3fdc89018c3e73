#include "fake_hws.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace hwstest {

namespace {
thread_local Bytes* current_received = nullptr;

bool waitReadable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&entry, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}
}  // namespace

Bytes bytesFromHex(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char ch : hex)
        if (isxdigit(static_cast<unsigned char>(ch)))
            digits.push_back(ch);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hexOf(const unsigned char* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (i)
            out.push_back(' ');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

Header Header::parse(const Bytes& b) {
    Header h;
    if (b.size() < 30)
        throw std::runtime_error("short header");
    h.bop = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    h.major = b[4];
    h.minor = b[5];
    h.length = static_cast<uint16_t>(b[6] | b[7] << 8);
    h.vport = b[8] | b[9] << 8 | b[10] << 16 | static_cast<uint32_t>(b[11]) << 24;
    h.cage = b[12];
    h.trailer = b[13];
    std::memcpy(h.corr, b.data() + 14, 16);
    return h;
}

Bytes Header::encode() const {
    Bytes b(30);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(bop >> (8 * i));
    b[4] = major;
    b[5] = minor;
    b[6] = static_cast<unsigned char>(length);
    b[7] = static_cast<unsigned char>(length >> 8);
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<unsigned char>(vport >> (8 * i));
    b[12] = cage;
    b[13] = trailer;
    std::memcpy(b.data() + 14, corr, 16);
    return b;
}

Bytes answer(const Bytes& request, unsigned char minor, const Bytes& payload,
             const std::function<void(Header&)>& edit) {
    Header h = Header::parse(request);
    h.minor = minor;
    h.length = static_cast<uint16_t>(payload.size());
    h.trailer = 0;
    if (edit)
        edit(h);
    Bytes out = h.encode();
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes failureAnswer(const Bytes& request, unsigned char minor, uint32_t return_code) {
    Bytes code(4);
    for (int i = 0; i < 4; ++i) code[i] = static_cast<unsigned char>(return_code >> (8 * i));
    return answer(request, minor, code);
}

Bytes Conn::readExactly(size_t n, int timeout_ms) {
    Bytes out(n);
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || !waitReadable(fd_, static_cast<int>(left)))
            break;
        ssize_t rc = ::read(fd_, out.data() + got, n - got);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break;
        got += static_cast<size_t>(rc);
    }
    out.resize(got);
    if (current_received)
        current_received->insert(current_received->end(), out.begin(), out.end());
    return out;
}

Bytes Conn::readRequest(int timeout_ms) {
    Bytes request = readExactly(30, timeout_ms);
    if (request.size() < 30)
        return request;
    const Header h = Header::parse(request);
    Bytes body = readExactly(h.length, timeout_ms);
    request.insert(request.end(), body.begin(), body.end());
    return request;
}

void Conn::send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t rc = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return;
        done += static_cast<size_t>(rc);
    }
}

void Conn::sendPieces(const Bytes& bytes, const std::vector<size_t>& cuts, int gap_ms) {
    size_t from = 0;
    for (size_t cut : cuts) {
        send(
            Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(cut)));
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        from = cut;
    }
    send(Bytes(bytes.begin() + static_cast<long>(from), bytes.end()));
}

bool Conn::waitForEof(int timeout_ms) {
    unsigned char scratch[256];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || !waitReadable(fd_, static_cast<int>(left)))
            return false;
        ssize_t rc = ::read(fd_, scratch, sizeof scratch);
        if (rc == 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return errno == ECONNRESET;
    }
}

void Conn::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

FakeHws::FakeHws() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 64) != 0) {
        const int error = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw std::runtime_error(std::string("fake hardware server cannot listen on 8877: ") +
                                 strerror(error));
    }
}

FakeHws::~FakeHws() {
    join();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

void FakeHws::serve(std::function<void(Conn&)> script) {
    join();
    thread_ = std::thread([this, script = std::move(script)] {
        if (!waitReadable(listen_fd_, 10000)) {
            ADD_FAILURE() << "the client did not connect";
            return;
        }
        Conn conn(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
        current_received = &received_;
        script(conn);
        current_received = nullptr;
        conn.close();
    });
}

void FakeHws::join() {
    if (thread_.joinable())
        thread_.join();
}

int openDescriptorCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
        --count;  // the directory's own descriptor
    }
    return count;
}

int unreadBytes(int fd) {
    int pending = -1;
    ioctl(fd, FIONREAD, &pending);
    return pending;
}

}  // namespace hwstest
