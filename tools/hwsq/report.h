// What hwsq writes: answers as a hex dump, raw bytes or JSON, and errors as text on standard
// error or, with --json, as a JSON object on standard output.
#ifndef HWSQ_REPORT_H
#define HWSQ_REPORT_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "connection.h"

namespace hwsq {

enum class Format { dump, raw, json, text };

// Offset, 16 bytes and their ASCII, one line each, then the length: the layout of hexdump -C.
std::string hexDump(const Bytes& bytes);

// The bytes as text where they are printable (newlines and tabs too), backslash escapes for
// the rest ("\\", "\x07"), ending with a newline.
std::string escapedText(const Bytes& bytes);

// Where an exchange stands in a --repeat series: its number from 1 and its round trip, and
// its headers. The JSON objects carry them when they are set.
struct ExchangeExtras {
    std::optional<unsigned> exchange;
    std::optional<double> ms;
    nlohmann::ordered_json headers = {};  // with --verbose, the members that headersJson makes
};

// A completed answer. `status` is the pass-through's status value. False when standard
// output could not be written.
bool printAnswer(Format format, const std::string& command, const Answer& answer,
                 std::optional<int> status, const ExchangeExtras& extras = {});

struct ErrorReport {
    std::string command;    // the subcommand, empty before one is known
    std::optional<int> rc;  // the result code; none for usage errors
    std::string name;       // the code's name, or USAGE
    std::string message;
    int exit;
    bool detailed = false;  // `message` says what happened (the Client's), not what the code means
    ExchangeExtras extras = {};
    std::string note = {};  // added to the message: what else is known of the failure
};

ErrorReport reportForCode(const std::string& command, int rc);
// The full text that printError writes for `report`, so that it can be prepared in advance.
std::string errorText(Format format, const ErrorReport& report);
void printError(Format format, const ErrorReport& report);
// Prints the usage error `message` of `command` (empty before one is known), pointing to its
// help, or to hwsq's own for an option of hwsq's (`global`), and returns the exit status of
// usage errors.
int printUsageError(Format format, const std::string& command, const std::string& message,
                    bool global = false);

}  // namespace hwsq

#endif  // HWSQ_REPORT_H
