/*
 * Formats answers and errors in the chosen Format and writes them through stdio. Answers go to
 * standard output; errors go to standard error, except in JSON, where they take the place of the
 * answer on standard output. Text is built in full before it is written, so errorText can also be
 * called ahead of time without printing. Both kinds of JSON object get their exchange number, time
 * and headers from addExtras.
 */
#include "report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "hwskit/hex.h"
#include "result_names.h"

namespace hwsq {

namespace {

// The result of fwrite can be ignored because ferror remembers a failure, an earlier one on stdout
// included. The flush makes a full disk or closed pipe show now, while the caller can still act on
// it. The explicit size lets NUL bytes through.
bool writeOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

// For 17 bytes the lines start at 00000000 and 00000010, and the closing line is 00000011, the
// length. Empty input gives just 00000000.
std::string hexDump(const Bytes& bytes) {
    std::string out;
    char cell[32];
    for (size_t line = 0; line < bytes.size(); line += 16) {
        std::snprintf(cell, sizeof cell, "%08zx  ", line);
        out += cell;
        std::string ascii;
        for (size_t i = line; i < line + 16; ++i) {
            if (i < bytes.size()) {
                std::snprintf(cell, sizeof cell, "%02x ", bytes[i]);
                out += cell;
                ascii.push_back(bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i])
                                                                    : '.');
            } else {
                // Blanks as wide as a byte's cell keep the ASCII column of a short last line in
                // place.
                out += "   ";
            }
            // Outside the branch above, so that a line with fewer than eight bytes gets the middle
            // gap too.
            if (i == line + 7)
                out += " ";
        }
        out += " |" + ascii + "|\n";
    }
    std::snprintf(cell, sizeof cell, "%08zx\n", bytes.size());
    return out + cell;
}

std::string escapedText(const Bytes& bytes) {
    std::string out;
    char cell[8];
    for (const unsigned char byte : bytes) {
        // Doubled so that a backslash in the data cannot be mistaken for the start of an escape:
        // the four characters \x07 print as \\x07, the single byte 7 as \x07.
        if (byte == '\\') {
            out += "\\\\";
        } else if ((byte >= 0x20 && byte < 0x7f) || byte == '\n' || byte == '\t') {
            out.push_back(static_cast<char>(byte));
        } else {
            std::snprintf(cell, sizeof cell, "\\x%02x", byte);
            out += cell;
        }
    }
    // Empty input still yields one newline, and text that already ends in one gets no second.
    if (out.empty() || out.back() != '\n')
        out.push_back('\n');
    return out;
}

namespace {

void addExtras(nlohmann::ordered_json& out, const ExchangeExtras& extras) {
    if (extras.exchange)
        out["exchange"] = *extras.exchange;
    if (extras.ms)
        out["ms"] = *extras.ms;
    // Headers that were not set are JSON null, on which update would throw. Set ones are merged as
    // members of `out` itself, not nested under a key.
    if (extras.headers.is_object())
        out.update(extras.headers);
}

}  // namespace

bool printAnswer(Format format, const std::string& command, const Answer& answer,
                 std::optional<int> status, const ExchangeExtras& extras) {
    switch (format) {
        case Format::raw:
            // The status goes to standard error so that standard output holds the answer's bytes
            // and nothing else.
            if (status)
                std::fprintf(stderr, "hwsq: status %d\n", *status);
            return writeOut(std::string(answer.bytes.begin(), answer.bytes.end()));
        case Format::json: {
            // `rc` is a constant 0 because only completed answers come here. `length` counts the
            // bytes in `data`; it is not answer.length, which for a pass-through can include what
            // precedes the data.
            nlohmann::ordered_json out = {{"command", command},
                                          {"rc", 0},
                                          {"name", describeCode(0).name},
                                          {"length", answer.bytes.size()},
                                          {"data", hwskit::toHex(answer.bytes)}};
            if (status)
                out["status"] = *status;
            addExtras(out, extras);
            return writeOut(out.dump() + "\n");
        }
        case Format::dump:
        case Format::text:
            break;
    }
    std::string text;
    if (status) {
        char line[32];
        std::snprintf(line, sizeof line, "status %d (0x%02x)\n", *status, *status);
        text = line;
    }
    return writeOut(text +
                    (format == Format::text ? escapedText(answer.bytes) : hexDump(answer.bytes)));
}

ErrorReport reportForCode(const std::string& command, int rc) {
    const CodeInfo info = describeCode(rc);
    // `detailed` stays false, so the plain-text form is written by explainLine from the code
    // alone.
    return {command, rc, info.name, info.help, info.exit};
}

std::string errorText(Format format, const ErrorReport& report) {
    // Three cases: without a code the message stands alone, a detailed report puts code and name
    // before its own message, and otherwise explainLine gives the code's general help.
    if (format != Format::json) {
        const std::string code = !report.rc        ? report.message
                                 : report.detailed ? std::to_string(*report.rc) + " " +
                                                         report.name + ": " + report.message
                                                   : explainLine(*report.rc);
        return "hwsq: " + code + (report.note.empty() ? "" : "; " + report.note) + "\n";
    }
    nlohmann::ordered_json out;
    if (!report.command.empty())
        out["command"] = report.command;
    // Without a code the member is null, not absent, so a reader finds `rc` in each error object.
    out["rc"] = report.rc ? nlohmann::ordered_json(*report.rc) : nlohmann::ordered_json();
    out["name"] = report.name;
    out["message"] = report.note.empty() ? report.message : report.message + "; " + report.note;
    out["exit"] = report.exit;
    addExtras(out, report.extras);
    // The message may quote what the user typed, which need not be UTF-8.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void printError(Format format, const ErrorReport& report) {
    const std::string text = errorText(format, report);
    std::fputs(text.c_str(), format == Format::json ? stdout : stderr);
    std::fflush(format == Format::json ? stdout : stderr);
}

int printUsageError(Format format, const std::string& command, const std::string& message,
                    bool global) {
    const std::string help =
        command.empty() || global ? "hwsq --help" : "hwsq " + command + " --help";
    // The missing code makes errorText print the message without a number or name; "USAGE" shows
    // only in JSON.
    printError(format, {command, std::nullopt, "USAGE", message + "; see " + help, kExitUsage});
    return kExitUsage;
}

}  // namespace hwsq
