#include "inventory.h"

#include <cstring>

#include "hwsclient_version.h"
#include "request.h"

namespace {

// Room left in an answer's payload for the assembly's data.
size_t dataRoom(PowerAssembly::Generation generation) {
    // Where pass-through data starts depends on the generation, and the bytes before it count
    // against HS_MAX_PAYLOAD.
    return HS_MAX_PAYLOAD - hws::passThroughDataAt(generation == PowerAssembly::Generation::newer);
}

void parseQueries(const Field& queries, Inventory& inventory) {
    for (const auto& [key, value] : queries.members()) {
        uint64_t minor = 0;
        const auto number = numberIn(key, 0xFF);
        // A name is tried before a number, and a number must also pass isQueryRequest(), so a
        // minor code that is no query request is refused.
        if (const auto named = lookUp(queryNames(), key)) {
            minor = *named;
        } else if (number && isQueryRequest(static_cast<unsigned char>(*number))) {
            minor = *number;
        } else {
            value.fail("\"" + key + "\" is no query: use one of " + listNames(queryNames()) +
                       ", or a request minor code such as 47");
        }
        const auto request = static_cast<unsigned char>(minor);
        // Queries that take a manager hold an object of answers keyed by manager number, the
        // others a single answer.
        if (!Inventory::takesManager(request)) {
            inventory.queries[request] = value.bytes();
            continue;
        }
        auto& answers = inventory.manager_queries[request];
        for (const auto& [manager, answer] : value.members()) {
            const auto number = numberIn(manager, 0xFFFFFFFF);
            if (!number)
                answer.fail("\"" + manager + "\" is no connection manager (a 32-bit number)");
            answers[static_cast<uint32_t>(*number)] = answer.bytes();
        }
    }
}

PowerAssembly parseAssembly(const Field& field) {
    field.allowOnly({"generation", "answers_with", "answers"});
    PowerAssembly assembly;
    const std::string generation = field["generation"].text();
    if (generation == "newer") {
        assembly.generation = PowerAssembly::Generation::newer;
        const Field pair = field["answers_with"];
        const std::string name = pair.text();
        if (name == "FSP_PASSTHROUGH") {
            assembly.response_minor = FSP_PASSTHROUGH_RESPONSE;
            assembly.failure_minor = FSP_PASSTHROUGH_FAILURE;
        } else if (name != "VK_BPA_PASSTHROUGH") {
            pair.fail("must be \"VK_BPA_PASSTHROUGH\" or \"FSP_PASSTHROUGH\", not \"" + name +
                      "\"");
        }
    } else if (generation == "older") {
        if (field.has("answers_with")) {
            field["answers_with"].fail("only assemblies of the newer generation have it");
        }
    } else {
        field["generation"].fail("must be \"older\" or \"newer\", not \"" + generation + "\"");
    }
    if (!field.has("answers"))
        return assembly;
    for (const Field& entry : field["answers"].elements()) {
        entry.allowOnly({"command", "status", "data"});
        CannedAnswer answer;
        answer.command = entry["command"].bytes();
        if (entry.has("status"))
            answer.status = static_cast<unsigned char>(entry["status"].number(0xFF));
        if (entry.has("data"))
            answer.data = entry["data"].bytes();
        if (answer.data.size() > dataRoom(assembly.generation)) {
            entry["data"].fail(std::to_string(answer.data.size()) + " bytes, more than the " +
                               std::to_string(dataRoom(assembly.generation)) +
                               " an answer of this generation can carry");
        }
        // Checked before this answer joins the list. answerTo() returns the first match, so a
        // second answer to the same command could never be reached.
        if (assembly.answerTo(answer.command.data(), answer.command.size())) {
            entry["command"].fail("another answer has the same command");
        }
        assembly.answers.push_back(std::move(answer));
    }
    return assembly;
}

}  // namespace

// The command must match in length and in every byte, so a stored command that is only the
// beginning of a longer one does not count. Size 0 matches an empty stored command without
// memcmp(), which needs valid pointers even for 0 bytes.
const CannedAnswer* PowerAssembly::answerTo(const unsigned char* command, size_t size) const {
    for (const CannedAnswer& answer : answers) {
        if (answer.command.size() == size &&
            (size == 0 || std::memcmp(answer.command.data(), command, size) == 0)) {
            return &answer;
        }
    }
    return nullptr;
}

bool Inventory::takesManager(unsigned char minor) {
    return minor == QUERY_VK_BPAS_REQUEST || minor == QUERY_FSPS_REQUEST;
}

const Bytes* Inventory::queryAnswer(unsigned char minor, const unsigned char* payload) const {
    if (!takesManager(minor)) {
        const auto found = queries.find(minor);
        if (found != queries.end())
            return &found->second;
        static const std::string version = simVersion();
        static const Bytes own(version.begin(), version.end());
        return minor == QUERY_VERSION_REQUEST ? &own : nullptr;
    }
    const auto answers = manager_queries.find(minor);
    if (answers == manager_queries.end())
        return nullptr;
    const auto found = answers->second.find(getLe32(payload));
    return found != answers->second.end() ? &found->second : nullptr;
}

// A port whose assembly is of the other generation gives null, just like an unknown port.
const PowerAssembly* Inventory::assembly(uint32_t vport,
                                         PowerAssembly::Generation generation) const {
    const auto found = vports.find(vport);
    return found != vports.end() && found->second.generation == generation ? &found->second
                                                                           : nullptr;
}

std::string simVersion() {
    return "hws-sim " + std::to_string(HWSCLIENT_VERSION_MAJOR) + "." +
           std::to_string(HWSCLIENT_VERSION_MINOR) + "." + std::to_string(HWSCLIENT_VERSION_PATCH);
}

Inventory parseInventory(const Field& root) {
    Inventory inventory;
    if (root.has("queries"))
        parseQueries(root["queries"], inventory);
    if (root.has("vports")) {
        for (const auto& [key, value] : root["vports"].members()) {
            const auto vport = numberIn(key, 0xFFFFFFFF);
            if (!vport)
                value.fail("\"" + key + "\" is no virtual port (a 32-bit number)");
            // Compared as numbers, since two different key texts may stand for one port and the
            // later would replace the earlier unnoticed.
            if (inventory.vports.count(static_cast<uint32_t>(*vport)))
                value.fail("another key names the same virtual port");
            inventory.vports[static_cast<uint32_t>(*vport)] = parseAssembly(value);
        }
    }
    if (root.has("unknown_vport_failure")) {
        const Field field = root["unknown_vport_failure"];
        const std::string name = field.text();
        // FSP_PASSTHROUGH_FAILURE is accepted too, but leaves the default in place.
        if (name == "VK_BPA_PASSTHROUGH_FAILURE") {
            inventory.unknown_vport_failure = VK_BPA_PASSTHROUGH_FAILURE;
        } else if (name != "FSP_PASSTHROUGH_FAILURE") {
            field.fail(
                "must be \"VK_BPA_PASSTHROUGH_FAILURE\" or \"FSP_PASSTHROUGH_FAILURE\", "
                "not \"" +
                name + "\"");
        }
    }
    return inventory;
}
