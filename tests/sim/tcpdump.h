// tcpdump as a child process of a test, capturing the loopback traffic of one port, and
// edits of the pcap files it writes.
#ifndef HWS_TEST_TCPDUMP_H
#define HWS_TEST_TCPDUMP_H

#include <sys/types.h>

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
// frames, written as a pcap file at `to` of the same link type.
void editCapture(const std::string& from, const std::string& to,
                 const std::function<void(std::vector<Frame>&)>& edit);
// The link type of the capture at `path`, as libpcap names it ("EN10MB", "LINUX_SLL2").
std::string linkTypeOf(const std::string& path);

}  // namespace simtest

#endif  // HWS_TEST_TCPDUMP_H
