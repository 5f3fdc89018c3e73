#include "exchange.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deadline.h"
#include "exit_status.h"

namespace hwsq {

namespace {

// Trace records go to the user's QUILLET_TRACE_FILE if set; otherwise nowhere, or to
// standard error with --trace (the trace facility writes there when the variable is unset,
// and also when it cannot open the file: such a file is replaced by nowhere).
void routeTraces(bool trace) {
    const char* file = std::getenv("QUILLET_TRACE_FILE");
    if (trace) {
        unsetenv("QUILLET_TRACE_FILE");
        return;
    }
    const int fd = file ? open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (fd >= 0)
        close(fd);
    else
        setenv("QUILLET_TRACE_FILE", "/dev/null", 1);
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

int exchange(const Context& context, const Prepare& prepare) {
    const Format format = context.format;
    const std::string& command = context.command;
    routeTraces(context.trace);
    if (context.timeout > 0) {
        const std::string limit = secondsText(context.timeout) + " s";
        const auto timeoutText = [&](const std::string& message) {
            return errorText(format, {command, std::nullopt, "TIMEOUT", message, kExitTimeout});
        };
        armDeadline(context.timeout, timeoutText("the byte data was not read within " + limit),
                    timeoutText("the hardware server did not answer in time (" + limit + ")"),
                    format == Format::json ? STDOUT_FILENO : STDERR_FILENO);
    }
    Call call;
    try {
        call = prepare();
    } catch (const UsageError& e) {
        disarmDeadline();
        return printUsageError(format, command, e.what());
    }
    deadlineServerPhase();
    const Answer answer = perform(call);
    disarmDeadline();
    if (!answer.completed) {
        const ErrorReport report = reportForCode(command, answer.rc);
        printError(format, report);
        return report.exit;
    }
    if (!printAnswer(format, command, answer,
                     answer.status ? std::optional<int>(answer.rc) : std::nullopt)) {
        std::fprintf(stderr, "hwsq: cannot write the answer: %s\n", std::strerror(errno));
        return kExitProtocol;
    }
    return kExitOk;
}

}  // namespace hwsq
