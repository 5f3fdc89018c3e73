// hws-sim: a simulator of the hardware server that speaks its wire protocol on TCP, with
// an inventory and fault rules from a configuration file.
#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "control.h"
#include "ctl.h"
#include "journal.h"
#include "server.h"

namespace {

// Exit statuses: 1 when the simulator cannot listen, 2 for bad options or configuration.
const int EXIT_NO_LISTEN = 1;
const int EXIT_USAGE = 2;

int fail(const std::string& message, int status) {
    std::fprintf(stderr, "hws-sim: %s\n", message.c_str());
    return status;
}

std::string where(const ConfigError& error) {
    return (error.field().empty() ? "" : error.field() + ": ") + error.what();
}

// "ADDR:PORT", the address an IP literal (IPv6 in brackets).
std::optional<asio::ip::tcp::endpoint> parseListen(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    std::string address = text.substr(0, colon);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    uint64_t port = 0;
    asio::error_code error;
    const auto ip = asio::ip::make_address(address, error);
    if (error || !parseNumber(text.substr(colon + 1), port) || port > 0xFFFF)
        return std::nullopt;
    return asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "ctl") == 0)
        return runCtl(argc - 2, argv + 2);
    CLI::App app{"hws-sim: a simulator of the hardware server, for development, demos and tests."};
    std::string listen = "127.0.0.1:8877";
    std::string config_path;
    std::vector<std::string> fault_options;
    std::string record_path;
    bool quiet = false;
    uint64_t exit_after = 0;
    std::string control_path;
    std::optional<uint64_t> seed;
    app.add_option("--listen", listen, "ADDR:PORT to listen on; port 0 takes a free one")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    app.add_option("--config", config_path,
                   "configuration file (JSON): inventory and fault rules; without it, the "
                   "built-in default inventory")
        ->type_name("FILE");
    app.add_option("--fault", fault_options,
                   "fault rule KIND[,KEY=VALUE...], e.g. delay_header,ms=500,nth=2; repeatable")
        ->type_name("RULE")
        ->allow_extra_args(false);
    app.add_option("--record", record_path, "write every request and answer to FILE, as JSON lines")
        ->type_name("FILE");
    app.add_flag("--quiet", quiet, "no log lines on standard error");
    app.add_option("--exit-after", exit_after, "exit after answering N requests")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    app.add_option("--control", control_path,
                   "Unix socket (mode 0600) for adding, listing and clearing fault rules and "
                   "reading counters while running; client: hws-sim ctl PATH ...")
        ->type_name("PATH");
    app.add_option("--seed", seed, "seed of the rules' probabilities and jitter; default random")
        ->type_name("N");
    app.set_version_flag("--version", "hws-sim " HWS_SIM_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : EXIT_USAGE;
    }

    const auto endpoint = parseListen(listen);
    if (!endpoint)
        return fail("--listen " + listen + ": expected ADDR:PORT, such as 127.0.0.1:8877",
                    EXIT_USAGE);

    SimConfig config;
    try {
        config =
            config_path.empty() ? parseConfig(DEFAULT_INVENTORY, ".") : loadConfig(config_path);
    } catch (const ConfigError& error) {
        const std::string source = config_path.empty() ? "built-in inventory" : config_path;
        return fail(source + ": " + where(error), EXIT_USAGE);
    }
    for (const std::string& option : fault_options) {
        try {
            config.faults.push_back(parseFaultOption(option));
        } catch (const ConfigError& error) {
            return fail("--fault \"" + option + "\": " + where(error), EXIT_USAGE);
        }
    }

    Journal journal(quiet);
    if (!record_path.empty() && !journal.openRecord(record_path)) {
        return fail("--record " + record_path + ": cannot create: " + std::strerror(errno),
                    EXIT_USAGE);
    }

    // A client that goes away while its answer is written must not end the simulator.
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context io;
    std::optional<Server> server;
    try {
        server.emplace(
            io, *endpoint, config, journal, exit_after,
            seed ? *seed : (uint64_t{std::random_device{}()} << 32 | std::random_device{}()));
    } catch (const std::system_error& error) {
        return fail("cannot listen on " + endpointText(*endpoint) + ": " + error.code().message(),
                    EXIT_NO_LISTEN);
    }
    std::optional<ControlServer> control;
    if (!control_path.empty()) {
        try {
            control.emplace(io, control_path, server->rules(), server->counters(), journal);
        } catch (const std::runtime_error& error) {
            return fail("--control " + control_path + ": " + error.what(), EXIT_NO_LISTEN);
        }
        server->onStop([&control] { control->stop(); });
    }
    std::cout << "hws-sim: listening on " << endpointText(server->endpoint()) << std::endl;
    io.run();
    return 0;
}
