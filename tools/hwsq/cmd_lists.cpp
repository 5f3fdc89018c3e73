// bpas, vk-bpas, fsps: the lists of power assemblies and service processors, the latter two
// of one connection manager.
#include <memory>

#include "subcommand.h"

namespace hwsq {

namespace {

const Registration bpas({10, "bpas", "List the power assemblies (retriveBpaList)",
                         [](CLI::App&) -> Run {
                             return [](const Context& context) {
                                 return exchange(context, [] {
                                     return Call([](Face& f) { return f.bpaList(); });
                                 });
                             };
                         }});

using ManagerList = Answer (Face::*)(uint32_t);

Subcommand managerList(int place, const char* name, const char* description, ManagerList method) {
    return {place, name, description, [method](CLI::App& app) -> Run {
                auto manager_text = std::make_shared<std::string>();
                app.add_option("--cm", *manager_text, "Connection manager, 32 bits")
                    ->type_name("N")
                    ->required();
                return [manager_text, method](const Context& context) {
                    const uint32_t manager = parseNumber(*manager_text, 0xFFFFFFFFu, "--cm");
                    return exchange(context, [manager, method] {
                        return [manager, method](Face& face) { return (face.*method)(manager); };
                    });
                };
            }};
}

const Registration vk_bpas(
    managerList(20, "vk-bpas", "List the newer generation's power assemblies (retriveBpaList_VK)",
                &Face::vkBpaList));
const Registration fsps(managerList(30, "fsps", "List the service processors (retriveFspList)",
                                    &Face::fspList));

}  // namespace

}  // namespace hwsq
