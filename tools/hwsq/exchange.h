// A subcommand's exchange with the hardware server, from its input to what hwsq prints: the
// part every query shares, under the global options.
#ifndef HWSQ_EXCHANGE_H
#define HWSQ_EXCHANGE_H

#include <functional>
#include <optional>
#include <string>

#include "call.h"
#include "headers.h"
#include "report.h"

namespace hwsq {

// What a subcommand runs with: the global options and its own name, for the reports.
struct Context {
    Format format = Format::dump;
    bool trace = false;
    double timeout = 0;  // seconds; 0 for none
    std::string command;
    bool dry_run = false;  // prepare the call and stop before it: nothing is sent
    unsigned repeat = 1;   // exchanges on one connection
    unsigned depth = 1;    // of them in flight at once: above 1, one batch through the Client
    double interval = 0;   // seconds between the starts of two exchanges
    bool latency = false;  // each exchange's round trip, and the figures of all at the end
    bool verbose = false;  // the request's and the answer's headers, field by field
    std::optional<Endpoint> endpoint = std::nullopt;  // --connect: through the Client, to there
};

// The call that sends a request, and what the request puts into the header.
struct Request {
    Call call;
    RequestShape shape;
};

// Reads the byte data a request carries and returns the request. A UsageError it throws is
// reported as one, before anything is sent.
using Prepare = std::function<Request()>;

// Routes the trace records, prepares the call and makes it under --timeout, `repeat` times on
// one connection, and prints each answer or error. A connection lost on the way (1202 to
// 1205) is replaced by a new one for the next exchange. Returns hwsq's exit status: that of
// the last failed exchange, or success. Through the legacy face --timeout bounds the whole
// command with a timer; through the Client the timer bounds reading the input, and the
// Client's deadline the connections and the calls, after which no exchange is started.
int exchange(const Context& context, const Prepare& prepare);

}  // namespace hwsq

#endif  // HWSQ_EXCHANGE_H
