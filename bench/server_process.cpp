/*
 * Runs a server program as a child process for as long as the object lives. The constructor forks,
 * reads the port from the first line the child prints, and ends the whole benchmark program with
 * status 2 if that line is not as expected. The destructor stops the child and waits for it; in
 * between, cpuMicros() adds up its threads' CPU time from /proc.
 */
#include "server_process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace hwsbench {

namespace {

#ifdef HWS_SIM_BINARY
const char* const kSim = HWS_SIM_BINARY;
const char* const kFloor = HWS_FLOOR_SERVER_BINARY;
#else
const char* const kSim = nullptr;
const char* const kFloor = nullptr;
#endif

[[noreturn]] void giveUp(const char* binary, const std::string& why) {
    fprintf(stderr, "hws bench: %s: %s\n", binary ? binary : "server", why.c_str());
    exit(2);
}

}  // namespace

bool ServerProcess::available() {
    return kSim != nullptr;
}

ServerProcess ServerProcess::sim(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--listen", "127.0.0.1:0", "--quiet"};
    all.insert(all.end(), args.begin(), args.end());
    return ServerProcess(kSim, all);
}

ServerProcess ServerProcess::floor(size_t answer) {
    return ServerProcess(kFloor, {std::to_string(answer)});
}

ServerProcess::ServerProcess(const char* binary, std::vector<std::string> args) {
    if (!binary)
        giveUp(binary, "not built with the benchmarks");
    int out[2];
    if (pipe(out) != 0)
        giveUp(binary, "no pipe");
    std::vector<std::string> all{binary};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(binary, argv.data());
        _exit(127);
    }
    // With the parent's copy of the write end closed, a child that dies or fails to exec brings
    // end of file here, instead of a read that waits forever.
    close(out[1]);
    // "hws-sim: listening on 127.0.0.1:PORT"
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    // The port follows the last colon; an earlier one may belong to the program's name.
    const size_t colon = line.rfind(':');
    if (pid_ < 0 || line.find("listening on") == std::string::npos || colon == std::string::npos)
        giveUp(binary, "did not start: " + line);
    port_ = static_cast<unsigned short>(std::atoi(line.c_str() + colon + 1));
}

ServerProcess::~ServerProcess() {
    // A moved-from object holds -1, and kill with -1 would signal every process the user may
    // signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

double ServerProcess::cpuMicros() const {
    // Each thread's time on a CPU, in nanoseconds: the first field of its schedstat.
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    double ns = 0;
    if (DIR* dir = opendir(tasks.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            // A thread that ended since the listing has no file to read and adds nothing.
            std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
            double on_cpu = 0;
            if (stat >> on_cpu)
                ns += on_cpu;
        }
        closedir(dir);
    }
    return ns / 1e3;
}

}  // namespace hwsbench
