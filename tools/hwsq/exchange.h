// A subcommand's exchange with the hardware server, from its input to what hwsq prints: the
// part every query shares, under the global options.
#ifndef HWSQ_EXCHANGE_H
#define HWSQ_EXCHANGE_H

#include <functional>
#include <optional>
#include <string>

#include "call.h"
#include "report.h"

namespace hwsq {

// What a subcommand runs with: the global options and its own name, for the reports.
struct Context {
    Format format = Format::dump;
    bool trace = false;
    double timeout = 0;  // seconds; 0 for none
    std::string command;
    std::optional<Endpoint> endpoint;  // --connect: through the Client, to there
};

// Reads the byte data a request carries and returns the call that sends it. A UsageError it
// throws is reported as one, before anything is sent.
using Prepare = std::function<Call()>;

// Routes the trace records, prepares the call and makes it under --timeout, and prints the
// answer or the error. Returns hwsq's exit status. Through the legacy face --timeout bounds the
// whole command with a timer; through the Client the timer bounds reading the input, and the
// Client's deadline the connection and the call.
int exchange(const Context& context, const Prepare& prepare);

}  // namespace hwsq

#endif  // HWSQ_EXCHANGE_H
