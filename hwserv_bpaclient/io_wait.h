// Waiting on the socket, shared by the reader and the request writer.
#ifndef HWS_IO_WAIT_H
#define HWS_IO_WAIT_H

#include <ctime>

// Every read of an exchange, and the writing of its request, has this many seconds.
const time_t HWS_IO_BUDGET_SECONDS = 120;

// Whole seconds of the budget that began at `start` still left, 0 when it is spent.
int hws_seconds_left(time_t start);

// Waits up to `seconds` for `events` on `fd`; poll's result (EINTR is the caller's to resume).
int hws_wait_for(int fd, short events, int seconds);

#endif  // HWS_IO_WAIT_H
