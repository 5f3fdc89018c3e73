// bpas, vk-bpas, fsps: the lists of power assemblies and service processors, the latter two
// of one connection manager.
#include <memory>

#include "hs_constants.h"
#include "subcommand.h"

namespace hwsq {

namespace {

// A list query of the library: major HS_QUERY, virtual port and cage 0.
RequestShape listShape(unsigned char request, size_t length) {
    RequestShape shape;
    shape.major = HS_QUERY;
    shape.minor = request;
    shape.response = static_cast<unsigned char>(request + 1);
    shape.failure = static_cast<unsigned char>(request + 2);
    shape.length = length;
    return shape;
}

const Registration bpas({10, "bpas", "List the power assemblies (retriveBpaList)",
                         [](CLI::App&) -> Run {
                             return [](const Context& context) {
                                 return exchange(context, [] {
                                     return Request{[](Face& face) { return face.bpaList(); },
                                                    listShape(QUERY_GLOBAL_BPAS_REQUEST, 0)};
                                 });
                             };
                         }});

using ManagerList = Answer (Face::*)(uint32_t);

Subcommand managerList(int place, const char* name, const char* description, ManagerList method,
                       unsigned char request) {
    return {place, name, description, [method, request](CLI::App& app) -> Run {
                auto manager_text = std::make_shared<std::string>();
                app.add_option("--cm", *manager_text, "Connection manager, 32 bits")
                    ->type_name("N")
                    ->required();
                return [manager_text, method, request](const Context& context) {
                    const uint32_t manager = parseNumber(*manager_text, 0xFFFFFFFFu, "--cm");
                    return exchange(context, [manager, method, request] {
                        return Request{
                            [manager, method](Face& face) { return (face.*method)(manager); },
                            listShape(request, 4)};
                    });
                };
            }};
}

const Registration vk_bpas(
    managerList(20, "vk-bpas", "List the newer generation's power assemblies (retriveBpaList_VK)",
                &Face::vkBpaList, QUERY_VK_BPAS_REQUEST));
const Registration fsps(managerList(30, "fsps", "List the service processors (retriveFspList)",
                                    &Face::fspList, QUERY_FSPS_REQUEST));

}  // namespace

}  // namespace hwsq
