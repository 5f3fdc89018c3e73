#include "played_server.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "hs_constants.h"
#include "hwskit/header.h"

namespace hwsfuzz {

namespace {

const unsigned short HWS_PORT = 8877;

// Waits up to 50 microseconds for `fd` to become readable.
bool readableSoon(int fd) {
    pollfd entry{fd, POLLIN, 0};
    const timespec wait{0, 50 * 1000};
    return ppoll(&entry, 1, &wait, nullptr) > 0;
}

// The system call that thread `tid` of this process is blocked in, or -1 while it runs.
long blockedIn(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[32] = "";
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0 || text[0] < '0' || text[0] > '9')
        return -1;
    return strtol(text, nullptr, 10);
}

}  // namespace

PlayedServer::PlayedServer() try : listener_(HWS_PORT, 4) {
} catch (const std::runtime_error& error) {
    fprintf(stderr, "hws fuzz: %s\n", error.what());
    exit(2);
}

void PlayedServer::start(const std::vector<Record>* records, pid_t client) {
    records_ = records;
    client_ = client;
    calls_done_ = 0;
    connections_ = 0;
    finished_ = false;
    sent_.clear();
    thread_ = std::thread(&PlayedServer::serve, this);
}

void PlayedServer::finish() {
    finished_ = true;
    thread_.join();
}

// The next connection, or -1 once the client is finished.
int PlayedServer::acceptNext() {
    while (!finished_) {
        if (!listener_.waitForClient(10))
            continue;
        const int fd = listener_.accept(/*no_delay=*/true);
        if (fd >= 0) {
            ++connections_;
            return fd;
        }
    }
    return -1;
}

void PlayedServer::serve() {
    // A client that connects again after a failure gets the records from where it left off.
    size_t index = 0;
    while (index < records_->size()) {
        const int fd = acceptNext();
        if (fd < 0)
            return;
        std::vector<unsigned char> request;
        for (; index < records_->size() && readRequest(fd, request); ++index) {
            const Record& record = (*records_)[index];
            const std::vector<unsigned char> answer = fixedAnswer(record, request.data());
            const size_t piece = record.piece ? record.piece : answer.size();
            for (size_t at = 0; at < answer.size(); at += piece) {
                if (at > 0)
                    waitForClient(fd, index);
                send(fd, answer.data() + at, std::min(piece, answer.size() - at));
            }
        }
        // The input is used up, or the client has gone.
        close(fd);
    }
}

// Reads one request, a header and the payload it announces. False when the client closed,
// when the calls are over, or when the client waits for more of the last answer.
bool PlayedServer::readRequest(int fd, std::vector<unsigned char>& request) {
    request.clear();
    size_t wanted = HS_HEADER_SIZE;
    unsigned char chunk[4096];
    while (request.size() < wanted) {
        if (!readableSoon(fd)) {
            if (finished_)
                return false;
            if (request.empty() && clientWaits(fd) && !readableSoon(fd))
                return false;
            continue;
        }
        const ssize_t n = recv(fd, chunk, std::min(sizeof chunk, wanted - request.size()), 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return false;
        if (n < 0)
            continue;
        request.insert(request.end(), chunk, chunk + n);
        if (request.size() == HS_HEADER_SIZE)
            wanted += hwskit::decodeHeader(request.data()).length;
    }
    return true;
}

void PlayedServer::send(int fd, const unsigned char* data, size_t size) {
    {
        std::lock_guard<std::mutex> lock(sent_mutex_);
        sent_.insert(sent_.end(), data, data + size);
    }
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the client has gone; what is left is never read
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Waits until the client has taken what was sent: it waits for more, has returned from the
// `index`-th call, or is writing its next request.
void PlayedServer::waitForClient(int fd, size_t index) {
    while (calls_done_ <= index && !finished_ && !clientWaits(fd)) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 0) > 0)
            return;
        const timespec pause{0, 20 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// True when everything written has left this socket and the client thread sleeps in poll (the
// legacy face) or in a blocking receive (the Client): it has read all there is and waits for
// more.
bool PlayedServer::clientWaits(int fd) const {
    int unsent = 0;
    if (ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent > 0)
        return false;
    const long call = blockedIn(client_);
    return call == SYS_poll || call == SYS_ppoll || call == SYS_recvfrom;
}

bool PlayedServer::sentAnswer(const Call& call, size_t index, const unsigned char* payload,
                              size_t length, size_t unchecked) const {
    char correlator[HS_CORRELATOR_SIZE] = {};
    snprintf(correlator, sizeof correlator, "HwSComm:%zu:", index);
    std::lock_guard<std::mutex> lock(sent_mutex_);
    const unsigned char* s = sent_.data();
    for (size_t p = 0; p + HS_HEADER_SIZE + length <= sent_.size(); ++p) {
        if (hwskit::getLe32(s + p) != HS_BOP)
            continue;
        const hwskit::Header h = hwskit::decodeHeader(s + p);
        if (h.major == call.major && h.minor == call.good_minor && h.length == length &&
            h.vport == call.port && h.cage == call.cage &&
            std::memcmp(h.corr, correlator, HS_CORRELATOR_SIZE - 1) == 0 &&
            (length <= unchecked || std::memcmp(s + p + HS_HEADER_SIZE + unchecked,
                                                payload + unchecked, length - unchecked) == 0))
            return true;
    }
    return false;
}

}  // namespace hwsfuzz
