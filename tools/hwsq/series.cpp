#include "series.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "HwServrComm.h"
#include "deadline.h"
#include "exit_status.h"
#include "round_trips.h"
#include "traces.h"

namespace hwsq {

namespace {

using Clock = std::chrono::steady_clock;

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

// "--timeout (2 s)".
std::string timeoutText(const Context& context) {
    return "--timeout (" + secondsText(context.timeout) + " s)";
}

double secondsUntil(Clock::time_point when) {
    return std::chrono::duration<double>(when - Clock::now()).count();
}

// "1 exchange", "2 exchanges".
std::string counted(unsigned long long n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The exchanges of one command: their output, their round trips and the figures at the end.
class SeriesPrinter {
  public:
    explicit SeriesPrinter(const Context& context)
        : context_(context), series_(context.repeat != 1 || context.latency || context.quiet) {}

    // The command's figures are printed at the end.
    bool isSeries() const { return series_; }
    // The exchanges reported so far.
    unsigned long long reported() const { return reported_; }

    // Prints exchange `n`: its headers with --verbose, its answer or error and, with
    // --latency, its round trip. `renew` says that the connection was lost and the next
    // exchange makes a new one. Returns the exchange's exit status.
    int report(unsigned long n, const Answer& answer, std::optional<double> ms, bool renew,
               const std::optional<std::pair<HeaderView, HeaderView>>& headers) {
        reported_ = n;
        const Format format = context_.format;
        const bool shown = !context_.quiet;
        ExchangeExtras extras;
        if (series_)
            extras = {n, context_.latency ? ms : std::nullopt};
        if (headers && format == Format::json) {
            extras.headers = headersJson(headers->first, headers->second);
        } else if (headers && shown) {
            std::fputs(headersText(headers->first, headers->second).c_str(), stderr);
            std::fflush(stderr);
        }
        int exit = kExitOk;
        if (!answer.completed) {
            ErrorReport report = reportForCode(context_.command, answer.rc);
            report.extras = extras;
            report.note = answer.note;
            if (!answer.detail.empty()) {
                report.message = answer.detail;
                report.detailed = true;
            }
            if (shown)
                printError(format, report);
            ++failures_;
            last_failure_ = report;
            exit = report.exit;
        } else {
            // --latency's text is the round trips, not the answers.
            const bool dumped = format == Format::dump || format == Format::text;
            if (shown && !(context_.latency && dumped) &&
                !printAnswer(format, context_.command, answer,
                             answer.status ? std::optional<int>(answer.rc) : std::nullopt,
                             extras)) {
                std::fprintf(stderr, "hwsq: cannot write the answer: %s\n", std::strerror(errno));
                exit = kExitProtocol;
            }
            if (ms)
                round_trips_.add(*ms);
        }
        if (shown && format != Format::json &&
            ((context_.latency && context_.depth == 1) || renew)) {
            std::string line = "exchange " + std::to_string(n) + ": ";
            line += answer.completed ? msText(ms.value_or(0)) + " ms" : "failed";
            if (answer.completed && answer.status)
                line += ", status " + std::to_string(answer.rc);
            if (renew)
                line += "; the next exchange makes a new connection";
            if (!textLine(line))
                exit = kExitProtocol;
        }
        return exit;
    }

    // The figures of the series: exchanges made, failed and not made, connections made, and
    // min, mean, median, p99 and max of the completed exchanges' round trips; of a batch,
    // whose exchanges have no round trips of their own, its time `batch_ms` and rate instead,
    // when measured. False when they could not be written.
    bool summarise(unsigned long connections, std::optional<double> batch_ms = std::nullopt) {
        const unsigned long long not_made =
            context_.repeat > reported_ ? context_.repeat - reported_ : 0;
        const std::optional<double> figures[] = {round_trips_.min(), round_trips_.mean(),
                                                 round_trips_.percentile(50),
                                                 round_trips_.percentile(99), round_trips_.max()};
        if (context_.format == Format::json) {
            nlohmann::ordered_json summary = {{"made", reported_},
                                              {"failed", failures_},
                                              {"not_made", not_made},
                                              {"connections", connections}};
            const char* const names[] = {"min_ms", "mean_ms", "median_ms", "p99_ms", "max_ms"};
            if (context_.depth == 1) {
                for (size_t i = 0; i < std::size(figures); ++i)
                    summary[names[i]] =
                        figures[i] ? nlohmann::ordered_json(*figures[i]) : nlohmann::ordered_json();
            } else if (batch_ms) {
                summary["batch"] = {{"depth", context_.depth},
                                    {"ms", *batch_ms},
                                    {"exchanges_per_s", rate(*batch_ms)}};
            }
            if (last_failure_)
                summary["last_failure"] = {{"rc", last_failure_->rc ? *last_failure_->rc : 0},
                                           {"name", last_failure_->name}};
            std::printf("%s\n", nlohmann::ordered_json{{"summary", summary}}.dump().c_str());
            return std::fflush(stdout) == 0 && !std::ferror(stdout);
        }
        std::string line = counted(reported_, "exchange") + " made, " + std::to_string(failures_) +
                           " failed, " + std::to_string(not_made) + " not made, " +
                           counted(connections, "connection");
        if (figures[0]) {
            line += "; round trip min/mean/median/p99/max ";
            for (size_t i = 0; i < std::size(figures); ++i)
                line += (i ? "/" : "") + msText(*figures[i]);
            line += " ms";
        }
        if (last_failure_)
            line += "; the last failure " + std::to_string(last_failure_->rc.value_or(0)) + " " +
                    last_failure_->name;
        if (!textLine(line))
            return false;
        return !batch_ms || textLine("one batch, " + std::to_string(context_.depth) +
                                     " in flight at most: " + msText(*batch_ms) + " ms, " +
                                     std::to_string(std::lround(rate(*batch_ms))) + " exchanges/s");
    }

  private:
    // The exchanges reported per second over `ms`.
    double rate(double ms) const {
        return ms > 0 ? static_cast<double>(reported_) * 1000.0 / ms : 0;
    }

    // A line of the series in a text format: on standard output, or on standard error with
    // --raw, whose standard output holds the answers' bytes alone.
    bool textLine(const std::string& line) {
        FILE* const out = context_.format == Format::raw ? stderr : stdout;
        std::fprintf(out, "%s\n", line.c_str());
        return std::fflush(out) == 0 && !std::ferror(out);
    }

    const Context& context_;
    const bool series_;
    RoundTrips round_trips_;
    unsigned long long reported_ = 0;
    unsigned long long failures_ = 0;
    std::optional<ErrorReport> last_failure_;
};

// --depth: the exchanges as one batch through the Client, each request within --wait, or what
// is left of --timeout when the batch begins, from when it is written; each answer printed in
// its turn, then the figures, with --latency the batch's time and rate.
int batch(const Context& context, const Request& request, ConnectionKeeper& connection,
          SeriesPrinter& series) {
    const double seconds = context.wait > 0 ? context.wait : context.timeout;
    int status = kExitOk;
    Answer failure;
    std::vector<Answer> answers;
    const auto start = Clock::now();
    if (connection.open(failure, seconds))
        answers = connection.pipeline(request.call, context.repeat, context.depth, seconds);
    else
        answers.assign(context.repeat, failure);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (unsigned long n = 1; n <= answers.size(); ++n) {
        const int exit = series.report(n, answers[n - 1], std::nullopt, false, std::nullopt);
        if (exit != kExitOk)
            status = exit;
    }
    if (series.isSeries() &&
        !series.summarise(connection.connections(),
                          context.latency ? std::optional<double>(ms) : std::nullopt))
        status = kExitProtocol;
    return status;
}

// The request read and checked, under --timeout's bound on the reading of its byte data; a
// usage error is printed, its status in `status`.
std::optional<Request> prepared(const Context& context, const Prepare& prepare, int& status) {
    if (context.timeout > 0) {
        ErrorReport late = reportForCode(context.command, HWS_RC_TIMED_OUT);
        late.message = "the byte data was not read before " + timeoutText(context) + " expired";
        late.detailed = true;
        armInputDeadline(context.timeout, errorText(context.format, late),
                         context.format == Format::json ? STDOUT_FILENO : STDERR_FILENO);
    }
    std::optional<Request> request;
    try {
        request = prepare();
    } catch (const UsageError& e) {
        disarmInputDeadline();
        status = printUsageError(context.format, context.command, e.what());
        return std::nullopt;
    }
    disarmInputDeadline();
    return request;
}

// An exchange's answer, its round trip and, with --verbose, its headers.
struct ExchangeResult {
    Answer answer;
    std::optional<double> ms;
    std::optional<std::pair<HeaderView, HeaderView>> headers;
};

// One exchange within `budget` seconds, `bounded_by_timeout` when that is what is left of
// --timeout; the header of a failed answer gives the request's note.
ExchangeResult makeExchange(const Context& context, const Request& request,
                            ConnectionKeeper& connection, double budget, bool bounded_by_timeout) {
    ExchangeResult result;
    if (!connection.open(result.answer, budget))
        return result;
    const size_t mark = traceMark();
    unsigned char correlator[HS_CORRELATOR_SIZE];
    connection.nextCorrelator(correlator);
    const auto sent_at = Clock::now();
    result.answer = connection.call(request.call, budget);
    result.ms = std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count();
    Answer& answer = result.answer;
    if (answer.cut) {
        answer.rc = HWS_RC_TIMED_OUT;
        answer.detail = bounded_by_timeout
                            ? "no answer before " + timeoutText(context) + " expired"
                            : "no answer within --wait (" + secondsText(context.wait) + " s)";
    }
    if (!context.verbose && (answer.completed || !request.note))
        return result;
    const auto records = answer.completed ? std::vector<std::string>() : tracesSince(mark);
    const HeaderView sent = requestView(request.sent, correlator);
    const HeaderView answered =
        answerView(request.sent, correlator, sent, answer, records, context.endpoint.has_value());
    if (!answer.completed && request.note)
        answer.note = request.note(answered);
    if (context.verbose)
        result.headers.emplace(sent, answered);
    return result;
}

// The exchanges one by one, --interval apart, each within --wait or what is left of
// --timeout (until `deadline`), until the count is made, --timeout expires or SIGINT; the status of
// the last that failed, or of the count not made.
int exchangeInTurn(const Context& context, const Request& request, Clock::time_point deadline,
                   ConnectionKeeper& connection, SeriesPrinter& series) {
    int status = kExitOk;
    bool expired = false;
    Clock::time_point next = Clock::now();
    for (unsigned long n = 1; context.repeat == 0 || n <= context.repeat; ++n) {
        if (n > 1) {
            next += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(context.interval));
            pause(context.timeout > 0 ? std::min(secondsUntil(next), secondsUntil(deadline))
                                      : secondsUntil(next));
        }
        if (interrupted())
            break;
        // The time of this exchange: --wait, or what is left of --timeout when that is less.
        double budget = context.wait;
        bool bounded_by_timeout = false;
        if (context.timeout > 0) {
            const double left = secondsUntil(deadline);
            if (left <= 0) {
                expired = true;
                break;
            }
            bounded_by_timeout = budget <= 0 || left <= budget;
            budget = bounded_by_timeout ? left : budget;
        }
        const ExchangeResult result =
            makeExchange(context, request, connection, budget, bounded_by_timeout);
        // An exchange that SIGINT cut short is not made.
        if (interrupted() && !result.answer.completed)
            break;
        expired = context.timeout > 0 && secondsUntil(deadline) <= 0;
        const bool last = (context.repeat != 0 && n == context.repeat) || expired;
        const int exit =
            series.report(n, result.answer, result.ms, connection.lost() && !last, result.headers);
        if (exit != kExitOk)
            status = exit;
        if (last)
            break;
    }
    // Exchanges of the count left not made: the command did not do what it was asked.
    if (context.repeat != 0 && series.reported() < context.repeat)
        status = interrupted() ? kExitInterrupted : expired ? kExitTimeout : status;
    if (series.isSeries() && !series.summarise(connection.connections()))
        status = kExitProtocol;
    return status;
}

}  // namespace

int runExchanges(const Context& context, const Prepare& prepare) {
    int status = kExitOk;
    if (context.dry_run) {
        try {
            prepare();
        } catch (const UsageError& e) {
            return printUsageError(context.format, context.command, e.what());
        }
        return kExitOk;
    }
    const Clock::time_point deadline =
        Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(context.timeout));
    const std::optional<Request> request = prepared(context, prepare, status);
    if (!request)
        return status;
    watchInterrupt(routeTraces(context.trace));
    SeriesPrinter series(context);
    ConnectionKeeper connection(context.endpoint);
    status = context.depth > 1 ? batch(context, *request, connection, series)
                               : exchangeInTurn(context, *request, deadline, connection, series);
    unwatchInterrupt();
    dropTraces();
    return status;
}

}  // namespace hwsq
