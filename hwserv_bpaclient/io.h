// Socket I/O of an exchange: deadlines on the monotonic clock, the legacy face's time budget,
// the wait for readiness and the request's gathering write.
#ifndef HWS_IO_H
#define HWS_IO_H

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <ctime>

namespace hws {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The deadline of no limit: a wait for it ends only with the event waited for.
const Deadline NO_DEADLINE = Deadline::max();

// Now plus `span`, or NO_DEADLINE when the sum would not fit the clock (milliseconds::max() is
// the usual way to say so); a span below zero is taken as zero.
Deadline deadlineIn(std::chrono::milliseconds span);
// `start` plus `span`, or NO_DEADLINE when `start` is none or the sum would not fit the clock.
Deadline deadlineFrom(Deadline start, std::chrono::milliseconds span);

// Every read of a legacy exchange, and the writing of its request, has this many seconds.
const time_t IO_BUDGET_SECONDS = 120;

// Whole seconds between `start` (a time() value) and now, never negative: a clock set back
// counts as time gone by.
time_t secondsSince(time_t start);

// Whole seconds of the budget that began at `start` (a time() value) still left, 0 when it
// is spent.
int secondsLeft(time_t start);

// Whether a call on a non-blocking socket failed only because it would have had to wait.
bool wouldBlock(int error);

// Waits until `deadline`, to the nanosecond, for `events` on `fd`; poll's result (EINTR is the
// caller's to resume).
int waitFor(int fd, short events, Deadline deadline);

// One read of up to `size` bytes into `buffer`, which takes what has arrived at once and waits
// for more only when nothing has: recv's result, or -1 with errno ETIMEDOUT when nothing came
// by `deadline`. A signal's interruption is resumed.
ssize_t receiveBy(int fd, void* buffer, size_t size, Deadline deadline);

// The reads of one connection's answers, each as receiveBy() but at the cost of the read alone
// where the deadline leaves room: a blocking read under the socket's receive timeout, set to
// end well before the deadline although the kernel's timer for it runs late by up to an
// eighth, and kept from call to call while it fits. What is left after it, and the whole of a
// deadline too short for it, is waited for by receiveBy(), on the deadline itself.
class Receiver {
  public:
    // A new socket, which has no receive timeout.
    void reset() { limit_ = Clock::duration::zero(); }
    ssize_t receive(int fd, void* buffer, size_t size, Deadline deadline);

  private:
    bool setLimit(int fd, Clock::duration limit);
    // The receive timeout in force; zero for none, so that a read blocks until bytes come.
    Clock::duration limit_{};
};

// What an idle connection holds, looked at without waiting or reading anything.
enum class Idle {
    clean,   // nothing: the stream is in step
    unread,  // bytes that no request asked for
    ended,   // the peer closed or reset the connection (errno says which)
};
Idle idleState(int fd);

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
