// A subcommand's exchanges with the hardware server, from its input to what hwsq prints: the
// part every query shares, under the global options.
#ifndef HWSQ_SERIES_H
#define HWSQ_SERIES_H

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "connection.h"
#include "headers.h"
#include "report.h"

namespace hwsq {

// What a subcommand runs with: the global options and its own name, for the reports.
struct Context {
    Format format = Format::dump;
    bool trace = false;
    double timeout = 0;  // seconds; 0 for none
    std::string command;
    bool dry_run = false;      // prepare the call and stop before it: nothing is sent
    unsigned long repeat = 1;  // exchanges on one connection; 0 until interrupted
    unsigned depth = 1;        // of them in flight at once: above 1, one batch (--connect)
    double interval = 0;       // seconds between the starts of two exchanges
    double wait = 0;           // seconds that each exchange may take; 0 for no bound
    bool latency = false;      // each exchange's round trip instead of its answer's dump
    bool quiet = false;        // the figures of the series alone
    bool verbose = false;      // the request's and the answer's headers, field by field
    std::optional<Endpoint> endpoint = std::nullopt;  // --connect: through the Client, to there
};

// The call that sends a request, and the request as the protocol core builds it.
struct Request {
    Call call;
    hws::Request sent;
    std::shared_ptr<const Bytes> payload;  // the caller's bytes that `sent` points to
    // Of a failed answer, what its header tells beyond its code; none: nothing.
    std::function<std::string(const HeaderView&)> note;
};

// Reads the byte data a request carries and returns the request. A UsageError it throws is
// reported as one, before anything is sent.
using Prepare = std::function<Request()>;

// Prepares the call and makes it `repeat` times on one connection, printing each answer or
// error and, for a series, its figures at the end. A connection lost on the way (1202 to
// 1206) is replaced by a new one for the next exchange. --wait bounds each exchange, which
// fails with HWS_RC_TIMED_OUT and the series goes on; --timeout bounds the whole command,
// the reading of the input included, and ends the series; SIGINT ends it too. Returns hwsq's
// exit status: that of the last failed exchange, or success; kExitTimeout or kExitInterrupted
// when --timeout or SIGINT left exchanges of the count not made.
int runExchanges(const Context& context, const Prepare& prepare);

}  // namespace hwsq

#endif  // HWSQ_SERIES_H
