// hwsq: every query of the hardware server client library, from a shell.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "call.h"
#include "deadline.h"
#include "exit_status.h"
#include "input.h"
#include "queries.h"
#include "report.h"
#include "result_names.h"

namespace hwsq {
namespace {

const char* const kExitStatuses =
    "Exit status:\n"
    "  0  success (a pass-through that completes, whatever its status)\n"
    "  2  usage error; nothing was sent\n"
    "  3  no connection to the hardware server\n"
    "  4  failure answer of the hardware server\n"
    "  5  protocol or I/O failure\n"
    "  6  --timeout expired";

struct Options {
    bool json = false;
    bool raw = false;
    bool trace = false;
    double timeout = 0;
    std::string connection_manager;
    std::vector<std::string> query_codes;
    bool list = false;
    std::string query_data;
    std::string port;
    std::string cage;
    bool no_data = false;
    bool newer = false;
    bool dca = false;
    std::vector<std::string> command;
    std::string code;
};

struct Cli {
    CLI::App app{"Queries the hardware server on localhost:8877 through the client library.",
                 "hwsq"};
    CLI::App* bpas;
    CLI::App* vk_bpas;
    CLI::App* fsps;
    CLI::App* query;
    CLI::App* pass_thru;
    CLI::App* explain;
    CLI::Option* data_option;
};

void buildCli(Cli& cli, Options& o) {
    CLI::App& app = cli.app;
    app.set_version_flag("--version", HWSQ_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(kExitStatuses);
    CLI::Option* json = app.add_flag("--json", o.json, "Print one JSON object, errors included");
    app.add_flag("--raw", o.raw, "Write the answer's bytes alone to standard output")
        ->excludes(json);
    app.add_flag("--trace", o.trace, "Show the library's trace records on standard error");
    app.add_option("--timeout", o.timeout, "Give up after SECONDS, whatever the library waits")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.001, 31536000.0));

    cli.bpas = app.add_subcommand("bpas", "List the power assemblies (retriveBpaList)");
    cli.vk_bpas = app.add_subcommand(
        "vk-bpas", "List the newer generation's power assemblies (retriveBpaList_VK)");
    cli.fsps = app.add_subcommand("fsps", "List the service processors (retriveFspList)");
    for (CLI::App* sub : {cli.vk_bpas, cli.fsps})
        sub->add_option("--cm", o.connection_manager, "Connection manager, 32 bits")
            ->type_name("N")
            ->required();

    cli.query = app.add_subcommand(
        "query", "Send a query by name or by its three minor codes (retriveHSQuery)");
    CLI::Option* codes =
        cli.query->add_option("CODES", o.query_codes, "A query NAME, or the codes REQ RESP FAIL");
    cli.query->add_flag("--list", o.list, "List the query names and their codes")->excludes(codes);
    cli.data_option =
        cli.query->add_option("--data", o.query_data, "Request payload: hex, @FILE or -")
            ->type_name("DATA");

    cli.pass_thru = app.add_subcommand(
        "passthru", "Pass a command to a power assembly (retriveBpaPassThruCmd)");
    cli.pass_thru->add_option("--port", o.port, "Virtual port of the power assembly, 32 bits")
        ->type_name("P")
        ->required();
    CLI::Option* newer =
        cli.pass_thru->add_flag("--newer", o.newer, "Use the newer generation's packet form");
    cli.pass_thru->add_option("--cage", o.cage, "Cage, 0 to 255 (older form; default 0)")
        ->type_name("C")
        ->excludes(newer);
    cli.pass_thru->add_flag("--no-data", o.no_data, "The command asks for no data (older form)")
        ->excludes(newer);
    cli.pass_thru
        ->add_flag("--dca", o.dca, "Expect the answer codes VK_BPA_PASSTHROUGH_* (newer form)")
        ->needs(newer);
    cli.pass_thru->add_option("DATA", o.command, "Command bytes: hex, @FILE or -")->required();

    cli.explain = app.add_subcommand("explain", "Explain a result code");
    cli.explain->add_option("CODE", o.code, "A code in decimal or 0x-hex, or its name")->required();
}

const char* commandName(const Cli& cli) {
    for (CLI::App* sub : cli.app.get_subcommands()) return sub->get_name().c_str();
    return "";
}

Format formatOf(const Options& o) {
    return o.json ? Format::json : o.raw ? Format::raw : Format::dump;
}

// A request with every argument checked; the byte data is read later, under the deadline.
Request checkedRequest(const Cli& cli, const Options& o) {
    Request r;
    if (cli.vk_bpas->parsed() || cli.fsps->parsed()) {
        r.method = cli.vk_bpas->parsed() ? Method::vkBpas : Method::fsps;
        r.connection_manager = parseNumber(o.connection_manager, 0xFFFFFFFFu, "--cm");
    } else if (cli.query->parsed()) {
        r.method = Method::query;
        if (o.query_codes.size() == 1) {
            const auto named = queryNamed(o.query_codes[0]);
            if (!named)
                throw UsageError("query: unknown query name '" + o.query_codes[0] +
                                 "'; hwsq query --list shows the names");
            r.request = named->request;
            r.response = named->response;
            r.failure = named->failure;
        } else if (o.query_codes.size() == 3) {
            r.request = static_cast<unsigned char>(parseNumber(o.query_codes[0], 255, "REQ"));
            r.response = static_cast<unsigned char>(parseNumber(o.query_codes[1], 255, "RESP"));
            r.failure = static_cast<unsigned char>(parseNumber(o.query_codes[2], 255, "FAIL"));
        } else {
            throw UsageError("query: give a query NAME or the three codes REQ RESP FAIL, not " +
                             std::to_string(o.query_codes.size()) + " arguments");
        }
    } else if (cli.pass_thru->parsed()) {
        r.method = Method::passThru;
        r.port = parseNumber(o.port, 0xFFFFFFFFu, "--port");
        if (!o.cage.empty())
            r.cage = static_cast<unsigned char>(parseNumber(o.cage, 255, "--cage"));
        r.data_expected = !o.no_data;
        r.newer = o.newer;
        r.dca = o.dca;
    }
    return r;
}

// Reads the request's byte data and checks that its form can carry it.
void readRequestData(const Cli& cli, const Options& o, Request& r) {
    if (r.method == Method::query && cli.data_option->count() > 0) {
        r.data = readByteData({o.query_data}, "--data");
        if (r.data.size() > kMaxPayload)
            throw UsageError("--data: " + std::to_string(r.data.size()) +
                             " bytes are more than a query can carry (" +
                             std::to_string(kMaxPayload) + ")");
    } else if (r.method == Method::passThru) {
        r.data = readByteData(o.command, "DATA");
        const size_t limit = r.newer ? kMaxNewerCommand : kMaxPayload;
        if (r.data.size() > limit)
            throw UsageError("DATA: " + std::to_string(r.data.size()) +
                             " bytes are more than the " + (r.newer ? "newer" : "older") +
                             " form can carry (" + std::to_string(limit) + ")");
    }
}

int usageError(Format format, const std::string& command, const std::string& message) {
    const std::string help = command.empty() ? "hwsq --help" : "hwsq " + command + " --help";
    printError(format, {command, std::nullopt, "USAGE", message + "; see " + help, kExitUsage});
    return kExitUsage;
}

int listQueries(Format format) {
    if (format == Format::json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const QueryCodes& q : namedQueries())
            list.push_back({{"name", q.name},
                            {"request", q.request},
                            {"response", q.response},
                            {"failure", q.failure}});
        std::cout << nlohmann::ordered_json{{"queries", list}}.dump() << "\n";
    } else {
        std::printf("%-12s %7s %8s %7s\n", "NAME", "REQUEST", "RESPONSE", "FAILURE");
        for (const QueryCodes& q : namedQueries())
            std::printf("%-12s %7d %8d %7d\n", q.name.c_str(), q.request, q.response, q.failure);
    }
    return kExitOk;
}

int explain(Format format, const std::string& text) {
    const auto named = codeNamed(text);
    const int code = named ? *named : parseCode(text, "CODE");
    const ErrorReport report = reportForCode("explain", code);
    if (format == Format::json)
        printError(format, report);
    else
        std::printf("%s\n", explainLine(code).c_str());
    return kExitOk;
}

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

int runQuery(const Cli& cli, const Options& o, Request request) {
    const Format format = formatOf(o);
    const std::string command = commandName(cli);
    routeTraces(o.trace);
    if (o.timeout > 0) {
        const std::string limit = secondsText(o.timeout) + " s";
        const auto timeoutText = [&](const std::string& message) {
            return errorText(format, {command, std::nullopt, "TIMEOUT", message, kExitTimeout});
        };
        armDeadline(o.timeout, timeoutText("the byte data was not read within " + limit),
                    timeoutText("the hardware server did not answer in time (" + limit + ")"),
                    format == Format::json ? STDOUT_FILENO : STDERR_FILENO);
    }
    try {
        readRequestData(cli, o, request);
    } catch (const UsageError& e) {
        disarmDeadline();
        return usageError(format, command, e.what());
    }
    deadlineServerPhase();
    const Answer answer = perform(request);
    disarmDeadline();
    if (!answer.completed) {
        const ErrorReport report = reportForCode(command, answer.rc);
        printError(format, report);
        return report.exit;
    }
    const bool pass_thru = request.method == Method::passThru;
    if (!printAnswer(format, command, answer,
                     pass_thru ? std::optional<int>(answer.rc) : std::nullopt)) {
        std::fprintf(stderr, "hwsq: cannot write the answer: %s\n", std::strerror(errno));
        return kExitProtocol;
    }
    return kExitOk;
}

// CLI11 says only that a subcommand is required; name the word that was taken for one.
std::string subcommandProblem(const Cli& cli, int argc, char** argv) {
    std::string names;
    for (const CLI::App* sub :
         {cli.bpas, cli.vk_bpas, cli.fsps, cli.query, cli.pass_thru, cli.explain})
        names += (names.empty() ? "" : ", ") + sub->get_name();
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--timeout") {
            ++i;
        } else if (word[0] == '-') {
            if (cli.app.get_option_no_throw(word.substr(0, word.find('='))) == nullptr)
                return "'" + word + "' is not an option of hwsq";
        } else {
            return std::string("'") + argv[i] + "' is not a subcommand; the subcommands are " +
                   names;
        }
    }
    return "a subcommand is required: " + names;
}

bool jsonAsked(int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--json") == 0)
            return true;
    return false;
}

int run(int argc, char** argv) {
    Options o;
    Cli cli;
    buildCli(cli, o);
    try {
        cli.app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return cli.app.exit(e);
        const bool no_subcommand = cli.app.get_subcommands().empty() &&
                                   std::string(e.what()).find("subcommand") != std::string::npos;
        return usageError(jsonAsked(argc, argv) ? Format::json : Format::dump, commandName(cli),
                          no_subcommand ? subcommandProblem(cli, argc, argv) : e.what());
    }
    const Format format = formatOf(o);
    try {
        if (cli.explain->parsed())
            return explain(format, o.code);
        if (cli.query->parsed() && o.list)
            return listQueries(format);
        return runQuery(cli, o, checkedRequest(cli, o));
    } catch (const UsageError& e) {
        return usageError(format, commandName(cli), e.what());
    }
}

}  // namespace
}  // namespace hwsq

int main(int argc, char** argv) {
    return hwsq::run(argc, argv);
}
