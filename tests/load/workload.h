// The load test's workload: a table of operations, each a call of a query method with the
// answer the simulator's inventory gives it, or the fault that a rule of the simulator's
// configuration applies to it and the result code that fault must give.
#ifndef HWS_LOAD_WORKLOAD_H
#define HWS_LOAD_WORKLOAD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HwServrComm.h"

namespace hwsload {

using Bytes = std::vector<unsigned char>;

enum class Call { bpa_list, bpa_list_vk, fsp_list, query, pass_thru, pass_thru_vk };

struct Operation {
    std::string name;
    Call call;
    unsigned char minor = 0;   // query: the request minor (response +1, failure +2)
    uint32_t vport = 0;        // pass-through: the virtual port; lists: the connection manager
    bool dca = false;          // newer pass-through: the assembly answers with the VK codes
    Bytes command{};           // pass-through: the command
    size_t request_size = 0;   // query: request payload bytes
    Bytes answer{};            // the inventory's answer: a query's payload, a command's data
    unsigned char status = 0;  // pass-through: the assembly's status byte
    std::string fault{};       // the fault rule's JSON keys beyond the match, or empty
    int expected_rc = 0;       // what a faulty or failing operation must give
};

// The operations, in the order a thread draws them from.
const std::vector<Operation>& operations();

// The simulator's configuration: the inventory and fault rules of `operations()`.
std::string simulatorConfig();

// Runs `op` on `client`. Empty when the outcome is what the operation promises, else what
// went wrong. `*rc` receives the result code.
std::string run(HwServrComm& client, const Operation& op, int* rc);

}  // namespace hwsload

#endif  // HWS_LOAD_WORKLOAD_H
