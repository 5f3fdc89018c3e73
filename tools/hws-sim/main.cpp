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
#include "hwskit/endpoint.h"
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

// A run that fails: the line it leaves on standard error and its exit status.
struct Refusal : std::runtime_error {
    Refusal(const std::string& line, int exit_status)
        : std::runtime_error(line), status(exit_status) {}
    int status;
};

// A bad option or configuration. The options' checks throw it through CLI11, so that a bad
// value is refused in hws-sim's words rather than the parser's.
struct Usage : Refusal {
    explicit Usage(const std::string& line) : Refusal(line, EXIT_USAGE) {}
};

int fail(const std::string& message, int status) {
    std::fprintf(stderr, "hws-sim: %s\n", message.c_str());
    return status;
}

std::string withField(const ConfigError& error) {
    return (error.field().empty() ? "" : error.field() + ": ") + error.what();
}

uint64_t count(const std::string& name, const std::string& text, uint64_t max) {
    return hwskit::parseNamed<Usage>(name, [&] { return hwskit::parseNumber(text, max, 1); });
}

bool isPort(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The value of `flag`, "HOST:PORT": a name or an IPv4 literal, or an IPv6 literal in
// brackets, and a port (0: any free one). The addresses it stands for, in the resolver's order.
std::vector<asio::ip::tcp::endpoint> resolveEndpoint(const std::string& flag,
                                                     const std::string& text) {
    const std::string name = flag + " " + text;
    hwskit::EndpointRules rules;
    rules.port_zero = true;
    const hwskit::HostPort endpoint = hwskit::readHostPort(text, rules);
    switch (endpoint.fault) {
        case hwskit::EndpointFault::none:
        case hwskit::EndpointFault::port_zero:  // taken under these rules
            break;
        case hwskit::EndpointFault::unbracketed_ipv6:
            throw Usage(name + ": an IPv6 address goes in brackets, e.g. [::1]:" +
                        std::to_string(SERVER_PORT));
        case hwskit::EndpointFault::bad_port:
            throw Usage(name + ": port: " + endpoint.why);
        case hwskit::EndpointFault::no_host: {
            // A port alone, with or without its colon: the example puts a host before it.
            const std::string port = text.substr(text.rfind(':') + 1);
            throw Usage(name + ": give HOST:PORT, e.g. 127.0.0.1:" +
                        (isPort(port) ? port : std::to_string(SERVER_PORT)));
        }
        case hwskit::EndpointFault::no_port:
        case hwskit::EndpointFault::no_closing_bracket:
        case hwskit::EndpointFault::after_bracket:
            throw Usage(
                name + ": give HOST:PORT, e.g. " +
                (isPort(text) ? "127.0.0.1:" + text : text + ":" + std::to_string(SERVER_PORT)));
    }
    const std::string& host = endpoint.host;
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    asio::error_code error;
    // Every address the name has, loopback ones included, whatever the interfaces configured.
    const auto found = resolver.resolve(host, std::to_string(endpoint.port),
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

// Flushes standard output: 0, or EXIT_OUTPUT when it could not be written.
int flushOutput() {
    std::cout.flush();
    if (std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    return fail("cannot write standard output", EXIT_OUTPUT);
}

// What the command line asks for, each value read and checked by its option's declaration.
struct Options {
    asio::ip::tcp::endpoint listen;
    std::string config_path;
    std::vector<std::string> faults;
    std::string record_path;
    std::string replay_path;
    bool dump = false;
    bool strict = false;
    bool timing = false;
    unsigned short server_port = SERVER_PORT;
    std::optional<UpstreamAddress> upstream;
    std::string diff_path;
    bool quiet = false;
    bool check = false;
    uint64_t exit_after = 0;  // 0: no limit
    Limits limits;
    std::string control_path;
    uint64_t threads = defaultThreads();
    bool concurrent = false;
    uint64_t seed = uint64_t{std::random_device{}()} << 32 | std::random_device{}();
};

// A transform that reads an option's value with `read`, which throws Usage for a value it
// refuses, and hands the result on in decimal; it adds nothing to the option's help.
template <class Read>
CLI::Validator reading(Read read) {
    return CLI::Validator(
        [read](std::string& text) {
            text = std::to_string(read(text));
            return std::string();
        },
        "");
}

// A number from 1 to `max`.
CLI::Validator countTo(const std::string& name, uint64_t max) {
    return reading([name, max](const std::string& text) { return count(name, text, max); });
}

// A number from 0 to `max`.
CLI::Validator numberTo(const std::string& name, uint64_t max) {
    return reading([name, max](const std::string& text) {
        return hwskit::parseNamed<Usage>(name, [&] { return hwskit::parseNumber(text, max); });
    });
}

// Seconds from 0.001 to a day, handed on in whole milliseconds.
CLI::Validator millisecondsOf(const std::string& name) {
    return reading([name](const std::string& text) {
        return static_cast<unsigned int>(1000 * hwskit::parseNamed<Usage>(name, [&] {
                                             return hwskit::parseSeconds(text, 0.001, 86400);
                                         }));
    });
}

// --listen, --config, --fault and --record.
void declareServing(CLI::App& app, Options& options) {
    // Read even when not given: its default is resolved as a given value is.
    app.add_option("--listen",
                   "HOST:PORT to listen on, a name or an IP literal ([::1] for IPv6); port 0 "
                   "takes a free one")
        ->type_name("HOST:PORT")
        ->default_str("127.0.0.1:8877")
        ->force_callback()
        ->each([&options](const std::string& text) {
            // A name that has addresses of both families listens on IPv4, where the library
            // connects.
            const auto listens = resolveEndpoint("--listen", text);
            const auto v4 = std::find_if(listens.begin(), listens.end(),
                                         [](const auto& each) { return each.address().is_v4(); });
            options.listen = v4 != listens.end() ? *v4 : listens.front();
        });
    app.add_option("--config", options.config_path,
                   "configuration file (JSON): inventory and fault rules; without it, the "
                   "built-in default inventory")
        ->type_name("FILE");
    app.add_option("--fault", options.faults,
                   "fault rule KIND[,KEY=VALUE...], e.g. delay_header,ms=500,nth=2; repeatable")
        ->type_name("RULE")
        ->allow_extra_args(false);
    app.add_option("--record", options.record_path,
                   "write every request and answer to FILE, as JSON lines")
        ->type_name("FILE");
}

// --replay, --dump, --strict, --timing, --server-port, --upstream and --diff.
void declareRecorded(CLI::App& app, Options& options) {
    app.add_option("--replay", options.replay_path,
                   "answer from recorded traffic: a --record file or a pcap/pcapng capture")
        ->type_name("FILE");
    app.add_flag("--dump", options.dump,
                 "with --replay: list the exchanges read, one a line, and exit");
    app.add_flag("--strict", options.strict,
                 "with --replay: never forward a request upstream; a request that matches no "
                 "recorded one fails the run (status 5), the first named at exit");
    app.add_flag("--timing", options.timing,
                 "with --replay: keep the recorded delay between a request and its answer");
    app.add_option("--server-port", options.server_port,
                   "with --replay or --diff: the server's port in a capture, for the connections "
                   "whose start it does not hold (default " +
                       std::to_string(SERVER_PORT) + ")")
        ->type_name("N")
        ->transform(countTo("--server-port", 0xFFFF));
    app.add_option("--upstream",
                   "forward requests to the hardware server at HOST:PORT, one connection per "
                   "client, the fault rules applied; with --replay, the unrecorded ones only")
        ->type_name("HOST:PORT")
        ->each([&options](const std::string& text) {
            options.upstream = UpstreamAddress{text, resolveEndpoint("--upstream", text)};
        });
    app.add_option("--diff", options.diff_path,
                   "with --upstream: compare every answer with the recorded one in FILE")
        ->type_name("FILE");
}

// --quiet, --check, the limits, --control, the threads, --seed and --version.
void declareRunning(CLI::App& app, Options& options) {
    app.add_flag("--quiet", options.quiet, "no log lines on standard error");
    app.add_flag("--check", options.check,
                 "read the configuration and the fault rules, report, and exit without listening");
    app.add_option("--exit-after", options.exit_after, "exit after answering N requests")
        ->type_name("N")
        ->transform(countTo("--exit-after", UINT64_MAX));
    app.add_option("--max-connections", options.limits.max_connections,
                   "refuse connections beyond N open at once (default " +
                       std::to_string(Limits{}.max_connections) + ")")
        ->type_name("N")
        ->transform(countTo("--max-connections", 1000000));
    app.add_option("--idle-timeout", options.limits.idle_ms,
                   "close a connection that sent part of a message and then nothing for S "
                   "seconds (default: no limit)")
        ->type_name("S")
        ->transform(millisecondsOf("--idle-timeout"));
    app.add_option("--control", options.control_path,
                   "Unix socket (mode 0600) for adding, removing, listing and clearing fault "
                   "rules and reading counters while running; client: hws-sim ctl PATH ...")
        ->type_name("PATH");
    app.add_option("--threads", options.threads,
                   "serve connections on N threads (default: the cores available, at most 8; " +
                       std::to_string(options.threads) + " here)")
        ->type_name("N")
        ->transform(countTo("--threads", 256));
    app.add_flag("--concurrent", options.concurrent,
                 "answer a connection's pipelined requests as each is ready, so that a delayed "
                 "answer does not hold back the ones behind it (answers may leave out of order)");
    app.add_option("--seed", options.seed,
                   "seed of the rules' probabilities and jitter; default random")
        ->type_name("N")
        ->transform(numberTo("--seed", UINT64_MAX));
    // Asked for, the version and the help win over any bad value: the version is shown as
    // its flag is read, the help before any other option's value is checked.
    app.set_version_flag("--version", simVersion())->trigger_on_parse();
    app.get_help_ptr()->each([](const std::string&) { throw CLI::CallForHelp(); });
}

// The options that go together, or not, each value being good on its own.
void checkTogether(const CLI::App& app, const Options& options) {
    if (!options.record_path.empty() && !options.config_path.empty() &&
        sameFile(options.record_path, options.config_path))
        throw Usage("--record " + options.record_path + ": is the configuration file");
    if (!options.diff_path.empty() && (!options.upstream || !options.replay_path.empty()))
        throw Usage("--diff needs --upstream, and no --replay");
    if ((options.dump || options.strict || options.timing) && options.replay_path.empty())
        throw Usage("--dump, --strict and --timing go with --replay");
    if (options.concurrent && options.upstream)
        throw Usage(
            "--concurrent does not go with --upstream: the upstream is sent one request at a "
            "time");
    if (app.count("--server-port") > 0 && options.replay_path.empty() && options.diff_path.empty())
        throw Usage("--server-port goes with --replay or --diff");
}

// The recorded traffic of --replay or --diff, its notes logged; none without either.
std::optional<Replay> readReplay(const Options& options, Journal& journal) {
    if (options.replay_path.empty() && options.diff_path.empty())
        return std::nullopt;
    try {
        Traffic traffic =
            readTraffic(options.replay_path.empty() ? options.diff_path : options.replay_path,
                        options.server_port);
        for (const std::string& note : traffic.notes) journal.log(note);
        return Replay(std::move(traffic.exchanges));
    } catch (const TrafficError& error) {
        throw Usage(error.what());
    }
}

// The configuration file, or the built-in inventory, and the --fault rules after its own.
SimConfig readConfig(const Options& options) {
    SimConfig config;
    try {
        config = options.config_path.empty() ? parseConfig(DEFAULT_INVENTORY, ".")
                                             : loadConfig(options.config_path);
    } catch (const ConfigError& error) {
        const std::string source =
            options.config_path.empty() ? "built-in inventory" : options.config_path;
        throw Usage(source + ": " + withField(error));
    }
    for (const std::string& option : options.faults) {
        try {
            config.faults.push_back(parseFaultOption(option));
            ++config.option_faults;
        } catch (const ConfigError& error) {
            throw Usage("--fault \"" + option + "\": " + withField(error));
        }
    }
    return config;
}

// For --check: one line of what the configuration holds.
int report(const Options& options, const SimConfig& config) {
    std::cout << "hws-sim: "
              << (options.config_path.empty() ? "built-in inventory" : options.config_path) << ": "
              << config.inventory.vports.size() << " virtual port(s), "
              << config.inventory.queries.size() + config.inventory.manager_queries.size()
              << " query answer(s), " << config.faults.size() << " fault rule(s)" << std::endl;
    return flushOutput();
}

// Serves until a signal or --exit-after ends the run, then logs what it did; the exit status.
int serve(const Options& options, const SimConfig& config, AnswerSource& answers,
          Journal& journal) {
    // A client that goes away while its answer is written must not end the simulator.
    std::signal(SIGPIPE, SIG_IGN);
    // A record that reaches the file size limit fails its write (EFBIG) as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    asio::io_context io(1);
    std::vector<std::unique_ptr<asio::io_context>> others;
    Serving serving;
    serving.concurrent = options.concurrent;
    serving.threads.push_back(&io);
    for (uint64_t i = 1; i < options.threads; ++i) {
        others.push_back(std::make_unique<asio::io_context>(1));
        serving.threads.push_back(others.back().get());
    }
    RunState run_state(config, options.exit_after, options.seed);
    std::optional<Server> server;
    try {
        server.emplace(io, options.listen, run_state, answers, journal, options.limits, serving);
    } catch (const std::system_error& error) {
        throw Refusal(
            "cannot listen on " + endpointText(options.listen) + ": " + error.code().message(),
            EXIT_NO_LISTEN);
    }
    std::optional<ControlServer> control;
    if (!options.control_path.empty()) {
        try {
            control.emplace(io, options.control_path, run_state.rules(), run_state.counters(),
                            run_state.lock(), journal);
        } catch (const std::runtime_error& error) {
            throw Refusal("--control " + options.control_path + ": " + error.what(),
                          EXIT_NO_LISTEN);
        }
        server->onStop([&control] { control->stop(); });
    }
    std::cout << "hws-sim: listening on " << endpointText(server->endpoint()) << std::endl;
    if (flushOutput() != 0)
        return EXIT_OUTPUT;
    runAll(io, others);
    if (answers.choice().diff)
        journal.log(answers.diffTally().summary());
    journal.log(server->summary());
    // The record's lines and the log (the findings of --diff among them) are what a run
    // leaves: one that could not be written is a failed run.
    const bool recorded = journal.closeRecord();
    if (!recorded || journal.logFailed())
        return EXIT_OUTPUT;
    if (options.strict && run_state.misses() > 0) {
        throw Refusal(
            "--strict: " + std::to_string(run_state.misses()) +
                " request(s) matched no recorded one; the first: " + run_state.firstMiss(),
            EXIT_MISSED);
    }
    return 0;
}

int run(int argc, char** argv) {
    CLI::App app{"hws-sim: a simulator of the hardware server, for development, demos and tests."};
    // A flag is given or not: --quiet=3 is refused, not read as a count.
    app.option_defaults()->disable_flag_override();
    Options options;
    declareServing(app, options);
    declareRecorded(app, options);
    declareRunning(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            app.exit(error);
            return flushOutput();
        }
        return fail(hwskit::cliWords(error.what()) + "; see hws-sim --help", EXIT_USAGE);
    }
    checkTogether(app, options);
    Journal journal(options.quiet);
    std::optional<Replay> replay = readReplay(options, journal);
    if (replay && options.dump) {
        for (const Exchange& exchange : replay->exchanges())
            std::cout << dumpLine(exchange) << '\n';
        return flushOutput();
    }
    const SimConfig config = readConfig(options);
    if (options.check)
        return report(options, config);
    if (!options.record_path.empty() && !journal.openRecord(options.record_path))
        throw Usage("--record " + options.record_path + ": cannot create: " + std::strerror(errno));
    AnswerSource::Choice choice;
    choice.replay = replay ? &*replay : nullptr;
    choice.upstream = options.upstream;
    choice.diff = !options.diff_path.empty();
    choice.strict = options.strict;
    choice.timing = options.timing;
    AnswerSource answers(config.inventory, choice, journal);
    return serve(options, config, answers, journal);
}

}  // namespace

// The last line of defence: whatever escapes is one line and a status of its own.
int main(int argc, char** argv) {
    try {
        if (argc > 1 && std::strcmp(argv[1], "ctl") == 0)
            return runCtl(argc - 2, argv + 2);
        return run(argc, argv);
    } catch (const Refusal& refusal) {
        return fail(refusal.what(), refusal.status);
    } catch (const std::exception& error) {
        return fail(std::string("internal error: ") + error.what(), EXIT_INTERNAL);
    } catch (...) {
        return fail("internal error", EXIT_INTERNAL);
    }
}
