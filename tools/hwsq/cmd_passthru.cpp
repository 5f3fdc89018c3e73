// passthru: a command passed through to a power assembly, in the older or the newer
// generation's packet form.
#include <memory>
#include <optional>

#include "HwServrComm.h"
#include "hs_constants.h"
#include "hwskit/header.h"
#include "subcommand.h"
#include "traces.h"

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

// The header that the pass-through's rejection record carries, as its last 60 hex digits.
std::optional<hwskit::Header> rejectedHeader(const std::vector<std::string>& records) {
    const std::string tag = " | data[30]=";
    for (const std::string& record : records) {
        const size_t at = record.rfind(tag);
        if (record.find("Failed parsePacketHeader()") == std::string::npos ||
            at == std::string::npos || record.size() != at + tag.size() + 2 * HS_HEADER_SIZE)
            continue;
        Bytes wire;
        for (size_t i = at + tag.size(); i < record.size(); i += 2)
            wire.push_back(
                static_cast<unsigned char>(std::stoul(record.substr(i, 2), nullptr, 16)));
        return hwskit::decodeHeader(wire.data());
    }
    return std::nullopt;
}

// A newer-form answer rejected for its minor: when it is the other pair's failure minor, the
// assembly answers with that pair, which --dca selects or leaves.
std::string pairHint(const std::vector<std::string>& records, bool dca) {
    const auto header = rejectedHeader(records);
    const unsigned char other = dca ? FSP_PASSTHROUGH_FAILURE : VK_BPA_PASSTHROUGH_FAILURE;
    if (!header || header->major != HS_FSP_MAJOR || header->minor != other)
        return "";
    return std::string("the answer carries ") +
           (dca ? "FSP_PASSTHROUGH_FAILURE" : "VK_BPA_PASSTHROUGH_FAILURE") +
           ", the failure minor of the other pair: the port is unknown or fails, and its "
           "assembly answers with " +
           (dca ? "FSP_PASSTHROUGH_*; try without --dca" : "VK_BPA_PASSTHROUGH_*; try --dca");
}

int run(const Context& context, const Options& o) {
    const uint32_t port = parseNumber(o.port, 0xFFFFFFFFu, "--port");
    const auto cage =
        o.cage.empty() ? 0 : static_cast<unsigned char>(parseNumber(o.cage, 255, "--cage"));
    return exchange(context, [&o, port, cage]() -> Call {
        Bytes command = o.newer
                            ? readByteData(o.command, "DATA", kMaxNewerCommand, "the newer form")
                            : readByteData(o.command, "DATA", kMaxPayload, "the older form");
        return [&o, port, cage, command](HwServrComm& comm) mutable {
            Answer answer;
            const size_t mark = traceMark();
            unsigned char* result = comm.retriveBpaPassThruCmd(
                &answer.rc, port, cage, !o.no_data, command.data(),
                static_cast<unsigned short>(command.size()), o.newer, o.dca);
            answer.completed = result != nullptr;
            answer.status = answer.completed;
            if (answer.completed) {
                // The answer data follows the status and, in the newer form, its inner header.
                const size_t skipped = o.newer ? 26 : 2;
                answer.bytes.assign(result, result + (comm.getPayloadLength() - skipped));
            } else if (o.newer && answer.rc == HWS_RC_BAD_RESPONSE) {
                answer.note = pairHint(tracesSince(mark), o.dca);
            }
            return answer;
        };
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
