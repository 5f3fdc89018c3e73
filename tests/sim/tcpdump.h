// tcpdump as a child process of a test, capturing the loopback traffic of one port, edits of
// the pcap files it writes, and captures written from frames made up by a test.
#ifndef HWS_TEST_TCPDUMP_H
#define HWS_TEST_TCPDUMP_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace simtest {

class Tcpdump {
  public:
    // Starts `tcpdump --immediate-mode -s 8192 -B 32768 -i INTERFACE -U -w PATH tcp port PORT`
    // and waits until it captures. Throws std::runtime_error when it cannot.
    Tcpdump(const std::string& interface, unsigned short port, const std::string& path);
    // Stops it if it still runs.
    ~Tcpdump();
    Tcpdump(const Tcpdump&) = delete;
    Tcpdump& operator=(const Tcpdump&) = delete;

    // Ends the capture, the file complete.
    void stop();
    // Ends the capture; whether it holds every packet, none dropped for want of room (a
    // busy machine's kernel drops some now and then).
    bool complete();

  private:
    pid_t pid_ = -1;
    unsigned short port_;
    std::string path_;
    std::string log_;
};

// Whether captures can be taken here: root and a tcpdump to run.
bool canCapture();

struct Frame {
    std::vector<unsigned char> bytes;
    long seconds;
    long microseconds;
};

// The frames of the pcap file at `from` passed through `edit`, which may change, drop or add
// frames, written as a pcap file at `to` of the same link type, or of `link_type` (a DLT_
// value) when it is not negative.
void editCapture(const std::string& from, const std::string& to,
                 const std::function<void(std::vector<Frame>&)>& edit, int link_type = -1);
// One end of a TCP connection: an IPv4 address (host order) and a port.
struct TcpEnd {
    uint32_t address;
    unsigned short port;
};

// An Ethernet frame of an IPv4 TCP segment, checksums left 0; with `options`, its TCP header
// carries 12 bytes of options (no-ops and a time stamp), as Linux's segments do.
Frame tcpFrame(const TcpEnd& source, const TcpEnd& destination, uint32_t seq, unsigned char flags,
               const std::vector<unsigned char>& payload = {}, bool options = false);
constexpr unsigned char TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_PSH = 0x08, TCP_ACK = 0x10;

// Writes `frames` as a pcap file of `link_type` (a DLT_ value) at `path`, each frame captured
// up to `snap_length` bytes.
void writeCapture(const std::string& path, const std::vector<Frame>& frames, int link_type = 1,
                  size_t snap_length = 262144);

// The link type of the capture at `path`, as libpcap names it ("EN10MB", "LINUX_SLL2").
std::string linkTypeOf(const std::string& path);

}  // namespace simtest

#endif  // HWS_TEST_TCPDUMP_H
