/*
 * Runs one command from its input to its exit status. exchange() prepares the request under the
 * deadline, routes the traces and then uses a single Link, either for one call after another or,
 * with a depth above 1, for a batch. Both ways hand each Answer to the same Series, which prints
 * it and gathers the counts and round trips that the closing summary needs, so the summary has to
 * come after the last report. A failure does not by itself end the series; its exit status is kept
 * until a later failure replaces it.
 */
#include "exchange.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "deadline.h"
#include "exit_status.h"
#include "traces.h"

namespace hwsq {

namespace {

// Drops trailing zeros, so that a limit of 30.0 reads "30" and one of 0.5 reads "0.5".
std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

std::string msText(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ms);
    return text;
}

// The exchanges of one command: their output, their round trips and the figures at the end.
class Series {
  public:
    // The context is kept by reference, so it must outlive the series.
    explicit Series(const Context& context) : context_(context) {}

    // Sleeps until the next exchange is due, --interval after the start of the last one.
    void waitForNext() {
        // The due time moves on from the previous due time, not from now, so delays do not add up.
        // With an interval of 1 s, an exchange that ends 0.3 s after its due time is followed by a
        // sleep of 0.7 s; when the next due time has already passed, sleep_until() returns at
        // once.
        next_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(context_.interval));
        std::this_thread::sleep_until(next_);
    }

    // Prints exchange `n`: its headers with --verbose, its answer or error and, with
    // --latency, its round trip. `renew` says that the connection was lost and the next
    // exchange makes a new one. Returns the exchange's exit status.
    int report(unsigned n, const Answer& answer, std::optional<double> ms, bool renew,
               const std::optional<std::pair<HeaderView, HeaderView>>& headers) {
        if (n == 1)
            next_ = std::chrono::steady_clock::now();
        count_ = n;
        const Format format = context_.format;
        Place place;
        // A single exchange without --latency keeps an empty place, so its output carries no
        // number.
        if (context_.repeat > 1 || context_.latency)
            place = {n, context_.latency ? ms : std::nullopt};
        if (headers && format == Format::json) {
            place.headers = headersJson(headers->first, headers->second);
        } else if (headers) {
            // In the text formats the headers go to standard error, which leaves standard output
            // to the answer; in JSON they travel inside the answer's or the error's own place.
            std::fputs(headersText(headers->first, headers->second).c_str(), stderr);
            std::fflush(stderr);
        }
        int exit = kExitOk;
        if (!answer.completed) {
            ErrorReport report = reportForCode(context_.command, answer.rc);
            report.place = place;
            report.note = answer.note;
            // A detail that came with the answer takes the place of the general message for its
            // code.
            if (!answer.detail.empty()) {
                report.message = answer.detail;
                report.detailed = true;
            }
            printError(format, report);
            ++failures_;
            renewals_ += renew;
            exit = report.exit;
        } else {
            if (!printAnswer(format, context_.command, answer,
                             answer.status ? std::optional<int>(answer.rc) : std::nullopt, place)) {
                // A failed write changes the exit status but not the count of failures: the
                // exchange itself completed, and its round trip still enters the figures.
                std::fprintf(stderr, "hwsq: cannot write the answer: %s\n", std::strerror(errno));
                exit = kExitProtocol;
            }
            if (ms)
                round_trips_.push_back(*ms);
        }
        // A batch gets no such lines, as its exchanges have no round trip of their own and batch()
        // passes no renewal. At depth 1 a renewal is told even without --latency.
        if (format != Format::json && ((context_.latency && context_.depth == 1) || renew)) {
            std::string line = "exchange " + std::to_string(n) + ": ";
            line += answer.completed ? msText(ms.value_or(0)) + " ms" : "failed";
            if (renew)
                line += "; the next exchange makes a new connection";
            textLine(line);
        }
        return exit;
    }

    // The figures of the series: count, failures, new connections, min, median, p99 and max
    // of the round trips of the completed exchanges. False when they could not be written.
    bool summarise() {
        std::vector<double> sorted = round_trips_;
        std::sort(sorted.begin(), sorted.end());
        const size_t count = count_;
        // The nearest rank: the smallest round trip that `share` of them do not exceed.
        const auto rank = [&](double share) -> std::optional<double> {
            if (sorted.empty())
                return std::nullopt;
            // With five round trips the median has ceil(2.5) = 3, the third smallest, and p99 has
            // ceil(4.95) = 5, the largest. A share of 0 gives index 0, which is kept at 0 rather
            // than wrapping around. With an even count the lower of the two middle values is
            // taken, not their mean.
            const auto index = static_cast<size_t>(std::ceil(share * sorted.size()));
            return sorted[index == 0 ? 0 : index - 1];
        };
        const std::optional<double> figures[] = {rank(0), rank(0.5), rank(0.99), rank(1)};
        if (context_.format == Format::json) {
            nlohmann::ordered_json summary = {
                {"count", count}, {"failures", failures_}, {"new_connections", renewals_}};
            const char* const names[] = {"min_ms", "median_ms", "p99_ms", "max_ms"};
            // When no exchange completed, the four figures are null in JSON, so the keys are
            // present either way; the text line leaves them out.
            for (size_t i = 0; i < 4; ++i)
                summary[names[i]] =
                    figures[i] ? nlohmann::ordered_json(*figures[i]) : nlohmann::ordered_json();
            std::printf("%s\n", nlohmann::ordered_json{{"summary", summary}}.dump().c_str());
            // ferror() also catches an earlier failed write, which a flush that now succeeds would
            // hide.
            return std::fflush(stdout) == 0 && !std::ferror(stdout);
        }
        std::string line = std::to_string(count) + " exchanges, " + std::to_string(failures_) +
                           " failed, " + std::to_string(renewals_) + " new connections";
        if (figures[0])
            line += "; round trip min/median/p99/max " + msText(*figures[0]) + "/" +
                    msText(*figures[1]) + "/" + msText(*figures[2]) + "/" + msText(*figures[3]) +
                    " ms";
        return textLine(line);
    }

    // The figures of a batch made in `ms`: count, failures, its time and rate, at its depth.
    bool summariseBatch(double ms) {
        // 100 exchanges in 50 ms make 100 * 1000 / 50 = 2000 per second, failed ones included.
        // count_ comes from the last report, so every answer has to be reported first. A time of 0
        // gives a rate of 0 instead of a division by zero.
        const double rate = ms > 0 ? count_ * 1000.0 / ms : 0;
        if (context_.format == Format::json) {
            const nlohmann::ordered_json summary = {{"count", count_},
                                                    {"failures", failures_},
                                                    {"depth", context_.depth},
                                                    {"batch_ms", ms},
                                                    {"exchanges_per_s", rate}};
            std::printf("%s\n", nlohmann::ordered_json{{"summary", summary}}.dump().c_str());
            return std::fflush(stdout) == 0 && !std::ferror(stdout);
        }
        return textLine(std::to_string(count_) + " exchanges, " + std::to_string(failures_) +
                        " failed, " + std::to_string(context_.depth) + " in flight at most; " +
                        msText(ms) + " ms in all, " + std::to_string(std::lround(rate)) +
                        " exchanges/s");
    }

  private:
    // A line of the series in a text format: on standard output, or on standard error with
    // --raw, whose standard output holds the answers' bytes alone.
    bool textLine(const std::string& line) {
        FILE* const out = context_.format == Format::raw ? stderr : stdout;
        std::fprintf(out, "%s\n", line.c_str());
        return std::fflush(out) == 0 && !std::ferror(out);
    }

    const Context& context_;
    std::chrono::steady_clock::time_point next_;
    std::vector<double> round_trips_;
    unsigned count_ = 0;
    unsigned failures_ = 0;
    unsigned renewals_ = 0;
};

// --depth: the exchanges as one batch through the Client, each answer printed in its turn, and
// with --latency the batch's time and rate.
int batch(const Context& context, const Request& request, Link& link, Series& series) {
    int status = kExitOk;
    Answer failure;
    std::vector<Answer> answers;
    // The clock starts before the link is opened, so the batch's time includes making the
    // connection, but not printing the answers.
    const auto start = std::chrono::steady_clock::now();
    if (link.open(failure))
        answers = link.pipeline(request.call, context.repeat, context.depth);
    else
        answers.assign(context.repeat, failure);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (unsigned n = 1; n <= answers.size(); ++n) {
        const int exit = series.report(n, answers[n - 1], std::nullopt, false, std::nullopt);
        if (exit != kExitOk)
            status = exit;
    }
    if (context.latency && !series.summariseBatch(ms))
        status = kExitProtocol;
    return status;
}

}  // namespace

int exchange(const Context& context, const Prepare& prepare) {
    const Format format = context.format;
    const std::string& command = context.command;
    // A dry run returns before the deadline is armed and the traces are routed, so it has nothing
    // to undo. Bad input is still reported as a usage error.
    if (context.dry_run) {
        try {
            prepare();
        } catch (const UsageError& e) {
            return printUsageError(format, command, e.what());
        }
        return kExitOk;
    }
    if (context.timeout > 0) {
        const std::string limit = secondsText(context.timeout) + " s";
        const auto timeoutText = [&](const std::string& message) {
            return errorText(format, {command, std::nullopt, "TIMEOUT", message, kExitTimeout});
        };
        // Both texts are formatted now, because a signal handler may only do simple things such as
        // write(). The report goes where errors of the format belong: standard output for JSON,
        // standard error otherwise.
        armDeadline(context.timeout, timeoutText("the byte data was not read within " + limit),
                    timeoutText("the hardware server did not answer in time (" + limit + ")"),
                    format == Format::json ? STDOUT_FILENO : STDERR_FILENO);
    }
    Request request;
    try {
        request = prepare();
    } catch (const UsageError& e) {
        // Disarmed before printing, so that the deadline cannot cut into the usage error. The
        // traces are not routed yet, so there are none to drop.
        disarmDeadline();
        return printUsageError(format, command, e.what());
    }
    removeAtDeadline(routeTraces(context.trace));
    // Through the Client the timer has done its part once the input is read, and the link gets the
    // timeout itself. Otherwise the timer goes on to cover the exchanges.
    if (context.endpoint)
        disarmDeadline();
    else
        deadlineServerPhase();
    Series series(context);
    Link link(context.endpoint, context.timeout);
    // This path does not disarm the timer: it relies on a depth above 1 coming with an endpoint,
    // for which that was done above.
    if (context.depth > 1) {
        const int status = batch(context, request, link, series);
        dropTraces();
        return status;
    }
    int status = kExitOk;
    for (unsigned n = 1; n <= context.repeat; ++n) {
        if (n > 1)
            series.waitForNext();
        Answer answer;
        std::optional<double> ms;
        std::optional<std::pair<HeaderView, HeaderView>> headers;
        // When opening fails, it fills in the answer, and the exchange is reported as failed
        // without a round trip or headers.
        if (link.open(answer)) {
            // Taken before the call, so that tracesSince() yields the records of this exchange
            // alone. The request's view is also built before the clock starts, which keeps it out
            // of the round trip.
            const size_t mark = traceMark();
            const HeaderView sent = requestView(request.shape, link.made());
            const auto start = std::chrono::steady_clock::now();
            answer = link.call(request.call);
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count();
            if (context.verbose) {
                const auto records =
                    answer.completed ? std::vector<std::string>() : tracesSince(mark);
                headers.emplace(sent, answerView(request.shape, sent, answer, records,
                                                 context.endpoint.has_value()));
            }
        }
        // A failure after the link's time has run out ends the series early. The last exchange
        // never announces a new connection, even when it lost its own, since no exchange follows
        // to make one.
        const bool last = n == context.repeat || (!answer.completed && link.expired());
        const int exit = series.report(n, answer, ms, link.lost() && !last, headers);
        // A later success does not clear the status: exits of 0, 4 and 0 return 4, while 5
        // followed by 4 returns 4.
        if (exit != kExitOk)
            status = exit;
        if (last)
            break;
    }
    // The timer must be off before the figures are printed, or it could end the process in the
    // middle of them.
    disarmDeadline();
    dropTraces();
    if (context.latency && !series.summarise())
        status = kExitProtocol;
    return status;
}

}  // namespace hwsq
