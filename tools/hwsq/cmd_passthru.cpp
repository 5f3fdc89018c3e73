// passthru: a command passed through to a power assembly, in the older or the newer
// generation's packet form.
#include <memory>
#include <optional>
#include <utility>

#include "subcommand.h"

namespace hwsq {

namespace {

// Gathers the words of passthru as text and flags, turns port and cage into numbers in run(), and
// lets passThrough() read the command bytes and make the Request for runExchanges(). The call and
// the payload in that Request rest on one shared PassThruCommand. In the newer form the Request
// also gets a note, which uses pairHint() to explain an answer rejected for its minor. Which
// options may go together is left to the parser's excludes() and needs() rules.
struct Options {
    std::string port;
    std::string cage;
    bool no_data = false;
    bool newer = false;
    bool dca = false;
    std::vector<std::string> command;
};

// A newer-form answer rejected for its minor: when that is a minor of the other pair, the
// assembly answers with that pair, which --dca selects or leaves.
std::string pairHint(uint32_t minor, bool dca) {
    // Built with dca flipped only to read the other pair's two minors from it; port 0 and the
    // empty command do not matter, as this request is not sent.
    const hws::Request other = hws::passThroughRequest(0, 0, true, true, !dca, nullptr, 0);
    const unsigned char response = other.good_minor;
    const unsigned char failure = other.bad_minor;
    // A minor outside the other pair gives an empty hint, since switching --dca would not explain
    // it.
    if (minor != response && minor != failure)
        return "";
    const std::string pair = dca ? "FSP_PASSTHROUGH" : "VK_BPA_PASSTHROUGH";
    return "the answer carries " + pair + (minor == response ? "_RESPONSE" : "_FAILURE") +
           ", the " + (minor == response ? "response" : "failure") + " minor of the other pair: " +
           (minor == response ? "" : "the port is unknown or fails, and ") +
           "its assembly answers with " + pair + "_*; " + (dca ? "try without --dca" : "try --dca");
}

// The pass-through's bytes and the request that the protocol core builds of them.
Request passThrough(const Options& o, uint32_t port, unsigned char cage) {
    PassThruCommand pass;
    pass.port = port;
    pass.cage = cage;
    pass.data_expected = !o.no_data;
    pass.newer = o.newer;
    pass.dca = o.dca;
    pass.command =
        o.newer
            ? readByteData(o.command, "DATA", hws::passThroughMaxCommand(true), "the newer form")
            : readByteData(o.command, "DATA", hws::passThroughMaxCommand(false), "the older form");
    // The Request outlives this function, so the command moves into shared storage. pass.command
    // is moved from after this line; what follows reads through c.
    auto shared = std::make_shared<const PassThruCommand>(std::move(pass));
    const PassThruCommand& c = *shared;
    // The payload pointer aliases the command field while sharing ownership of the whole
    // PassThruCommand, so the bytes live as long as either holder and are not copied.
    Request request{[shared](Connection& connection) { return connection.passThrough(*shared); },
                    hws::passThroughRequest(c.port, c.cage, c.data_expected, c.newer, c.dca,
                                            c.command.data(), c.command.size()),
                    std::shared_ptr<const Bytes>(shared, &shared->command), nullptr};
    // dca is captured by value because c refers into the shared object, which this lambda does not
    // keep alive.
    if (c.newer)
        request.note = [dca = c.dca](const HeaderView& answer) {
            return answer.rejected == "minor" ? pairHint(answer.minor.number, dca) : "";
        };
    return request;
}

int run(const Context& context, const Options& o) {
    const uint32_t port = parseNumber(o.port, 0xFFFFFFFFu, "--port");
    // Without --cage the text is empty and the cage is 0; the limit of 255 lets the number fit an
    // unsigned char.
    const auto cage =
        o.cage.empty() ? 0 : static_cast<unsigned char>(parseNumber(o.cage, 255, "--cage"));
    return runExchanges(context, [&o, port, cage] { return passThrough(o, port, cage); });
}

}  // namespace

Subcommand setupPassthru(CLI::App& hwsq) {
    CLI::App* app = hwsq.add_subcommand(
        "passthru", "Pass a command to a power assembly (retriveBpaPassThruCmd)");
    auto o = std::make_shared<Options>();
    app->add_option("--port", o->port, "Virtual port of the power assembly, 32 bits")
        ->type_name("P")
        ->required();
    // Declared before --cage, --no-data and --dca because their rules take this pointer.
    CLI::Option* newer =
        app->add_flag("--newer", o->newer, "Use the newer generation's packet form");
    app->add_option("--cage", o->cage, "Cage, 0 to 255 (older form; default 0)")
        ->type_name("C")
        ->excludes(newer);
    app->add_flag("--no-data", o->no_data, "The command asks for no data (older form)")
        ->excludes(newer);
    app->add_flag("--dca", o->dca, "Expect the answer codes VK_BPA_PASSTHROUGH_* (newer form)")
        ->needs(newer);
    app->add_option("DATA", o->command, "Command bytes: hex, @FILE or -")->required();
    return {app, [o](const Context& context) { return run(context, *o); }};
}

}  // namespace hwsq
