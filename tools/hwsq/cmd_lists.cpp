// bpas, vk-bpas, fsps: the lists of power assemblies and service processors, the latter two
// of one connection manager.
#include <memory>

#include "HwServrComm.h"
#include "subcommand.h"

namespace hwsq {

namespace {

Answer bpaList(HwServrComm& comm) {
    int rc = 0;
    unsigned char* list = comm.retriveBpaList(&rc);
    return payloadAnswer(comm, rc, list);
}

const Registration bpas({10, "bpas", "List the power assemblies (retriveBpaList)",
                         [](CLI::App&) -> Run {
                             return [](const Context& context) {
                                 return exchange(context, [] { return Call(bpaList); });
                             };
                         }});

using ManagerList = unsigned char* (HwServrComm::*)(int*, unsigned long);

Subcommand managerList(int place, const char* name, const char* description, ManagerList method) {
    return {place, name, description, [method](CLI::App& app) -> Run {
                auto manager_text = std::make_shared<std::string>();
                app.add_option("--cm", *manager_text, "Connection manager, 32 bits")
                    ->type_name("N")
                    ->required();
                return [manager_text, method](const Context& context) {
                    const uint32_t manager = parseNumber(*manager_text, 0xFFFFFFFFu, "--cm");
                    return exchange(context, [manager, method] {
                        return [manager, method](HwServrComm& comm) {
                            int rc = 0;
                            unsigned char* list = (comm.*method)(&rc, manager);
                            return payloadAnswer(comm, rc, list);
                        };
                    });
                };
            }};
}

const Registration vk_bpas(
    managerList(20, "vk-bpas", "List the newer generation's power assemblies (retriveBpaList_VK)",
                &HwServrComm::retriveBpaList_VK));
const Registration fsps(managerList(30, "fsps", "List the service processors (retriveFspList)",
                                    &HwServrComm::retriveFspList));

}  // namespace

}  // namespace hwsq
