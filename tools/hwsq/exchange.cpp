#include "exchange.h"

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
// standard error with --trace (the trace facility writes there when the variable is unset).
void routeTraces(bool trace) {
    if (trace)
        unsetenv("QUILLET_TRACE_FILE");
    else if (std::getenv("QUILLET_TRACE_FILE") == nullptr)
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
    if (context.endpoint)
        disarmDeadline();
    else
        deadlineServerPhase();
    const Answer answer = perform(call, context.endpoint, context.timeout);
    disarmDeadline();
    if (!answer.completed) {
        ErrorReport report = reportForCode(command, answer.rc);
        if (!answer.detail.empty()) {
            report.message = answer.detail;
            report.detailed = true;
        }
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
