#include "deadline.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "exit_status.h"

namespace hwsq {

namespace {

// Prepared before the timer is armed: the handler only writes and exits.
std::string reports[2];
volatile sig_atomic_t phase = 0;
int report_fd = STDERR_FILENO;
// The path is copied here before `remove_file` is set, so the handler reads a whole one.
char file_to_remove[PATH_MAX];
volatile sig_atomic_t remove_file = 0;

extern "C" void onDeadline(int) {
    const std::string& report = reports[phase];
    const char* text = report.data();
    size_t left = report.size();
    while (left > 0) {
        const ssize_t n = write(report_fd, text, left);
        if (n <= 0)
            break;
        text += n;
        left -= static_cast<size_t>(n);
    }
    if (remove_file)
        unlink(file_to_remove);
    _exit(kExitTimeout);
}

void setTimer(double seconds) {
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(seconds);
    timer.it_value.tv_usec =
        static_cast<suseconds_t>(std::lround((seconds - std::floor(seconds)) * 1e6));
    if (timer.it_value.tv_usec >= 1000000) {
        ++timer.it_value.tv_sec;
        timer.it_value.tv_usec = 0;
    }
    setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

void armDeadline(double seconds, const std::string& input_report, const std::string& server_report,
                 int fd) {
    reports[0] = input_report;
    reports[1] = server_report;
    phase = 0;
    report_fd = fd;
    struct sigaction action {};
    action.sa_handler = onDeadline;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    setTimer(seconds);
}

void deadlineServerPhase() {
    phase = 1;
}

void removeAtDeadline(const std::string& path) {
    remove_file = 0;
    if (path.empty() || path.size() >= sizeof file_to_remove)
        return;
    std::memcpy(file_to_remove, path.c_str(), path.size() + 1);
    remove_file = 1;
}

void disarmDeadline() {
    setTimer(0);
}

}  // namespace hwsq
