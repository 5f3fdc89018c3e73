// Waiting on the socket and writing the request, for the reader and the exchange.
#include "io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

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
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    // One entry (a request without payload) goes by send(), which costs less than sendmsg().
    if (count == 1)
        return send(fd, entries->iov_base, entries->iov_len, flags);
    msghdr message{};
    message.msg_iov = entries;
    message.msg_iovlen = static_cast<size_t>(count);
    return sendmsg(fd, &message, flags);
}

}  // namespace

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

time_t secondsSince(time_t start) {
    const time_t now = time(nullptr);
    return now >= start ? now - start : start - now;
}

int secondsLeft(time_t start) {
    const time_t used = secondsSince(start);
    return used >= IO_BUDGET_SECONDS ? 0 : static_cast<int>(IO_BUDGET_SECONDS - used);
}

Deadline deadlineIn(std::chrono::milliseconds span) {
    const Deadline now = Clock::now();
    return span <= std::chrono::milliseconds::zero() ? now : deadlineFrom(now, span);
}

Deadline deadlineFrom(Deadline start, std::chrono::milliseconds span) {
    // Compared in milliseconds, where neither side can overflow.
    if (start == NO_DEADLINE ||
        span >= std::chrono::floor<std::chrono::milliseconds>(NO_DEADLINE - start))
        return NO_DEADLINE;
    return start + span;
}

int waitFor(int fd, short events, Deadline deadline) {
    pollfd entry{fd, events, 0};
    if (deadline == NO_DEADLINE)
        return ppoll(&entry, 1, nullptr, nullptr);
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec limit{static_cast<time_t>(seconds.count()),
                         static_cast<long>((left - seconds) / std::chrono::nanoseconds(1))};
    return ppoll(&entry, 1, &limit, nullptr);
}

ssize_t receiveBy(int fd, void* buffer, size_t size, Deadline deadline) {
    for (;;) {
        const ssize_t got = recv(fd, buffer, size, MSG_DONTWAIT);
        if (got >= 0 || (errno != EINTR && !wouldBlock(errno)))
            return got;
        if (errno == EINTR)
            continue;
        // Nothing yet: wait for it, unless the deadline has passed.
        if (deadline != NO_DEADLINE && Clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (waitFor(fd, POLLIN, deadline) < 0 && errno != EINTR)
            return -1;
    }
}

namespace {
// How late the kernel's timer of a receive timeout may run: an eighth of its length (the timer
// wheel's coarsest rounding), two ticks of a 100 Hz clock, and scheduling.
const Clock::duration kTimerLateness = std::chrono::milliseconds(25);

// A blocking read under the receive timeout `limit` ends before `left` has passed.
bool endsWithin(Clock::duration limit, Clock::duration left) {
    return limit > Clock::duration::zero() && limit + limit / 7 + kTimerLateness <= left;
}
}  // namespace

bool Receiver::setLimit(int fd, Clock::duration limit) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    const timeval value{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0)
        return false;
    limit_ = limit;
    return true;
}

ssize_t Receiver::receive(int fd, void* buffer, size_t size, Deadline deadline) {
    for (;;) {
        bool blocking;
        if (deadline == NO_DEADLINE) {
            blocking = limit_ == Clock::duration::zero() || setLimit(fd, Clock::duration::zero());
        } else {
            const Clock::duration left = deadline - Clock::now();
            // A limit that would outlast the deadline, or is much shorter than it (a shorter
            // timeout's), is set again to three quarters of what is left, where that fits.
            if ((!endsWithin(limit_, left) || limit_ < left / 2) && endsWithin(left / 4 * 3, left))
                setLimit(fd, left / 4 * 3);
            blocking = endsWithin(limit_, left);
        }
        if (!blocking)
            return receiveBy(fd, buffer, size, deadline);
        const ssize_t got = recv(fd, buffer, size, 0);
        // Past the limit (EAGAIN) the next round waits for what is left.
        if (got >= 0 || (errno != EINTR && !wouldBlock(errno)))
            return got;
    }
}

Idle idleState(int fd) {
    unsigned char byte;
    for (;;) {
        const ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0)
            return Idle::unread;
        if (got == 0)
            return Idle::ended;
        if (errno != EINTR)
            return wouldBlock(errno) ? Idle::clean : Idle::ended;
    }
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
