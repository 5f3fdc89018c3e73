// The exit statuses of hwsq, documented in hwsq(1) and the README.
#ifndef HWSQ_EXIT_STATUS_H
#define HWSQ_EXIT_STATUS_H

#include <stdexcept>

namespace hwsq {

enum ExitStatus : int {
    kExitOk = 0,
    kExitUsage = 2,          // bad arguments or input; nothing was sent
    kExitNoConnection = 3,   // 1200, 1201: no hardware server to talk to
    kExitHwsFailure = 4,     // the hardware server sent a failure answer
    kExitProtocol = 5,       // 1202 to 1205, or hwsq could not write its output
    kExitTimeout = 6,        // --timeout expired before the hardware server answered
    kExitInternal = 7,       // an error that hwsq did not foresee
    kExitInterrupted = 130,  // SIGINT left exchanges of the count not made, as a shell says
};

// Bad arguments or input, found before anything is sent. The message names the argument.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace hwsq

#endif  // HWSQ_EXIT_STATUS_H
