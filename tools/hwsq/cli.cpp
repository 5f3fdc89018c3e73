// The command line of hwsq: the global options, the subcommands, the parse and the run of the
// subcommand given.
#include "cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>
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
    "    0  success (a pass-through that completes, whatever its status)\n"
    "    2  usage error; nothing was sent\n"
    "    3  no connection to the hardware server\n"
    "    4  failure answer of the hardware server\n"
    "    5  protocol or I/O failure\n"
    "    6  timed out (1206): --timeout expired, or an exchange took longer than --wait\n"
    "    7  internal error\n"
    "  130  interrupted (SIGINT) before the exchanges asked for were made";

// --repeat's count: a number, 0 for a series until interrupted.
unsigned long parseCount(const std::string& text) {
    try {
        return parseNumber(text, 0xFFFFFFFFu, "--repeat");
    } catch (const UsageError& e) {
        if (std::string(e.what()).find("out of range") != std::string::npos)
            throw;
        throw UsageError("--repeat: '" + text +
                         "' must be a count of 0 or more (0: until interrupted)");
    }
}

struct GlobalOptions {
    bool json = false;
    bool raw = false;
    bool text = false;
    bool trace = false;
    bool latency = false;
    bool verbose = false;
    bool quiet = false;
    std::string timeout;
    std::string repeat;
    std::string interval;
    std::string wait;
    std::string depth;
    std::string connect;
    const CLI::Option* connect_option = nullptr;  // given, if only as an empty word

    Format format() const {
        return json ? Format::json : raw ? Format::raw : text ? Format::text : Format::dump;
    }
    // The context of the subcommand `command`; a UsageError for a value out of its range.
    Context context(const std::string& command, bool dry_run) const {
        Context c{format(), trace, 0, command, dry_run};
        if (!timeout.empty())
            c.timeout = parseSeconds(timeout, 0.001, 31536000, "--timeout");
        if (!repeat.empty())
            c.repeat = parseCount(repeat);
        if (!interval.empty())
            c.interval = parseSeconds(interval, 0, 3600, "--interval");
        if (!wait.empty())
            c.wait = parseSeconds(wait, 0.001, 31536000, "--wait");
        c.latency = latency;
        c.quiet = quiet;
        c.verbose = verbose;
        if (connect_option->count() > 0)
            c.endpoint = parseEndpoint(connect);
        if (!depth.empty()) {
            c.depth = parseNumber(depth, 1000, "--depth", 1);
            if (!c.endpoint)
                throw UsageError(
                    "--depth: goes with --connect (a batch goes through hwsclient::Client)");
            if (c.repeat == 0 || !interval.empty() || verbose)
                throw UsageError(
                    "--depth: the exchanges go as one batch of --repeat N, not "
                    "with --repeat 0, --interval or --verbose");
        }
        return c;
    }
};

void addGlobalOptions(CLI::App& app, GlobalOptions& options) {
    // A flag is given or not: --json=2 is refused, not read as a count. The subcommands take
    // this default from the app.
    app.option_defaults()->disable_flag_override();
    app.set_version_flag("--version", "hwsq " HWSQ_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(kExitStatuses);
    CLI::Option* json =
        app.add_flag("--json", options.json, "Print one JSON object, errors included");
    CLI::Option* raw =
        app.add_flag("--raw", options.raw, "Write the answer's bytes alone to standard output")
            ->excludes(json);
    app.add_flag("--text", options.text,
                 "Print the answer's bytes as text, escaping unprintable ones")
        ->excludes(json, raw);
    app.add_flag("--trace", options.trace, "Show the library's trace records on standard error");
    app.add_option("--timeout", options.timeout,
                   "Give up after SECONDS: the whole command, whatever the library waits")
        ->type_name("SECONDS");
    CLI::Option* repeat =
        app.add_option("--repeat", options.repeat,
                       "Make N exchanges on one connection; 0: until interrupted (Ctrl-C)")
            ->type_name("N");
    app.add_option("--interval", options.interval, "Start an exchange every SECONDS (default 0)")
        ->type_name("SECONDS")
        ->needs(repeat);
    app.add_option("--depth", options.depth,
                   "With --connect: send the --repeat exchanges as one batch, up to D written "
                   "ahead of their answers (only to a server known to take pipelined requests)")
        ->type_name("D")
        ->needs(repeat);
    app.add_option("--wait", options.wait,
                   "Give each exchange at most SECONDS: one that takes longer fails and the "
                   "series goes on")
        ->type_name("SECONDS");
    app.add_flag("--latency", options.latency,
                 "Print each exchange's round trip instead of its answer, then the figures of "
                 "all: made, failed, min, mean, median, p99 and max");
    CLI::Option* verbose =
        app.add_flag("--verbose", options.verbose,
                     "Show the request's and the answer's headers, field by field, and where "
                     "each field of the answer is known from");
    app.add_flag("-q,--quiet", options.quiet, "Print only the figures of the exchanges at the end")
        ->excludes(raw, verbose);
    options.connect_option =
        app.add_option("--connect", options.connect,
                       "Query the hardware server at HOST[:PORT] ([IPv6]:PORT; port 8877 when none "
                       "is given) instead of localhost:8877, --timeout and --wait bounding its "
                       "connections and calls")
            ->type_name("HOST[:PORT]");
}

using Commands = std::vector<Subcommand>;

// The subcommands in the order --help lists them.
Commands setupSubcommands(CLI::App& app) {
    return {setupBpas(app),  setupVkBpas(app),   setupFsps(app),
            setupQuery(app), setupPassthru(app), setupExplain(app)};
}

// The options of `app` that --help shows, one a line, those that take a value with a '='.
void printOptions(const CLI::App& app) {
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_group().empty())
            continue;
        for (const std::string& name : option->get_lnames())
            std::printf("--%s%s\n", name.c_str(), option->get_expected_min() > 0 ? "=" : "");
    }
}

// What the completion asks of hwsq, one a line: `hwsq --list-subcommands`, the subcommands'
// names; `hwsq --list-options [SUBCOMMAND]`, the options of hwsq or of a subcommand. Not
// options of the parser, whose help shows a blank line for a hidden one. False for any other
// command line.
bool listForCompletion(const CLI::App& app, int argc, char** argv) {
    const std::string asked = argc > 1 ? argv[1] : "";
    if (argc == 2 && asked == "--list-subcommands") {
        for (const CLI::App* sub : app.get_subcommands({}))
            std::printf("%s\n", sub->get_name().c_str());
        return true;
    }
    if (asked != "--list-options" || argc > 3)
        return false;
    if (argc == 2) {
        printOptions(app);
        return true;
    }
    for (const CLI::App* sub : app.get_subcommands({}))
        if (sub->get_name() == argv[2]) {
            printOptions(*sub);
            return true;
        }
    return false;
}

const char* commandName(const CLI::App& app) {
    for (CLI::App* sub : app.get_subcommands()) return sub->get_name().c_str();
    return "";
}

// CLI11 says only that a subcommand is required; name the word that was taken for one.
std::string subcommandProblem(const CLI::App& app, const Commands& commands, int argc,
                              char** argv) {
    std::string names;
    for (const auto& command : commands)
        names += (names.empty() ? "" : ", ") + command.app->get_name();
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

// The parser's refusal `message` is about an option of hwsq's own, not of the subcommand: it
// starts with the option's name.
bool namesGlobalOption(const CLI::App& app, const std::string& message) {
    const std::string name = message.substr(0, message.find_first_of(" :"));
    return name.rfind("-", 0) == 0 && app.get_option_no_throw(name) != nullptr;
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
    GlobalOptions options;
    addGlobalOptions(app, options);
    const Commands commands = setupSubcommands(app);
    if (listForCompletion(app, argc, argv))
        return kExitOk;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        const bool no_subcommand = app.get_subcommands().empty() &&
                                   std::string(e.what()).find("subcommand") != std::string::npos;
        const std::string message = no_subcommand ? subcommandProblem(app, commands, argc, argv)
                                                  : hwskit::cliWords(e.what());
        return printUsageError(jsonAsked(argc, argv) ? Format::json : Format::dump,
                               commandName(app), message, namesGlobalOption(app, message));
    }
    try {
        for (const Subcommand& command : commands)
            if (command.app->parsed())
                checkAfterDashes(*command.app, argc, argv);
    } catch (const UsageError& e) {
        return printUsageError(Format::dump, commandName(app), e.what());
    }
    Context context{options.format(), options.trace, 0, commandName(app), dry_run};
    try {
        context = options.context(commandName(app), dry_run);
    } catch (const UsageError& e) {
        return printUsageError(context.format, context.command, e.what(), true);
    }
    try {
        for (const Subcommand& command : commands)
            if (command.app->parsed())
                return command.run(context);
    } catch (const UsageError& e) {
        return printUsageError(context.format, context.command, e.what());
    }
    return printUsageError(context.format, "", "a subcommand is required");
}

}  // namespace hwsq
