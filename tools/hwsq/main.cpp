// hwsq: every query of the hardware server client library, from a shell.
#include <CLI/CLI.hpp>
#include <cstring>
#include <utility>
#include <vector>

#include "exit_status.h"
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
    "  6  --timeout expired";

struct Globals {
    bool json = false;
    bool raw = false;
    bool trace = false;
    double timeout = 0;
    std::string connect;

    Format format() const { return json ? Format::json : raw ? Format::raw : Format::dump; }
};

void addGlobalOptions(CLI::App& app, Globals& g) {
    app.set_version_flag("--version", HWSQ_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(kExitStatuses);
    CLI::Option* json = app.add_flag("--json", g.json, "Print one JSON object, errors included");
    app.add_flag("--raw", g.raw, "Write the answer's bytes alone to standard output")
        ->excludes(json);
    app.add_flag("--trace", g.trace, "Show the library's trace records on standard error");
    app.add_option("--timeout", g.timeout, "Give up after SECONDS, whatever the library waits")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.001, 31536000.0));
    app.add_option("--connect", g.connect,
                   "Query the hardware server at HOST:PORT ([IPv6]:PORT) instead of "
                   "localhost:8877, with --timeout as the deadline of connection and call")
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
        if (word == "--timeout" || word == "--connect") {
            ++i;
        } else if (word[0] == '-') {
            if (app.get_option_no_throw(word.substr(0, word.find('='))) == nullptr)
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
        return printUsageError(
            jsonAsked(argc, argv) ? Format::json : Format::dump, commandName(app),
            no_subcommand ? subcommandProblem(app, commands, argc, argv) : e.what());
    }
    Context context{g.format(), g.trace, g.timeout, commandName(app), std::nullopt};
    try {
        if (!g.connect.empty())
            context.endpoint = parseEndpoint(g.connect);
        for (const auto& [sub, run_command] : commands)
            if (sub->parsed())
                return run_command(context);
    } catch (const UsageError& e) {
        return printUsageError(context.format, context.command, e.what());
    }
    return printUsageError(context.format, "", "a subcommand is required");
}

}  // namespace
}  // namespace hwsq

int main(int argc, char** argv) {
    return hwsq::run(argc, argv);
}
