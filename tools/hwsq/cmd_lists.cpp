// bpas, vk-bpas, fsps: the lists of power assemblies and service processors, the latter two
// of one connection manager.
#include <memory>

#include "subcommand.h"

namespace hwsq {

namespace {

using ManagerList = Answer (Connection::*)(uint32_t);
using ManagerRequest = hws::Request (*)(uint32_t);

// Sets up three list subcommands, each with an action that hands runExchanges() a factory of
// Requests. A Request pairs the lambda that makes the call on a Connection with the same request
// as built by the protocol core. The two lists that need a connection manager share this function
// and differ in the method pointer and builder passed in; the third takes no option and builds its
// Request directly.
Subcommand managerList(CLI::App& hwsq, const char* name, const char* description,
                       ManagerList method, ManagerRequest build) {
    CLI::App* app = hwsq.add_subcommand(name, description);
    // Held by shared pointer because the parser fills it after this function has returned; the
    // action's copy keeps it alive until then.
    auto manager_text = std::make_shared<std::string>();
    app->add_option("--cm", *manager_text, "Connection manager, 32 bits")
        ->type_name("N")
        ->required();
    return {app, [manager_text, method, build](const Context& context) {
                // Converted once, ahead of runExchanges(), so every Request of the run uses the
                // same number.
                const uint32_t manager = parseNumber(*manager_text, 0xFFFFFFFFu, "--cm");
                return runExchanges(context, [manager, method, build] {
                    return Request{[manager, method](Connection& connection) {
                                       return (connection.*method)(manager);
                                   },
                                   build(manager), nullptr, nullptr};
                });
            }};
}

}  // namespace

Subcommand setupBpas(CLI::App& hwsq) {
    CLI::App* app = hwsq.add_subcommand("bpas", "List the power assemblies (retriveBpaList)");
    return {app, [](const Context& context) {
                return runExchanges(context, [] {
                    return Request{[](Connection& connection) { return connection.bpaList(); },
                                   hws::bpaListRequest(), nullptr, nullptr};
                });
            }};
}

Subcommand setupVkBpas(CLI::App& hwsq) {
    // The method makes the call and the builder describes it, so both must stand for the same
    // request.
    return managerList(hwsq, "vk-bpas",
                       "List the newer generation's power assemblies (retriveBpaList_VK)",
                       &Connection::vkBpaList, hws::vkBpaListRequest);
}

Subcommand setupFsps(CLI::App& hwsq) {
    return managerList(hwsq, "fsps", "List the service processors (retriveFspList)",
                       &Connection::fspList, hws::fspListRequest);
}

}  // namespace hwsq
