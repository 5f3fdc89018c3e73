// A plain TCP client of the simulator, for requests and behaviour that the library cannot
// produce: pipelined requests, broken headers, clients that vanish.
#ifndef HWS_TEST_WIRE_CLIENT_H
#define HWS_TEST_WIRE_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hwskit/header.h"

namespace simtest {

using Bytes = hwskit::Bytes;
using hwskit::getLe32;

// A request header with these fields and correlator "HwSComm:<correlator>:", then `payload`.
Bytes request(unsigned char major, unsigned char minor, uint32_t vport = 0,
              const Bytes& payload = {}, unsigned char cage = 0, int correlator = 0);
// The 24-byte inner header of a newer-form pass-through of a `command_length`-byte command.
Bytes innerHeader(size_t command_length);
Bytes concat(Bytes first, const Bytes& second);
Bytes textBytes(const std::string& text);

class WireClient {
  public:
    // Connects to 127.0.0.1:`port`, or [::1]:`port` with `ipv6`, from `from_port` when it is
    // not 0 (a port an earlier client had).
    explicit WireClient(unsigned short port, bool ipv6 = false, unsigned short from_port = 0);
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    void send(const Bytes& bytes);
    // The next answer, header and announced payload; what arrived before the connection
    // ended or the time ran out, when that came first.
    Bytes readAnswer(int timeout_ms = 30000);
    // Whether the simulator ended the connection (end of file or reset) within the time,
    // dropping whatever arrives before.
    bool closedByPeer(int timeout_ms = 30000);
    int fd() const { return fd_; }
    // The client's own address, as the simulator names its peer: "127.0.0.1:PORT".
    std::string localAddress() const;
    unsigned short localPort() const;

  private:
    int fd_;
};

}  // namespace simtest

#endif  // HWS_TEST_WIRE_CLIENT_H
