/*
 * Bounds the waits of a command with one real-time timer, SIGALRM and SIGINT, whose handlers share
 * the file-scope variables below. The input deadline and the guard of a call use the same timer
 * and the same SIGALRM handler slot, so they must take turns. During a guarded call either signal
 * shuts down guarded_fd, and endGuard() tells from timed_out whether the time was the cause.
 * watchInterrupt() belongs before the calls, since it resets the count that interrupted(),
 * guardCall() and pause() read.
 */
#include "deadline.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "exit_status.h"

namespace hwsq {

namespace {

// Prepared before the handlers are set: they only write, shut down, unlink and exit.
std::string input_report;
int report_fd = STDERR_FILENO;
char file_to_remove[PATH_MAX];
volatile sig_atomic_t remove_file = 0;
volatile sig_atomic_t guarded_fd = -1;
volatile sig_atomic_t timed_out = 0;
volatile sig_atomic_t interrupts = 0;

void setTimer(double seconds) {
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(seconds);
    timer.it_value.tv_usec =
        static_cast<suseconds_t>(std::lround((seconds - std::floor(seconds)) * 1e6));
    // The fraction can round up to a whole second, which tv_usec may not hold: 2.9999996 gives 2 s
    // and 1000000 us, carried to 3 s and 0.
    if (timer.it_value.tv_usec >= 1000000) {
        ++timer.it_value.tv_sec;
        timer.it_value.tv_usec = 0;
    }
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

extern "C" void onInputDeadline(int) {
    const char* text = input_report.data();
    size_t left = input_report.size();
    while (left > 0) {
        const ssize_t n = write(report_fd, text, left);
        if (n <= 0)
            break;
        text += n;
        left -= static_cast<size_t>(n);
    }
    _exit(kExitTimeout);
}

// The library goes on waiting for its answer through signals, for up to its own budget; a
// connection shut down ends the wait at once.
void shutGuarded() {
    const int fd = guarded_fd;
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

extern "C" void onCallDeadline(int) {
    timed_out = 1;
    shutGuarded();
}

extern "C" void onInterrupt(int) {
    if (interrupts++ > 0) {
        if (remove_file)
            unlink(file_to_remove);
        _exit(kExitInterrupted);
    }
    shutGuarded();
}

}  // namespace

void armInputDeadline(double seconds, const std::string& report, int fd) {
    input_report = report;
    report_fd = fd;
    handle(SIGALRM, onInputDeadline);
    setTimer(seconds);
}

void disarmInputDeadline() {
    // The timer stops first: an expiry after the default action is back would kill the process.
    setTimer(0);
    handle(SIGALRM, SIG_DFL);
}

void watchInterrupt(const std::string& path) {
    // Cleared before the copy, so that a handler already set never unlinks a half-written path.
    remove_file = 0;
    if (!path.empty() && path.size() < sizeof file_to_remove) {
        std::memcpy(file_to_remove, path.c_str(), path.size() + 1);
        remove_file = 1;
    }
    interrupts = 0;
    handle(SIGINT, onInterrupt);
}

void unwatchInterrupt() {
    handle(SIGINT, SIG_DFL);
}

bool interrupted() {
    return interrupts > 0;
}

void guardCall(int fd, double seconds) {
    timed_out = 0;
    guarded_fd = fd;
    if (seconds > 0) {
        handle(SIGALRM, onCallDeadline);
        setTimer(seconds);
    }
    // SIGINT that came before the connection was known.
    if (interrupted())
        shutGuarded();
}

bool endGuard() {
    // Timer first, then the descriptor: afterwards no signal can shut down a later connection that
    // reuses the number. So call this before closing the descriptor.
    setTimer(0);
    guarded_fd = -1;
    return timed_out != 0;
}

void pause(double seconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::max(seconds, 0.0)));
    // SIGINT stays blocked but for the wait itself, so that none comes between the look at
    // the flag and the wait.
    sigset_t interrupt, before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &before);
    sigset_t during = before;
    sigdelset(&during, SIGINT);
    // A SIGINT held back by the block is delivered inside ppoll(), which then returns early, and
    // the condition sees the count. With 1.5 s left the wait is 1 s and 500000000 ns.
    for (Clock::time_point now = Clock::now(); !interrupted() && now < end; now = Clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - now).count();
        const timespec wait{static_cast<time_t>(left / 1000000000),
                            static_cast<long>(left % 1000000000)};
        ppoll(nullptr, 0, &wait, &during);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace hwsq
