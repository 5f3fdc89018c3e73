// Socket I/O of an exchange: the time budget, the wait for readiness and the request's
// gathering write.
#ifndef HWS_IO_H
#define HWS_IO_H

#include <sys/uio.h>

#include <ctime>

namespace hws {

// Every read of an exchange, and the writing of its request, has this many seconds.
const time_t IO_BUDGET_SECONDS = 120;

// Whole seconds of the budget that began at `start` still left, 0 when it is spent.
int secondsLeft(time_t start);

// Waits up to `seconds` for `events` on `fd`; poll's result (EINTR is the caller's to resume).
int waitFor(int fd, short events, int seconds);

enum class SendResult {
    sent,        // every byte went out
    failed,      // the first write and its repeat reported an error; nothing was sent
    incomplete,  // part went out, then an error or the end of the budget stopped the rest
};

// Writes the `count` entries at `entries` (header and request payload) with one gathering
// write, never raising SIGPIPE. A write that reports an error sent nothing and is repeated
// once at once; one that sends only part of the vector, or nothing because the socket's buffer
// is full, is finished from where it stopped as the socket becomes writable, within the
// budget. `entries` is advanced past what was sent. On failure `*saved_errno` says why
// (ETIMEDOUT when the budget ran out).
SendResult sendVector(int fd, iovec* entries, int count, int* saved_errno);

}  // namespace hws

#endif  // HWS_IO_H
