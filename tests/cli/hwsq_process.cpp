/*
 * Starts hwsq with three pipes in place of its standard streams, serves them from one poll loop,
 * then reaps the child and reports its exit. The argument and environment arrays are built first,
 * because they point into strings that must live until the spawn. The loop runs until both outputs
 * reach their end, and only then is the child waited for, so a child with much to write cannot
 * block on a full pipe while its parent waits. A failed pipe or spawn throws, while a failing hwsq
 * is an ordinary result.
 */
#include "hwsq_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace hwstest {

namespace {

// Keeps the inherited entries that no change names, then appends the changes that carry a value. A
// variable to remove is therefore simply never copied.
std::vector<std::string> childEnvironment(const HwsqInput& input) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        bool changed = false;
        // The "=" in the prefix makes the whole name match: a change to TMPDIR leaves TMPDIR2=x
        // alone.
        for (const auto& change : input.env)
            if (text.rfind(change.first + "=", 0) == 0)
                changed = true;
        if (!changed)
            env.push_back(text);
    }
    for (const auto& change : input.env)
        if (change.second)
            env.push_back(change.first + "=" + *change.second);
    return env;
}

// The pointers lead into the strings of texts, so the caller must keep that vector alive and
// unchanged while it uses them. The closing null is how posix_spawn finds the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Close-on-exec keeps the parent's ends out of the child. Otherwise hwsq would hold the write end
// of its own standard input and never see it end. The copies made by dup2 do not carry the flag.
void makePipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
}

}  // namespace

HwsqRun runHwsq(const std::vector<std::string>& args, const HwsqInput& input) {
    signal(SIGPIPE, SIG_IGN);  // hwsq may exit before it has read all of its input
    std::vector<std::string> argv_text{HWSQ_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = childEnvironment(input);
    std::vector<char*> argv = pointers(argv_text);
    std::vector<char*> envp = pointers(env_text);

    int in[2], out[2], err[2];
    makePipe(in);
    makePipe(out);
    makePipe(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held these write ends open, its reads of the outputs would never reach
    // their end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        throw std::runtime_error(std::string("cannot start hwsq: ") + std::strerror(spawned));
    }

    // Feeds standard input and drains both outputs together, so that no pipe fills up.
    HwsqRun run;
    size_t fed = 0;
    int in_fd = in[1];
    if (input.keep_stdin_open) {
        in_fd = -1;  // closed once hwsq has ended
    } else if (input.stdin_bytes.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write of more than the pipe can hold would stop the loop from draining the
        // outputs.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    std::optional<std::chrono::steady_clock::time_point> interrupt_at;
    if (input.interrupt_after)
        interrupt_at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(*input.interrupt_after));
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int wait_ms = -1;
        if (interrupt_at) {
            const auto left = *interrupt_at - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                kill(pid, SIGINT);
                interrupt_at.reset();
            } else {
                // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with 0 over and
                // over.
                wait_ms =
                    static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
        }
        if (poll(fds, 3, wait_ms) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t n =
                write(fds[2].fd, input.stdin_bytes.data() + fed, input.stdin_bytes.size() - fed);
            if (n > 0)
                fed += static_cast<size_t>(n);
            // A full pipe or a signal means trying again later; another error, such as EPIPE once
            // hwsq has closed its input, ends the feeding.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || fed == input.stdin_bytes.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    if (fds[2].fd >= 0)
        close(fds[2].fd);
    if (input.keep_stdin_open)
        close(in[1]);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Death by SIGINT, signal 2, gives 130, as a shell reports it.
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return run;
}

}  // namespace hwstest
