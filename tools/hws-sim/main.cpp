// hws-sim: a simulator of the hardware server that speaks its wire protocol on TCP, with
// an inventory and fault rules from a configuration file.
#include <sched.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "answer_source.h"
#include "config.h"
#include "control.h"
#include "ctl.h"
#include "endpoint_text.h"
#include "hwskit/cli_words.h"
#include "hwskit/parse.h"
#include "journal.h"
#include "run_state.h"
#include "server.h"
#include "traffic.h"

namespace {

// Exit statuses, as hws-sim(1) documents them.
const int EXIT_NO_LISTEN = 1;  // the address cannot be listened on
const int EXIT_USAGE = 2;      // bad options or configuration
const int EXIT_OUTPUT = 3;     // standard output or the record could not be written
const int EXIT_INTERNAL = 4;   // an error that the simulator did not foresee
const int EXIT_MISSED = 5;     // with --strict, a request matched no recorded one

struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int fail(const std::string& message, int status) {
    std::fprintf(stderr, "hws-sim: %s\n", message.c_str());
    return status;
}

std::string where(const ConfigError& error) {
    return (error.field().empty() ? "" : error.field() + ": ") + error.what();
}

uint64_t count(const std::string& name, const std::string& text, uint64_t max) {
    const uint64_t value =
        hwskit::parseNamed<Usage>(name, [&] { return hwskit::parseNumber(text, max); });
    if (value == 0)
        throw Usage(name + ": must be 1 or more");
    return value;
}

// The value of `flag`, "HOST:PORT": a name or an IPv4 literal, or an IPv6 literal in
// brackets, and a port. The addresses it stands for, in the resolver's order.
std::vector<asio::ip::tcp::endpoint> resolveEndpoint(const std::string& flag,
                                                     const std::string& text) {
    const std::string name = flag + " " + text;
    const bool bracketed = !text.empty() && text[0] == '[';
    const size_t colon = bracketed ? text.find("]:") + 1 : text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        // A port alone, or a host alone: the example completes what was given.
        const std::string digits = !text.empty() && text[0] == ':' ? text.substr(1) : text;
        const bool port_only =
            !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
        throw Usage(name + ": give HOST:PORT, e.g. " +
                    (port_only ? "127.0.0.1:" + digits : text + ":" + std::to_string(SERVER_PORT)));
    }
    std::string host = text.substr(0, colon);
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        throw Usage(
            name + ": an IPv6 address goes in brackets, e.g. [::1]:" + std::to_string(SERVER_PORT));
    const auto port = hwskit::parseNamed<Usage>(
        name + ": port", [&] { return hwskit::parseNumber(text.substr(colon + 1), 0xFFFF); });
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    asio::error_code error;
    // Every address the name has, loopback ones included, whatever the interfaces configured.
    const auto found = resolver.resolve(host, std::to_string(port),
                                        asio::ip::resolver_base::numeric_service, error);
    if (error || found.empty())
        throw Usage(name + ": cannot resolve '" + host +
                    "': " + (error ? error.message() : std::string("no address")));
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    return endpoints;
}

// The threads that serve connections unless --threads says otherwise: the cores this process
// may run on, at most 8.
unsigned int defaultThreads() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int available = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
    return static_cast<unsigned int>(std::clamp(available, 1, 8));
}

// Runs `io` on this thread and each of `others` on a thread of its own, until all are done.
// The first exception that any of them throws stops them all and is thrown here.
void runAll(asio::io_context& io, std::vector<std::unique_ptr<asio::io_context>>& others) {
    std::mutex mutex;
    std::exception_ptr failure;
    const auto stopAll = [&] {
        io.stop();
        for (const auto& context : others) context->stop();
    };
    const auto run = [&](asio::io_context& context) {
        try {
            context.run();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure)
                failure = std::current_exception();
            stopAll();
        }
    };
    std::vector<std::thread> threads;
    try {
        for (const auto& context : others)
            threads.emplace_back([&run, &context] { run(*context); });
    } catch (...) {
        stopAll();
        for (std::thread& thread : threads) thread.join();
        throw;
    }
    run(io);
    for (std::thread& thread : threads) thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Writes standard output out; false when it could not.
bool flushed() {
    std::cout.flush();
    return std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout);
}

int run(int argc, char** argv) {
    CLI::App app{"hws-sim: a simulator of the hardware server, for development, demos and tests."};
    // A flag is given or not: --quiet=3 is refused, not read as a count.
    app.option_defaults()->disable_flag_override();
    std::string listen = "127.0.0.1:8877";
    std::string config_path;
    std::vector<std::string> fault_options;
    std::string record_path;
    bool quiet = false;
    bool check = false;
    std::string exit_after_text;
    std::string max_connections_text;
    std::string idle_timeout_text;
    std::string control_path;
    std::string seed_text;
    std::string threads_text;
    bool concurrent = false;
    app.add_option("--listen", listen,
                   "HOST:PORT to listen on, a name or an IP literal ([::1] for IPv6); port 0 "
                   "takes a free one")
        ->type_name("HOST:PORT")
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
    app.add_flag("--strict", strict,
                 "with --replay: never forward a request upstream; a request that matches no "
                 "recorded one fails the run (status 5), the first named at exit");
    app.add_flag("--timing", timing,
                 "with --replay: keep the recorded delay between a request and its answer");
    std::string server_port_text;
    app.add_option("--server-port", server_port_text,
                   "with --replay or --diff: the server's port in a capture, for the connections "
                   "whose start it does not hold (default " +
                       std::to_string(SERVER_PORT) + ")")
        ->type_name("N");
    app.add_option("--upstream", upstream,
                   "forward requests to the hardware server at HOST:PORT, one connection per "
                   "client, the fault rules applied; with --replay, the unrecorded ones only")
        ->type_name("HOST:PORT");
    app.add_option("--diff", diff_path,
                   "with --upstream: compare every answer with the recorded one in FILE")
        ->type_name("FILE");
    app.add_flag("--quiet", quiet, "no log lines on standard error");
    app.add_flag("--check", check,
                 "read the configuration and the fault rules, report, and exit without listening");
    app.add_option("--exit-after", exit_after_text, "exit after answering N requests")
        ->type_name("N");
    app.add_option("--max-connections", max_connections_text,
                   "refuse connections beyond N open at once (default " +
                       std::to_string(Limits{}.max_connections) + ")")
        ->type_name("N");
    app.add_option("--idle-timeout", idle_timeout_text,
                   "close a connection that sent part of a message and then nothing for S "
                   "seconds (default: no limit)")
        ->type_name("S");
    app.add_option("--control", control_path,
                   "Unix socket (mode 0600) for adding, removing, listing and clearing fault "
                   "rules and reading counters while running; client: hws-sim ctl PATH ...")
        ->type_name("PATH");
    app.add_option("--threads", threads_text,
                   "serve connections on N threads (default: the cores available, at most 8; " +
                       std::to_string(defaultThreads()) + " here)")
        ->type_name("N");
    app.add_flag("--concurrent", concurrent,
                 "answer a connection's pipelined requests as each is ready, so that a delayed "
                 "answer does not hold back the ones behind it (answers may leave out of order)");
    app.add_option("--seed", seed_text,
                   "seed of the rules' probabilities and jitter; default random")
        ->type_name("N");
    app.set_version_flag("--version", "hws-sim " HWS_SIM_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            app.exit(error);
            return flushed() ? 0 : fail("cannot write standard output", EXIT_OUTPUT);
        }
        return fail(hwskit::cliWords(error.what()) + "; see hws-sim --help", EXIT_USAGE);
    }

    Limits limits;
    uint64_t threads = defaultThreads();
    uint64_t exit_after = 0;
    unsigned short server_port = SERVER_PORT;
    uint64_t seed = uint64_t{std::random_device{}()} << 32 | std::random_device{}();
    asio::ip::tcp::endpoint endpoint;
    AnswerSource::Choice choice;
    try {
        // A name that has addresses of both families listens on IPv4, where the library
        // connects.
        const auto listens = resolveEndpoint("--listen", listen);
        const auto v4 = std::find_if(listens.begin(), listens.end(),
                                     [](const auto& each) { return each.address().is_v4(); });
        endpoint = v4 != listens.end() ? *v4 : listens.front();
        if (!upstream.empty())
            choice.upstream = UpstreamAddress{upstream, resolveEndpoint("--upstream", upstream)};
        if (!exit_after_text.empty())
            exit_after = count("--exit-after", exit_after_text, UINT64_MAX);
        if (!max_connections_text.empty())
            limits.max_connections = count("--max-connections", max_connections_text, 1000000);
        if (!idle_timeout_text.empty())
            limits.idle_ms = static_cast<unsigned int>(
                1000 * hwskit::parseNamed<Usage>("--idle-timeout", [&] {
                    return hwskit::parseSeconds(idle_timeout_text, 0.001, 86400);
                }));
        if (!threads_text.empty())
            threads = count("--threads", threads_text, 256);
        if (!server_port_text.empty())
            server_port =
                static_cast<unsigned short>(count("--server-port", server_port_text, 0xFFFF));
        if (!seed_text.empty())
            seed = hwskit::parseNamed<Usage>(
                "--seed", [&] { return hwskit::parseNumber(seed_text, UINT64_MAX); });
        if (!record_path.empty() && !config_path.empty() && sameFile(record_path, config_path))
            throw Usage("--record " + record_path + ": is the configuration file");
    } catch (const Usage& error) {
        return fail(error.what(), EXIT_USAGE);
    }

    if (!diff_path.empty() && (!choice.upstream || !replay_path.empty()))
        return fail("--diff needs --upstream, and no --replay", EXIT_USAGE);
    if ((dump || strict || timing) && replay_path.empty())
        return fail("--dump, --strict and --timing go with --replay", EXIT_USAGE);
    if (concurrent && choice.upstream)
        return fail(
            "--concurrent does not go with --upstream: the upstream is sent one request "
            "at a time",
            EXIT_USAGE);
    if (!server_port_text.empty() && replay_path.empty() && diff_path.empty())
        return fail("--server-port goes with --replay or --diff", EXIT_USAGE);
    std::optional<Replay> replay;
    Journal journal(quiet);
    if (!replay_path.empty() || !diff_path.empty()) {
        try {
            Traffic traffic =
                readTraffic(replay_path.empty() ? diff_path : replay_path, server_port);
            for (const std::string& note : traffic.notes) journal.log(note);
            replay.emplace(std::move(traffic.exchanges));
        } catch (const TrafficError& error) {
            return fail(error.what(), EXIT_USAGE);
        }
        if (dump) {
            for (const Exchange& exchange : replay->exchanges())
                std::cout << dumpLine(exchange) << '\n';
            return flushed() ? 0 : fail("cannot write standard output", EXIT_OUTPUT);
        }
        choice.replay = &*replay;
        choice.diff = !diff_path.empty();
        choice.strict = strict;
        choice.timing = timing;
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
            ++config.option_faults;
        } catch (const ConfigError& error) {
            return fail("--fault \"" + option + "\": " + where(error), EXIT_USAGE);
        }
    }
    if (check) {
        std::cout << "hws-sim: " << (config_path.empty() ? "built-in inventory" : config_path)
                  << ": " << config.inventory.vports.size() << " virtual port(s), "
                  << config.inventory.queries.size() + config.inventory.manager_queries.size()
                  << " query answer(s), " << config.faults.size() << " fault rule(s)" << std::endl;
        return flushed() ? 0 : fail("cannot write standard output", EXIT_OUTPUT);
    }

    if (!record_path.empty() && !journal.openRecord(record_path)) {
        return fail("--record " + record_path + ": cannot create: " + std::strerror(errno),
                    EXIT_USAGE);
    }

    // A client that goes away while its answer is written must not end the simulator.
    std::signal(SIGPIPE, SIG_IGN);
    // A record that reaches the file size limit fails its write (EFBIG) as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    asio::io_context io(1);
    std::vector<std::unique_ptr<asio::io_context>> others;
    Serving serving;
    serving.concurrent = concurrent;
    serving.threads.push_back(&io);
    for (uint64_t i = 1; i < threads; ++i) {
        others.push_back(std::make_unique<asio::io_context>(1));
        serving.threads.push_back(others.back().get());
    }
    RunState run_state(config, exit_after, seed);
    AnswerSource answers(config.inventory, choice, journal);
    std::optional<Server> server;
    try {
        server.emplace(io, endpoint, run_state, answers, journal, limits, serving);
    } catch (const std::system_error& error) {
        return fail("cannot listen on " + endpointText(endpoint) + ": " + error.code().message(),
                    EXIT_NO_LISTEN);
    }
    std::optional<ControlServer> control;
    if (!control_path.empty()) {
        try {
            control.emplace(io, control_path, run_state.rules(), run_state.counters(),
                            run_state.lock(), journal);
        } catch (const std::runtime_error& error) {
            return fail("--control " + control_path + ": " + error.what(), EXIT_NO_LISTEN);
        }
        server->onStop([&control] { control->stop(); });
    }
    std::cout << "hws-sim: listening on " << endpointText(server->endpoint()) << std::endl;
    if (!flushed())
        return fail("cannot write standard output", EXIT_OUTPUT);
    runAll(io, others);
    if (choice.diff)
        journal.log(answers.diffTally().summary());
    journal.log(server->summary());
    // The record's lines and the log (the findings of --diff among them) are what a run
    // leaves: one that could not be written is a failed run.
    const bool recorded = journal.closeRecord();
    if (!recorded || journal.logFailed())
        return EXIT_OUTPUT;
    if (strict && run_state.misses() > 0) {
        return fail("--strict: " + std::to_string(run_state.misses()) +
                        " request(s) matched no recorded one; the first: " + run_state.firstMiss(),
                    EXIT_MISSED);
    }
    return 0;
}

}  // namespace

// The last line of defence: whatever escapes is one line and a status of its own.
int main(int argc, char** argv) {
    try {
        if (argc > 1 && std::strcmp(argv[1], "ctl") == 0)
            return runCtl(argc - 2, argv + 2);
        return run(argc, argv);
    } catch (const std::exception& error) {
        return fail(std::string("internal error: ") + error.what(), EXIT_INTERNAL);
    } catch (...) {
        return fail("internal error", EXIT_INTERNAL);
    }
}
