// What the simulated hardware server knows: the answers to its queries and the power
// assemblies behind its virtual ports.
#ifndef HWS_SIM_INVENTORY_H
#define HWS_SIM_INVENTORY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config_field.h"
#include "hs_constants.h"
#include "kit.h"

// An assembly's answer to one command: its status byte and the data after it.
struct CannedAnswer {
    Bytes command;
    unsigned char status = 0;
    Bytes data;
};

struct PowerAssembly {
    enum class Generation { older, newer };

    Generation generation = Generation::older;
    // The newer generation's assemblies answer with one of two pairs of minor codes.
    unsigned char response_minor = VK_BPA_PASSTHROUGH_RESPONSE;
    unsigned char failure_minor = VK_BPA_PASSTHROUGH_FAILURE;
    std::vector<CannedAnswer> answers;

    // The canned answer to `command`, or null: the assembly then echoes it with status 0.
    const CannedAnswer* answerTo(const unsigned char* command, size_t size) const;
};

struct Inventory {
    // Answers by request minor, for the queries that take no connection manager.
    std::map<unsigned char, Bytes> queries;
    // Answers by request minor and connection manager (the 4-byte request payload).
    std::map<unsigned char, std::map<uint32_t, Bytes>> manager_queries;
    std::map<uint32_t, PowerAssembly> vports;
    // The failure minor of a newer-form pass-through to a virtual port the inventory lacks;
    // by default that of the pair a client expects unless told otherwise (hwsq without --dca).
    unsigned char unknown_vport_failure = FSP_PASSTHROUGH_FAILURE;

    // The newer generation's BPA list and the FSP list are kept per connection manager.
    static bool takesManager(unsigned char minor);
    // The answer to query `minor` whose request payload is `payload` (4 bytes for those that
    // take a connection manager), or null when the inventory has none; the version query's
    // is simVersion() then.
    const Bytes* queryAnswer(unsigned char minor, const unsigned char* payload) const;
    // The assembly of `generation` behind `vport`, or null.
    const PowerAssembly* assembly(uint32_t vport, PowerAssembly::Generation generation) const;
};

// The simulator's name and version, "hws-sim 1.2.0" (the project's version): what --version
// prints, and the answer to the version query of an inventory that names none.
std::string simVersion();

// Reads the inventory's fields of the configuration: "queries", "vports" and
// "unknown_vport_failure", all optional (an assembly's "generation", and a newer one's
// "answers_with", are required).
Inventory parseInventory(const Field& root);

#endif  // HWS_SIM_INVENTORY_H
