// hws-sim: a simulator of the hardware server that speaks its wire protocol on TCP, with
// an inventory and fault rules from a configuration file.
#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "journal.h"
#include "proxy.h"
#include "server.h"
#include "traffic.h"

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
std::optional<asio::ip::tcp::endpoint> parseEndpoint(const std::string& text) {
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
    CLI::App app{"hws-sim: a simulator of the hardware server, for development, demos and tests."};
    std::string listen = "127.0.0.1:8877";
    std::string config_path;
    std::vector<std::string> fault_options;
    std::string record_path;
    bool quiet = false;
    uint64_t exit_after = 0;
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
    std::string replay_path;
    std::string upstream;
    std::string diff_path;
    bool dump = false;
    bool strict = false;
    bool timing = false;
    app.add_option("--replay", replay_path,
                   "answer from recorded traffic: a --record file or a pcap/pcapng capture")
        ->type_name("FILE");
    app.add_flag("--dump", dump, "with --replay: list the exchanges read, one a line, and exit");
    app.add_flag("--strict", strict, "with --replay: never forward a request upstream");
    app.add_flag("--timing", timing,
                 "with --replay: keep the recorded delay between a request and its answer");
    app.add_option("--upstream", upstream,
                   "forward requests to the hardware server at ADDR:PORT, one connection per "
                   "client, the fault rules applied; with --replay, the unrecorded ones only")
        ->type_name("ADDR:PORT");
    app.add_option("--diff", diff_path,
                   "with --upstream: compare every answer with the recorded one in FILE")
        ->type_name("FILE");
    app.add_flag("--quiet", quiet, "no log lines on standard error");
    app.add_option("--exit-after", exit_after, "exit after answering N requests")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    app.set_version_flag("--version", "hws-sim " HWS_SIM_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : EXIT_USAGE;
    }

    const auto endpoint = parseEndpoint(listen);
    if (!endpoint)
        return fail("--listen " + listen + ": expected ADDR:PORT, such as 127.0.0.1:8877",
                    EXIT_USAGE);

    Origin origin;
    if (!upstream.empty()) {
        origin.upstream = parseEndpoint(upstream);
        if (!origin.upstream)
            return fail("--upstream " + upstream + ": expected ADDR:PORT, such as 127.0.0.1:8878",
                        EXIT_USAGE);
    }
    if (!diff_path.empty() && (!origin.upstream || !replay_path.empty()))
        return fail("--diff needs --upstream, and no --replay", EXIT_USAGE);
    if ((dump || strict || timing) && replay_path.empty())
        return fail("--dump, --strict and --timing go with --replay", EXIT_USAGE);
    std::optional<Replay> replay;
    Journal journal(quiet);
    if (!replay_path.empty() || !diff_path.empty()) {
        try {
            Traffic traffic = readTraffic(replay_path.empty() ? diff_path : replay_path);
            for (const std::string& note : traffic.notes) journal.log(note);
            replay.emplace(std::move(traffic.exchanges));
        } catch (const TrafficError& error) {
            return fail(error.what(), EXIT_USAGE);
        }
        if (dump) {
            for (const Exchange& exchange : replay->exchanges())
                std::cout << dumpLine(exchange) << '\n';
            return std::cout.flush() ? 0 : fail("--dump: standard output not written", 1);
        }
        origin.replay = &*replay;
        origin.diff = !diff_path.empty();
        origin.strict = strict;
        origin.timing = timing;
    }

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

    if (!record_path.empty() && !journal.openRecord(record_path)) {
        return fail("--record " + record_path + ": cannot create: " + std::strerror(errno),
                    EXIT_USAGE);
    }

    // A client that goes away while its answer is written must not end the simulator.
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context io;
    std::optional<Server> server;
    try {
        server.emplace(io, *endpoint, config, journal, exit_after);
    } catch (const std::system_error& error) {
        return fail("cannot listen on " + endpointText(*endpoint) + ": " + error.code().message(),
                    EXIT_NO_LISTEN);
    }
    server->setOrigin(origin);
    std::cout << "hws-sim: listening on " << endpointText(server->endpoint()) << std::endl;
    io.run();
    if (origin.diff) {
        journal.log("diff: " + std::to_string(origin.compared) + " answers compared, " +
                    std::to_string(origin.differing) + " different (" +
                    std::to_string(origin.differences) + " fields), " +
                    std::to_string(origin.unrecorded) + " requests not recorded");
    }
    return 0;
}
