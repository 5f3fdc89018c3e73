/*
 * Plays the server side of a connection from a script that a test supplies. serve() starts a
 * thread that accepts one client, runs the script on its Conn and then closes the connection. What
 * the script reads through Conn is also appended to received_, which that thread writes, so a test
 * should call join() before looking at it. The free functions build the bytes that a script sends,
 * mostly from the request being answered.
 */
#include "fake_hws.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace hwstest {

namespace {
// Where readExactly records what it reads. It is set just in the thread that runs a script; in
// other threads it stays null and nothing is recorded.
thread_local Bytes* current_received = nullptr;

using hwskit::waitReadable;
}  // namespace

// Characters that are not hex digits are skipped, so spaces and dashes may separate bytes. A last
// odd digit is dropped: "DE-CA F" gives DE CA.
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

Header Header::parse(const Bytes& bytes) {
    if (bytes.size() < HS_HEADER_SIZE)
        throw std::runtime_error("short header");
    return {hwskit::decodeHeader(bytes.data())};
}

Bytes answer(const Bytes& request, unsigned char minor, const Bytes& payload,
             const std::function<void(Header&)>& edit) {
    // Starting from the request's header echoes the fields not set here back to the client.
    Header h = Header::parse(request);
    h.minor = minor;
    h.length = static_cast<uint16_t>(payload.size());
    h.trailer = 0;
    // The edit comes last, so a test can override any field, even announce a length that differs
    // from the payload.
    if (edit)
        edit(h);
    Bytes out = h.encode();
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes failureAnswer(const Bytes& request, unsigned char minor, uint32_t return_code) {
    // The payload is the return code alone, low byte first: 8 becomes 08 00 00 00.
    Bytes code(4);
    hwskit::putLe32(code.data(), return_code);
    return answer(request, minor, code);
}

// Returns fewer than n bytes when the time runs out, the client closes or a read fails; the caller
// tells by the size. Partial reads are recorded too.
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
    Bytes request = readExactly(HS_HEADER_SIZE, timeout_ms);
    if (request.size() < HS_HEADER_SIZE)
        return request;
    const Header h = Header::parse(request);
    // The body gets a time limit of its own, so the whole call can take up to twice timeout_ms.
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
        // Gives up quietly, since a client that has gone away may be part of the script.
        if (rc <= 0)
            return;
        done += static_cast<size_t>(rc);
    }
}

// The cuts are offsets into bytes, ascending and no larger than its size. Ten bytes with cuts 3
// and 7 go out as 3, 4 and 3 bytes, with a pause after each piece but the last.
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
        // A reset counts as an end too; an interrupted read goes round again with the time that is
        // left.
        if (rc < 0 && errno != EINTR)
            return errno == ECONNRESET;
    }
}

void Conn::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second close do nothing, so a script may close early although serve() closes after
    // it.
    fd_ = -1;
}

// The try covers the member initializers, so a failure to listen is caught here and reported with
// its context.
FakeHws::FakeHws(unsigned short port) try : listener_(port) {
} catch (const std::runtime_error& error) {
    throw std::runtime_error(std::string("fake hardware server: ") + error.what());
}

FakeHws::~FakeHws() {
    join();
}

void FakeHws::serve(std::function<void(Conn&)> script) {
    // An earlier script must finish first: assigning to a std::thread that is still joinable ends
    // the program.
    join();
    thread_ = std::thread([this, script = std::move(script)] {
        if (!listener_.waitForClient(10000)) {
            ADD_FAILURE() << "the client did not connect";
            return;
        }
        Conn conn(listener_.accept());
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

int unreadBytes(int fd) {
    // Stays -1 when the ioctl fails, which sets that apart from an empty receive queue. Nothing is
    // consumed.
    int pending = -1;
    ioctl(fd, FIONREAD, &pending);
    return pending;
}

}  // namespace hwstest
