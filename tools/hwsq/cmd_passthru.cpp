// passthru: a command passed through to a power assembly, in the older or the newer
// generation's packet form.
#include <memory>
#include <optional>
#include <utility>

#include "HwServrComm.h"
#include "hs_constants.h"
#include "subcommand.h"
#include "traces.h"

namespace hwsq {

namespace {

// The newer form's inner header, before the command and before the answer's status.
const size_t kInnerHeader = 24;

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
    const unsigned char response = dca ? FSP_PASSTHROUGH_RESPONSE : VK_BPA_PASSTHROUGH_RESPONSE;
    const unsigned char failure = dca ? FSP_PASSTHROUGH_FAILURE : VK_BPA_PASSTHROUGH_FAILURE;
    if (minor != response && minor != failure)
        return "";
    const std::string pair = dca ? "FSP_PASSTHROUGH" : "VK_BPA_PASSTHROUGH";
    return "the answer carries " + pair + (minor == response ? "_RESPONSE" : "_FAILURE") +
           ", the " + (minor == response ? "response" : "failure") + " minor of the other pair: " +
           (minor == response ? "" : "the port is unknown or fails, and ") +
           "its assembly answers with " + pair + "_*; " + (dca ? "try without --dca" : "try --dca");
}

// The minor of an answer rejected for it: as the Client reports it, or as the library's records
// since `mark` name it.
std::optional<uint32_t> rejectedMinor(const Answer& answer, const RequestShape& shape,
                                      size_t mark) {
    if (answer.rejected_minor)
        return answer.rejected_minor;
    const HeaderView view =
        answerView(shape, requestView(shape, 0), answer, tracesSince(mark), false);
    if (view.rejected != "minor")
        return std::nullopt;
    return view.minor.number;
}

int run(const Context& context, const Options& o) {
    const uint32_t port = parseNumber(o.port, 0xFFFFFFFFu, "--port");
    const auto cage =
        o.cage.empty() ? 0 : static_cast<unsigned char>(parseNumber(o.cage, 255, "--cage"));
    return exchange(context, [&o, port, cage]() -> Request {
        Bytes command = o.newer
                            ? readByteData(o.command, "DATA", kMaxNewerCommand, "the newer form")
                            : readByteData(o.command, "DATA", kMaxPayload, "the older form");
        RequestShape shape;
        shape.vport = port;
        if (o.newer) {
            shape.major = HS_FSP_MAJOR;
            shape.minor = VK_BPA_PASSTHROUGH_REQUEST;
            shape.response = o.dca ? VK_BPA_PASSTHROUGH_RESPONSE : FSP_PASSTHROUGH_RESPONSE;
            shape.failure = o.dca ? VK_BPA_PASSTHROUGH_FAILURE : FSP_PASSTHROUGH_FAILURE;
            shape.length = kInnerHeader + command.size();
        } else {
            shape.major = HS_BPA_PASS_THROUGH;
            shape.minor = o.no_data ? BPA_NO_DATA_REQUEST : BPA_DATA_REQUEST;
            shape.response = o.no_data ? BPA_NO_DATA_RESPONSE : BPA_DATA_RESPONSE;
            shape.failure = o.no_data ? BPA_NO_DATA_FAILURE : BPA_DATA_FAILURE;
            shape.cage = cage;
            shape.length = command.size();
        }
        PassThruCommand pass;
        pass.port = port;
        pass.cage = cage;
        pass.data_expected = !o.no_data;
        pass.newer = o.newer;
        pass.dca = o.dca;
        pass.command = std::move(command);
        const Call call = [pass, shape](Face& face) {
            const size_t mark = traceMark();
            Answer answer = face.passThrough(pass);
            if (!answer.completed && pass.newer && answer.rc == HWS_RC_BAD_RESPONSE)
                if (const auto minor = rejectedMinor(answer, shape, mark))
                    answer.note = pairHint(*minor, pass.dca);
            return answer;
        };
        return {call, shape};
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
