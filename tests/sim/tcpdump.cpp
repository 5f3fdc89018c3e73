/*
 * Runs tcpdump as a child process, and reads, edits and writes pcap files through libpcap. The
 * constructor starts the child and waits until its log announces the capture; stop() sends a
 * marker connection, waits for it in the file, then interrupts and reaps the child. The drop count
 * is in the log only after that, so complete() stops first. The other functions need no child:
 * editCapture loads frames and hands them to writeCapture.
 */
#include "tcpdump.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace simtest {

namespace {

// A file that does not exist yet reads as an empty string, so the polling loops can call this
// before tcpdump has created its output.
std::string contentOf(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool canCapture() {
    return geteuid() == 0 && access("/usr/bin/tcpdump", X_OK) == 0;
}

Tcpdump::Tcpdump(const std::string& interface, unsigned short port, const std::string& path)
    : port_(port), path_(path), log_(path + ".log") {
    const std::string& log = log_;
    // Immediate mode: each packet is written as it comes, not once a block of the capture
    // buffer is full or a second old. Its ring holds a packet of the snapshot length a slot:
    // 8 KiB of each packet (the tests' are smaller) and 32 MiB keep a burst from overflowing.
    std::vector<std::string> args{"/usr/bin/tcpdump",
                                  "--immediate-mode",
                                  "-s",
                                  "8192",
                                  "-B",
                                  "32768",
                                  "-i",
                                  interface,
                                  "-U",
                                  "-w",
                                  path,
                                  "tcp",
                                  "port",
                                  std::to_string(port)};
    // The pointers lead into the strings of args, which must stay unchanged until execv. The array
    // is built before the fork, as allocating memory in the child of a multithreaded process can
    // deadlock.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Truncation matters: a "listening on" left by an earlier run would end the wait below too
    // soon. Close-on-exec drops this descriptor in tcpdump, while the copy dup2 makes as standard
    // error stays open.
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0)
        throw std::runtime_error("cannot create " + log);
    pid_ = fork();
    if (pid_ == 0) {
        // The signal comes when the thread that forked ends, not just the process, so that thread
        // has to outlive the capture.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(err, 2);
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers the child inherited from the test; exit
        // would run and flush them a second time.
        _exit(127);
    }
    close(err);
    // It says so on standard error once the capture runs.
    for (int i = 0; i < 1000; ++i) {
        if (contentOf(log).find("listening on") != std::string::npos)
            return;
        int status = 0;
        // WNOHANG gives 0 while the child runs, so this branch means that it ended early; its log
        // then holds the reason.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("tcpdump ended: " + contentOf(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("tcpdump did not start: " + contentOf(log));
}

Tcpdump::~Tcpdump() {
    stop();
}

// A negative pid_ makes further calls do nothing, so the destructor may follow complete() or an
// explicit stop().
void Tcpdump::stop() {
    if (pid_ < 0)
        return;
    // tcpdump writes packets in order, and drops those it has not read when it is stopped:
    // it stops once a last connection attempt of a known port of its own is in the file.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 lets the kernel pick a free port. Binding before connecting makes it known through
    // getsockname.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    const unsigned short own = ntohs(address.sin_port);
    address.sin_port = htons(port_);
    // The result does not matter: even a refused attempt puts a SYN to port_ on the loopback
    // interface, which the capture filter matches.
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    close(fd);
    // Source and destination port as they stand side by side in a TCP header, high byte first:
    // 40000 to 9000 gives 9C 40 23 28.
    const std::string ports{static_cast<char>(own >> 8), static_cast<char>(own & 0xFF),
                            static_cast<char>(port_ >> 8), static_cast<char>(port_ & 0xFF)};
    // Gives up after about ten seconds and stops tcpdump anyway.
    for (int i = 0; i < 1000 && contentOf(path_).find(ports) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // On SIGINT tcpdump closes the file and prints its packet counts; waitpid returns once both
    // are done.
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool Tcpdump::complete() {
    stop();
    // The leading newline keeps "10 packets dropped by kernel" from matching.
    return contentOf(log_).find("\n0 packets dropped by kernel") != std::string::npos;
}

void editCapture(const std::string& from, const std::string& to,
                 const std::function<void(std::vector<Frame>&)>& edit, int link_type) {
    char error[PCAP_ERRBUF_SIZE] = {};
    const std::unique_ptr<pcap_t, void (*)(pcap_t*)> in(pcap_open_offline(from.c_str(), error),
                                                        pcap_close);
    if (!in)
        throw std::runtime_error(error);
    std::vector<Frame> frames;
    pcap_pkthdr* header = nullptr;
    const unsigned char* data = nullptr;
    // libpcap reuses header and data on the next call, so each frame is copied. Only caplen bytes
    // are present; the original length of a cut frame is not kept.
    while (pcap_next_ex(in.get(), &header, &data) == 1)
        frames.push_back({{data, data + header->caplen}, header->ts.tv_sec, header->ts.tv_usec});
    edit(frames);
    writeCapture(to, frames, link_type < 0 ? pcap_datalink(in.get()) : link_type);
}

void writeCapture(const std::string& path, const std::vector<Frame>& frames, int link_type,
                  size_t snap_length) {
    // A dead handle captures nothing; it only supplies the link type and snapshot length for the
    // file header.
    const std::unique_ptr<pcap_t, void (*)(pcap_t*)> dead(
        pcap_open_dead(link_type, static_cast<int>(snap_length)), pcap_close);
    pcap_dumper_t* out = pcap_dump_open(dead.get(), path.c_str());
    if (!out)
        throw std::runtime_error(pcap_geterr(dead.get()));
    for (const Frame& frame : frames) {
        pcap_pkthdr written{};
        written.ts.tv_sec = frame.seconds;
        written.ts.tv_usec = frame.microseconds;
        // len is the whole frame and caplen the part stored: 100 bytes with a snap_length of 60
        // give 100 and 60.
        written.len = static_cast<bpf_u_int32>(frame.bytes.size());
        written.caplen = static_cast<bpf_u_int32>(std::min(frame.bytes.size(), snap_length));
        pcap_dump(reinterpret_cast<unsigned char*>(out), &written, frame.bytes.data());
    }
    pcap_dump_close(out);
}

Frame tcpFrame(const TcpEnd& source, const TcpEnd& destination, uint32_t seq, unsigned char flags,
               const std::vector<unsigned char>& payload, bool options) {
    // Appends the low `size` bytes of value in network order, so 0x0800 in two bytes becomes 08
    // 00.
    const auto put = [](std::vector<unsigned char>& bytes, uint64_t value, int size) {
        for (int i = size - 1; i >= 0; --i)
            bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    const size_t tcp_header = options ? 32 : 20;
    std::vector<unsigned char> frame(12, 0);  // the Ethernet addresses
    put(frame, 0x0800, 2);
    put(frame, 0x4500, 2);
    // The IPv4 total length leaves out the 14 Ethernet bytes: 20 + 20 + 5 = 45 for a plain header
    // and five bytes of payload.
    put(frame, 20 + tcp_header + payload.size(), 2);
    put(frame, 0, 4);       // identification, no fragment
    put(frame, 0x4006, 2);  // time to live 64, TCP
    put(frame, 0, 2);
    put(frame, source.address, 4);
    put(frame, destination.address, 4);
    put(frame, source.port, 2);
    put(frame, destination.port, 2);
    put(frame, seq, 4);
    put(frame, 0, 4);  // acknowledgement number
    // The header length in 32-bit words sits in the upper four bits: 20 bytes give 0x50, 32 give
    // 0x80.
    put(frame, (tcp_header / 4) << 4, 1);
    put(frame, flags, 1);
    put(frame, 65535, 2);
    put(frame, 0, 4);  // checksum, urgent pointer
    if (options) {
        put(frame, 0x0101080A, 4);  // two no-ops, then a time stamp
        put(frame, 0, 8);
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    return {frame, 0, 0};
}

// Does not throw on an unreadable file: libpcap's error text comes back in place of a name.
std::string linkTypeOf(const std::string& path) {
    char error[PCAP_ERRBUF_SIZE] = {};
    const std::unique_ptr<pcap_t, void (*)(pcap_t*)> in(pcap_open_offline(path.c_str(), error),
                                                        pcap_close);
    if (!in)
        return error;
    const char* name = pcap_datalink_val_to_name(pcap_datalink(in.get()));
    return name ? name : "unknown";
}

}  // namespace simtest
