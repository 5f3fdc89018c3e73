// passthru: a command passed through to a power assembly, in the older or the newer
// generation's packet form.
#include <memory>
#include <utility>

#include "subcommand.h"

namespace hwsq {

namespace {

struct Options {
    std::string port;
    std::string cage;
    bool no_data = false;
    bool newer = false;
    bool dca = false;
    std::vector<std::string> command;
};

int run(const Context& context, const Options& o) {
    const uint32_t port = parseNumber(o.port, 0xFFFFFFFFu, "--port");
    const auto cage =
        o.cage.empty() ? 0 : static_cast<unsigned char>(parseNumber(o.cage, 255, "--cage"));
    return exchange(context, [&o, port, cage]() -> Call {
        Bytes command = o.newer
                            ? readByteData(o.command, "DATA", kMaxNewerCommand, "the newer form")
                            : readByteData(o.command, "DATA", kMaxPayload, "the older form");
        PassThruCommand pass;
        pass.port = port;
        pass.cage = cage;
        pass.data_expected = !o.no_data;
        pass.newer = o.newer;
        pass.dca = o.dca;
        pass.command = std::move(command);
        return [pass](Face& face) { return face.passThrough(pass); };
    });
}

const Registration passthru(
    {50, "passthru", "Pass a command to a power assembly (retriveBpaPassThruCmd)",
     [](CLI::App& app) -> Run {
         auto o = std::make_shared<Options>();
         app.add_option("--port", o->port, "Virtual port of the power assembly, 32 bits")
             ->type_name("P")
             ->required();
         CLI::Option* newer =
             app.add_flag("--newer", o->newer, "Use the newer generation's packet form");
         app.add_option("--cage", o->cage, "Cage, 0 to 255 (older form; default 0)")
             ->type_name("C")
             ->excludes(newer);
         app.add_flag("--no-data", o->no_data, "The command asks for no data (older form)")
             ->excludes(newer);
         app.add_flag("--dca", o->dca, "Expect the answer codes VK_BPA_PASSTHROUGH_* (newer form)")
             ->needs(newer);
         app.add_option("DATA", o->command, "Command bytes: hex, @FILE or -")->required();
         return [o](const Context& context) { return run(context, *o); };
     }});

}  // namespace

}  // namespace hwsq
