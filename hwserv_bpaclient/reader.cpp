// Reads an exact number of bytes from the hardware server within a 120-second budget.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HwServrComm.h"
#include "io.h"
#include "trace_record.h"

namespace {
// A wait of whole seconds, as the budget counts them.
int waitSeconds(int fd, int seconds) {
    return hws::waitFor(fd, POLLIN, hws::deadlineIn(std::chrono::seconds(seconds)));
}

bool nothingYet(ssize_t got) {
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}
}  // namespace

time_t HwServrComm::dTime(time_t start) {
    return hws::secondsSince(start);
}

int HwServrComm::hwserverRead(int expected_len, unsigned char* where) {
    // A read of 0 bytes asks for nothing, so there is nothing to wait for: it does not sit out
    // the 120-second budget on a silent server, and it leaves the stream as it is.
    if (expected_len <= 0)
        return 0;
    int len = 0;
    int rc = 0;
    const time_t start = time(nullptr);

    // The response payload has usually arrived with its header, so it is read before any
    // wait; when that read finds anything (bytes, the end of the stream, an error), the first
    // wait is skipped and the loop below takes the read's outcome as its first.
    ssize_t early = -1;
    bool early_read = false;
    if (where == payload) {
        const int saved_errno = errno;
        early = read(socket_fd, where, static_cast<size_t>(expected_len));
        early_read = !nothingYet(early);
        if (!early_read)
            errno = saved_errno;  // the records below show errno as the wait leaves it
    }
    bool budget_left = true;
    if (!early_read) {
        // First wait: for the socket to become readable, with what is left of the budget. The
        // wait is a poll; the records still say "select", as the scripts that read them expect.
        for (;;) {
            const int timeout = hws::secondsLeft(start);
            rc = waitSeconds(socket_fd, timeout);
            if (rc >= 0)
                break;
            HWS_TRACE(
                "HwServrComm::hwserverRead: failed in select. errno=%d, rc=%d, timeout=%d, dtime=%d. continue.",
                errno, rc, hws::secondsLeft(start), static_cast<int>(dTime(start)));
            if (errno == EINTR && dTime(start) < hws::IO_BUDGET_SECONDS)
                continue;
            HWS_TRACE("HwServrComm::hwserverRead: failed select. errno=%d-%s, rc=%d. return %d.",
                      errno, strerror(errno), -1, HWS_RC_BAD_RESPONSE);
            return HWS_RC_BAD_RESPONSE;
        }
        if (rc == 0) {
            // Read one after the other, so that the figures do not hang on the order in which
            // the compiler evaluates the arguments.
            const int dtime = static_cast<int>(dTime(start));
            const int left = hws::secondsLeft(start);
            HWS_TRACE(
                "HwServrComm::hwserverRead: timeout in select. rc=%d, dtime=%d of %d sec, len=%d/%d, errno=%d-%s. continue",
                rc, dtime, left, len, expected_len, errno, strerror(errno));
            budget_left = dTime(start) < hws::IO_BUDGET_SECONDS;
        }
    }

    // Read what is there; when nothing is, wait again for the rest of the budget.
    while (budget_left) {
        const ssize_t got =
            early_read ? early
                       : read(socket_fd, where + len, static_cast<size_t>(expected_len - len));
        early_read = false;
        if (got == 0) {
            HWS_TRACE("HwServrComm::hwserverRead: failed read(). errno=%d-%s, rc=%d", errno,
                      strerror(errno), HWS_RC_CONNECTION_CLOSED);
            return HWS_RC_CONNECTION_CLOSED;
        }
        if (got > 0) {
            len += static_cast<int>(got);
            if (len == expected_len)
                return 0;
            continue;
        }
        rc = -1;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        // Nothing more yet: wait for it rather than read again at once. A budget spent here
        // ends the call on this read's -1 and errno, not on the wait's 0: only the first wait
        // reports a time-out, so the records tell a server that never answered from one that
        // stopped mid-answer.
        const int read_errno = errno;
        int ready;
        do {
            ready = waitSeconds(socket_fd, hws::secondsLeft(start));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0)
            errno = read_errno;
        budget_left = ready > 0;
    }

    HWS_TRACE("HwServrComm::hwserverRead: failed in read. got %d/%d, errno=%d-%s, rc=%d", len,
              expected_len, errno, strerror(errno), rc);
    return HWS_RC_BAD_RESPONSE;
}
