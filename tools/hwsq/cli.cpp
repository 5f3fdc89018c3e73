// The command line of hwsq: the global options, every registered subcommand, the parse and the
// run of the subcommand given.
#include "cli.h"

#include <CLI/CLI.hpp>
#include <cstring>
#include <utility>
#include <vector>

#include "exit_status.h"
#include "hwskit/cli_words.h"
#include "input.h"
#include "report.h"
#include "subcommand.h"

namespace hwsq {
namespace {

const char* const kExitStatuses =
    "Exit status:\n"
    "  0  success (a pass-through that completes, whatever its status)\n"
    "  2  usage error; nothing was sent\n"
    "  3  no connection to the hardware server\n"
    "  4  failure answer of the hardware server\n"
    "  5  protocol or I/O failure\n"
    "  6  --timeout expired\n"
    "  7  internal error";

struct Globals {
    bool json = false;
    bool raw = false;
    bool text = false;
    bool trace = false;
    bool latency = false;
    bool verbose = false;
    std::string timeout;
    std::string repeat;
    std::string interval;
    std::string depth;
    std::string connect;

    Format format() const {
        return json ? Format::json : raw ? Format::raw : text ? Format::text : Format::dump;
    }
    // The context of the subcommand `command`; a UsageError for a value out of its range.
    Context context(const std::string& command, bool dry_run) const {
        Context c{format(), trace, 0, command, dry_run};
        if (!timeout.empty())
            c.timeout = parseSeconds(timeout, 0.001, 31536000, "--timeout");
        if (!repeat.empty())
            c.repeat = parseNumber(repeat, 1000000, "--repeat");
        if (c.repeat == 0)
            throw UsageError("--repeat: must be 1 or more");
        if (!interval.empty())
            c.interval = parseSeconds(interval, 0, 3600, "--interval");
        if (!depth.empty()) {
            c.depth = parseNumber(depth, 1000, "--depth");
            if (c.depth == 0)
                throw UsageError("--depth: must be 1 or more");
            if (connect.empty())
                throw UsageError(
                    "--depth: goes with --connect (a batch goes through hwsclient::Client)");
            if (!interval.empty() || verbose)
                throw UsageError(
                    "--depth: the exchanges go as one batch, not with --interval "
                    "or --verbose");
        }
        c.latency = latency;
        c.verbose = verbose;
        if (!connect.empty())
            c.endpoint = parseEndpoint(connect);
        return c;
    }
};

void addGlobalOptions(CLI::App& app, Globals& g) {
    // A flag is given or not: --json=2 is refused, not read as a count. The subcommands take
    // this default from the app.
    app.option_defaults()->disable_flag_override();
    app.set_version_flag("--version", "hwsq " HWSQ_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(kExitStatuses);
    CLI::Option* json = app.add_flag("--json", g.json, "Print one JSON object, errors included");
    CLI::Option* raw =
        app.add_flag("--raw", g.raw, "Write the answer's bytes alone to standard output")
            ->excludes(json);
    app.add_flag("--text", g.text, "Print the answer's bytes as text, escaping unprintable ones")
        ->excludes(json, raw);
    app.add_flag("--trace", g.trace, "Show the library's trace records on standard error");
    app.add_option("--timeout", g.timeout, "Give up after SECONDS, whatever the library waits")
        ->type_name("SECONDS");
    CLI::Option* repeat =
        app.add_option("--repeat", g.repeat, "Make N exchanges on one connection")->type_name("N");
    app.add_option("--interval", g.interval, "Start an exchange every SECONDS (default 0)")
        ->type_name("SECONDS")
        ->needs(repeat);
    app.add_option("--depth", g.depth,
                   "With --connect: send the --repeat exchanges as one batch, up to D written "
                   "ahead of their answers (only to a server known to take pipelined requests)")
        ->type_name("D")
        ->needs(repeat);
    app.add_flag(
        "--latency", g.latency,
        "Print each exchange's round trip, then count, failures, min, median, p99 and max");
    app.add_flag("--verbose", g.verbose,
                 "Show the request's and the answer's headers, field by field, and where each "
                 "field of the answer is known from");
    app.add_option("--connect", g.connect,
                   "Query the hardware server at HOST:PORT ([IPv6]:PORT) instead of "
                   "localhost:8877, with --timeout as the deadline of connections and calls")
        ->type_name("HOST:PORT");
}

using Commands = std::vector<std::pair<CLI::App*, Run>>;

const char* commandName(const CLI::App& app) {
    for (CLI::App* sub : app.get_subcommands()) return sub->get_name().c_str();
    return "";
}

// CLI11 says only that a subcommand is required; name the word that was taken for one.
std::string subcommandProblem(const CLI::App& app, const Commands& commands, int argc,
                              char** argv) {
    std::string names;
    for (const auto& command : commands)
        names += (names.empty() ? "" : ", ") + command.first->get_name();
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (!word.empty() && word[0] == '-') {
            const size_t equals = word.find('=');
            const CLI::Option* option = app.get_option_no_throw(word.substr(0, equals));
            if (option == nullptr)
                return "'" + word + "' is not an option of hwsq";
            // The value of an option that takes one is the next word, unless given after '='.
            if (equals == std::string::npos && option->get_expected_min() > 0)
                ++i;
        } else {
            return std::string("'") + argv[i] + "' is not a subcommand; the subcommands are " +
                   names;
        }
    }
    return "a subcommand is required: " + names;
}

// Words after "--" are arguments of the subcommand, never options. CLI11 hands those that a
// subcommand without arguments cannot take back to hwsq's own options; refuse them.
void checkAfterDashes(const CLI::App& sub, int argc, char** argv) {
    int dashes = 1;
    while (dashes < argc && std::strcmp(argv[dashes], "--") != 0) ++dashes;
    if (dashes + 1 >= argc)
        return;
    for (const CLI::Option* option : sub.get_options())
        if (option->get_positional())
            return;
    throw UsageError("'" + std::string(argv[dashes + 1]) + "' is not expected: " + sub.get_name() +
                     " takes no arguments");
}

bool jsonAsked(int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--json") == 0)
            return true;
    return false;
}

}  // namespace

int runCommandLine(int argc, char** argv, bool dry_run) {
    CLI::App app{"Queries the hardware server on localhost:8877 through the client library.",
                 "hwsq"};
    Globals g;
    addGlobalOptions(app, g);
    Commands commands;
    for (const Subcommand& subcommand : registeredSubcommands()) {
        CLI::App* sub = app.add_subcommand(subcommand.name, subcommand.description);
        commands.emplace_back(sub, subcommand.setup(*sub));
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        const bool no_subcommand = app.get_subcommands().empty() &&
                                   std::string(e.what()).find("subcommand") != std::string::npos;
        return printUsageError(jsonAsked(argc, argv) ? Format::json : Format::dump,
                               commandName(app),
                               no_subcommand ? subcommandProblem(app, commands, argc, argv)
                                             : hwskit::cliWords(e.what()));
    }
    try {
        for (const auto& command : commands)
            if (command.first->parsed())
                checkAfterDashes(*command.first, argc, argv);
    } catch (const UsageError& e) {
        return printUsageError(Format::dump, commandName(app), e.what());
    }
    Context context{g.format(), g.trace, 0, commandName(app), dry_run};
    try {
        context = g.context(commandName(app), dry_run);
        for (const auto& [sub, run_command] : commands)
            if (sub->parsed())
                return run_command(context);
    } catch (const UsageError& e) {
        return printUsageError(context.format, context.command, e.what());
    }
    return printUsageError(context.format, "", "a subcommand is required");
}

}  // namespace hwsq
