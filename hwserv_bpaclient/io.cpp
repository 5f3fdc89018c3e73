// Waiting on the socket and writing the request, for the reader and the exchange.
#include "io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "HwServrComm.h"

namespace hws {

namespace {

// Moves the vector past `done` bytes.
void advance(iovec*& entry, int& count, size_t done) {
    while (count > 0 && done >= entry->iov_len) {
        done -= entry->iov_len;
        ++entry;
        --count;
    }
    if (count > 0) {
        entry->iov_base = static_cast<unsigned char*>(entry->iov_base) + done;
        entry->iov_len -= done;
    }
}

ssize_t gatherWrite(int fd, iovec* entries, int count) {
    msghdr message{};
    message.msg_iov = entries;
    message.msg_iovlen = static_cast<size_t>(count);
    return sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

int secondsLeft(time_t start) {
    const time_t used = HwServrComm::dTime(start);
    return used >= IO_BUDGET_SECONDS ? 0 : static_cast<int>(IO_BUDGET_SECONDS - used);
}

int millisecondsLeft(Deadline deadline) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int waitFor(int fd, short events, Deadline deadline) {
    pollfd entry{fd, events, 0};
    return poll(&entry, 1, millisecondsLeft(deadline));
}

SendResult sendVector(int fd, iovec* entries, int count, Deadline deadline, int* saved_errno,
                      size_t* sent_out) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += entries[i].iov_len;
    ssize_t n = gatherWrite(fd, entries, count);
    if (n < 0 && !wouldBlock(errno))
        n = gatherWrite(fd, entries, count);
    if (n < 0 && !wouldBlock(errno)) {
        *saved_errno = errno;
        return SendResult::failed;
    }
    size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    if (sent_out)
        *sent_out = sent;
    while (sent < total) {
        advance(entries, count, static_cast<size_t>(n > 0 ? n : 0));
        int ready;
        do {
            ready = waitFor(fd, POLLOUT, deadline);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            *saved_errno = ready == 0 ? ETIMEDOUT : errno;
            return SendResult::incomplete;
        }
        n = gatherWrite(fd, entries, count);
        if (n < 0 && (wouldBlock(errno) || errno == EINTR))
            continue;
        if (n < 0) {
            *saved_errno = errno;
            return SendResult::incomplete;
        }
        sent += static_cast<size_t>(n);
        if (sent_out)
            *sent_out = sent;
    }
    return SendResult::sent;
}

}  // namespace hws
