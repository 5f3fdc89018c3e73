// A scriptable fake hardware server for tests: it listens on 127.0.0.1:8877 in the test
// process, accepts the library's connection and runs a script against it on its own thread.
#ifndef HWS_TEST_FAKE_HWS_H
#define HWS_TEST_FAKE_HWS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hwskit/descriptors.h"
#include "hwskit/header.h"
#include "hwskit/hex.h"
#include "hwskit/listener.h"

namespace hwstest {

using Bytes = hwskit::Bytes;

Bytes bytesFromHex(const std::string& hex);  // "ab ab 10" or "abab10"
// "ab ab 10": two digits a byte, a blank between bytes.
inline std::string hexOf(const unsigned char* data, size_t size) {
    return hwskit::toHex(data, size, " ");
}
inline std::string hexOf(const Bytes& bytes) {
    return hexOf(bytes.data(), bytes.size());
}
// The fields of a 30-byte packet header, with the kit's codec at hand.
struct Header : hwskit::Header {
    static Header parse(const Bytes& bytes);  // the first 30 bytes; throws when short
    Bytes encode() const { return hwskit::encodeHeader(*this); }
};

// The answer to `request` (header and payload as read), echoing its major, virtual port, cage
// and correlator, with `minor` and `payload`. `edit` may change the header before encoding.
Bytes answer(const Bytes& request, unsigned char minor, const Bytes& payload,
             const std::function<void(Header&)>& edit = nullptr);
// A failure answer carrying `return_code` as its 4-byte little-endian payload.
Bytes failureAnswer(const Bytes& request, unsigned char minor, uint32_t return_code);

// The server's side of one accepted connection.
class Conn {
  public:
    explicit Conn(int fd) : fd_(fd) {}
    Bytes readExactly(size_t n, int timeout_ms = 10000);
    Bytes readRequest(int timeout_ms = 10000);  // a header and the payload it announces
    void send(const Bytes& bytes);
    // Sends `bytes` cut at the given offsets, pausing `gap_ms` between pieces.
    void sendPieces(const Bytes& bytes, const std::vector<size_t>& cuts, int gap_ms);
    bool waitForEof(int timeout_ms = 10000);  // true when the client closed its side
    void close();
    int fd() const { return fd_; }

  private:
    int fd_;
};

class FakeHws {
  public:
    // Binds 127.0.0.1:`port` (0: a free one) and listens; fails the test when it is taken.
    explicit FakeHws(unsigned short port = kPort);
    ~FakeHws();
    FakeHws(const FakeHws&) = delete;
    FakeHws& operator=(const FakeHws&) = delete;

    // Accepts one connection and runs `script` on it, on the server's thread.
    void serve(std::function<void(Conn&)> script);
    // Waits for the script to end; the connection is closed after it.
    void join();
    // Bytes the script read, in order.
    const Bytes& received() const { return received_; }
    unsigned short port() const { return listener_.port(); }
    // Whether a connection waits to be accepted, within `timeout_ms`.
    bool pending(int timeout_ms) const { return listener_.waitForClient(timeout_ms); }

    static const unsigned short kPort = 8877;

  private:
    friend class Conn;
    hwskit::Listener listener_;
    std::thread thread_;
    Bytes received_;
};

using hwskit::openDescriptorCount;
// Bytes waiting unread in the receive buffer of `fd`.
int unreadBytes(int fd);

}  // namespace hwstest

#endif  // HWS_TEST_FAKE_HWS_H
