// Socket I/O of an exchange: deadlines on the monotonic clock, the legacy face's time budget,
// the wait for readiness and the request's gathering write.
#ifndef HWS_IO_H
#define HWS_IO_H

#include <sys/uio.h>

#include <chrono>
#include <ctime>

namespace hws {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline deadlineIn(Clock::duration span) {
    return Clock::now() + span;
}

// Every read of a legacy exchange, and the writing of its request, has this many seconds.
const time_t IO_BUDGET_SECONDS = 120;

// Whole seconds of the budget that began at `start` (a time() value) still left, 0 when it
// is spent.
int secondsLeft(time_t start);

// Milliseconds from now to `deadline`, rounded up so that a wait never ends before it; 0 once
// it has passed.
int millisecondsLeft(Deadline deadline);

// Waits until `deadline` for `events` on `fd`; poll's result (EINTR is the caller's to resume).
int waitFor(int fd, short events, Deadline deadline);

enum class SendResult {
    sent,        // every byte went out
    failed,      // the first write and its repeat reported an error; nothing was sent
    incomplete,  // part went out, then an error or the deadline stopped the rest
};

// Writes the `count` entries at `entries` (header and request payload) with one gathering
// write that never blocks and never raises SIGPIPE. A write that reports an error sent nothing
// and is repeated once at once; one that sends only part of the vector, or nothing because
// the socket's buffer is full, is finished from where it stopped as the socket becomes
// writable, until `deadline`. `entries` is advanced past what was sent; `*sent` (when given)
// counts the bytes that went out. On failure `*saved_errno` says why (ETIMEDOUT when the
// deadline passed).
SendResult sendVector(int fd, iovec* entries, int count, Deadline deadline, int* saved_errno,
                      size_t* sent = nullptr);

}  // namespace hws

#endif  // HWS_IO_H
