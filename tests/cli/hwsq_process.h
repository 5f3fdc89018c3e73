// Runs the hwsq binary as a child process and collects what it wrote and how it ended.
#ifndef HWS_TEST_HWSQ_PROCESS_H
#define HWS_TEST_HWSQ_PROCESS_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hwstest {

struct HwsqRun {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
    double seconds = 0;  // wall time from start to exit
};

struct HwsqInput {
    std::string stdin_bytes;
    // Environment changes: a value sets the variable, none removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool keep_stdin_open = false;  // standard input never ends while hwsq runs
    // Sends SIGINT this many seconds after the start, as Ctrl-C does.
    std::optional<double> interrupt_after = std::nullopt;
};

HwsqRun runHwsq(const std::vector<std::string>& args, const HwsqInput& input = {});

}  // namespace hwstest

#endif  // HWS_TEST_HWSQ_PROCESS_H
