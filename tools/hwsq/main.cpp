// hwsq: every query of the hardware server client library, from a shell.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "cli.h"
#include "exit_status.h"

// The last line of defence: whatever escapes is one line and its own status, and output that
// could not be written is an I/O failure, whatever the command's own status was.
int main(int argc, char** argv) {
    int status = hwsq::kExitInternal;
    try {
        status = hwsq::runCommandLine(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hwsq: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "hwsq: internal error\n");
    }
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "hwsq: cannot write standard output: %s\n", std::strerror(errno));
        return status == hwsq::kExitOk ? hwsq::kExitProtocol : status;
    }
    return status;
}
