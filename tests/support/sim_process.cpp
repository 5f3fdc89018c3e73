/*
 * Starts the simulator with fork and exec and follows it through pipes and polled waits.
 * SimProcess and runSim() share spawn() and waitFor(): the first keeps the child running once its
 * address is read, the second gathers both output streams until they end and then reaps it. The
 * parent closes its write ends after the spawn, because a read reports end of file only when no
 * process holds the write end open. pid_ stays positive until wait() has reaped the child, and
 * stop() and the destructor rely on that.
 */
#include "sim_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef HWS_SIM_BINARY
#define HWS_SIM_BINARY "hws-sim"  // found in PATH
#endif

namespace hwstest {

namespace {

using Clock = std::chrono::steady_clock;

const char READY[] = "hws-sim: listening on ";

// Has no destructor, so each end stays open until code closes it.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        read = fds[0];
        write = fds[1];
    }
};

// Starts the binary with `args`; the child's stdin is /dev/null, its stdout `out`, its
// stderr `err` (or this process's when -1). Every other descriptor is close-on-exec. The
// child is killed when this process dies, so that a crashed or killed test leaves no
// simulator holding its port.
pid_t spawn(const std::vector<std::string>& args, int out, int err) {
    std::vector<std::string> text{SimProcess::binary()};
    text.insert(text.end(), args.begin(), args.end());
    // The pointers refer into `text`, which must stay unchanged until the exec. The array is built
    // before the fork because allocating in the child would not be async-signal-safe.
    std::vector<char*> argv;
    for (std::string& arg : text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before the prctl call would trigger no signal; the changed parent pid
        // reveals that case.
        if (getppid() != parent)
            _exit(127);
        // dup2 leaves close-on-exec off on the copy, so these descriptors survive the exec.
        dup2(null_fd, 0);
        dup2(out, 1);
        if (err >= 0)
            dup2(err, 2);
        execvp(argv[0], argv.data());
        // Reached only when the exec fails: spawn() has still succeeded in the parent, which sees
        // exit status 127 later.
        _exit(127);
    }
    close(null_fd);
    if (pid < 0)
        throw std::runtime_error("cannot start " + text[0]);
    return pid;
}

// An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int exitStatus(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Waits up to `seconds` for `pid`; its status as exitStatus() gives it, or -1.
int waitFor(pid_t pid, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int wait_status = 0;
        const pid_t done = waitpid(pid, &wait_status, WNOHANG);
        if (done == pid)
            return exitStatus(wait_status);
        // Checked after waitpid, so a limit of 0 seconds still polls once. A waitpid error gives
        // the same -1 as a timeout.
        if (done < 0 || Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Clamped at 0 because poll() takes a negative timeout as no limit.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::string SimProcess::binary() {
    const char* chosen = std::getenv("HWS_SIM");
    return chosen && *chosen ? chosen : HWS_SIM_BINARY;
}

SimProcess::SimProcess(const std::vector<std::string>& args, const std::string& log_path) {
    Pipe out;
    int err = -1;
    if (!log_path.empty()) {
        err = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err < 0)
            throw std::runtime_error("cannot create " + log_path);
    }
    pid_ = spawn(args, out.write, err);
    close(out.write);
    if (err >= 0)
        close(err);
    // Kept open while the object lives: without a reader, later writes by the child to its stdout
    // would raise SIGPIPE.
    out_fd_ = out.read;

    // The first line it writes on standard output says where it listens.
    auto abandon = [this](const std::string& why) {
        // The destructor does not run when the constructor throws, so child and descriptor are
        // released here. stop() goes first because it sets the status_ that the message quotes.
        stop(SIGKILL);
        close(out_fd_);
        throw std::runtime_error(why + " (status " + std::to_string(status_) + ")");
    };
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos) {
        pollfd ready{out_fd_, POLLIN, 0};
        char buffer[256];
        const ssize_t got = poll(&ready, 1, millisecondsUntil(deadline)) > 0
                                ? ::read(out_fd_, buffer, sizeof buffer)
                                : -1;
        // Covers a timeout, a failed read and end of file, which comes when the child exits early.
        if (got <= 0)
            abandon("hws-sim did not start listening");
        line.append(buffer, static_cast<size_t>(got));
    }
    line.erase(line.find('\n'));
    if (line.rfind(READY, 0) != 0)
        abandon("unexpected first line from hws-sim: " + line);
    // sizeof counts the terminating null, hence the - 1.
    address_ = line.substr(sizeof READY - 1);
    port_ = static_cast<unsigned short>(std::stoi(address_.substr(address_.rfind(':') + 1)));
}

SimProcess::~SimProcess() {
    if (pid_ > 0)
        stop(SIGKILL);
    if (out_fd_ >= 0)
        close(out_fd_);
}

int SimProcess::stop(int signal) {
    if (pid_ > 0) {
        kill(pid_, signal);
        wait(60);
        // Still positive only if the first wait did not reap the child.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait(60);
        }
    }
    return status_;
}

int SimProcess::wait(int seconds) {
    if (pid_ <= 0)
        return status_;
    const int status = waitFor(pid_, seconds);
    if (status < 0)
        return -1;
    status_ = status;
    // Cleared so that a later stop() cannot signal a process that has been given the same pid.
    pid_ = -1;
    return status_;
}

SimRun runSim(const std::vector<std::string>& args, int seconds) {
    Pipe out;
    Pipe err;
    const pid_t pid = spawn(args, out.write, err.write);
    close(out.write);
    close(err.write);

    SimRun run;
    pollfd streams[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* texts[2] = {&run.out, &run.err};
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    int open_streams = 2;
    // Both streams are polled together: draining one first could leave the child blocked on the
    // other's full pipe.
    while (open_streams > 0 && poll(streams, 2, millisecondsUntil(deadline)) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (!streams[i].revents)
                continue;
            char buffer[4096];
            const ssize_t got = ::read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            } else {
                // poll() skips negative descriptors and zeroes their revents, so the ended stream
                // is not read again.
                streams[i].fd = -1;
                --open_streams;
            }
        }
    }
    close(out.read);
    close(err.read);
    // With a stream still open the loop gave up, so the child gets one immediate check; otherwise
    // it has `seconds` more to exit.
    run.status = waitFor(pid, open_streams > 0 ? 0 : seconds);
    if (run.status < 0) {
        kill(pid, SIGKILL);
        run.status = waitFor(pid, 60);
    }
    return run;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hws-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    // mkdtemp has replaced the X's in place, so `pattern` now holds the real name.
    dir_ = pattern;
}

TempDir::~TempDir() {
    if (DIR* dir = opendir(dir_.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                unlink(path(name).c_str());
        }
        closedir(dir);
    }
    rmdir(dir_.c_str());
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // before the path is returned.
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace hwstest
