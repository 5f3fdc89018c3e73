/*
 * Defines the operations of the load test in one table and uses it for both ends of the exchange.
 * simulatorConfig turns the table into the JSON that hws-sim answers from, and run performs one
 * operation on a client and checks the outcome against the same entry. Because both sides read the
 * same entry, a changed answer or status needs editing in one place. A fault is matched by query
 * minor or virtual port, so each faulty operation needs a minor or port that no healthy one uses.
 */
#include "workload.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "hs_constants.h"
#include "hwskit/hex.h"

namespace hwsload {

namespace {

// Byte i is seed * 31 + i * 7, cut to eight bits, so seed 1 gives 31, 38, 45 and seed 2 starts at
// 62. Neighbouring seeds start differently, which makes one operation's answer distinguishable
// from another's.
Bytes pattern(size_t n, unsigned seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(seed * 31 + i * 7);
    return out;
}

std::string vportKey(uint32_t vport) {
    char text[16];
    // Four is a minimum width: 0x101 becomes "0x0101", and a larger number prints in full. Even
    // eight digits fit in the buffer.
    snprintf(text, sizeof text, "0x%04x", vport);
    return text;
}

// This port is left out of the simulator's configuration, so a request to it has to come back as
// HS_BAD_VPORT.
const uint32_t UNKNOWN_VPORT = 0x0999;

std::vector<Operation> makeOperations() {
    std::vector<Operation> ops;
    auto query = [&](std::string name, unsigned char minor, size_t answer, std::string fault = "",
                     int rc = 0) {
        Operation op{name, Call::query, minor};
        op.answer = pattern(answer, minor);
        op.fault = std::move(fault);
        op.expected_rc = rc;
        ops.push_back(op);
        // The pointer is valid until the next push_back, which may move the elements, so it must
        // be used immediately.
        return &ops.back();
    };
    auto pass = [&](std::string name, Call call, uint32_t vport, unsigned char command, size_t data,
                    unsigned char status, std::string fault = "", int rc = 0) {
        Operation op{name, call};
        op.vport = vport;
        // Among the newer pass-throughs, odd ports set this flag: 0x0201 does and 0x0202 does not.
        // For the older kind it stays false. The same flag picks the family of codes the simulator
        // answers with.
        op.dca = call == Call::pass_thru_vk && (vport & 1);
        op.command = {command};
        // Seeding with port plus command gives two commands on one port different data.
        op.answer = pattern(data, vport + command);
        op.status = status;
        op.fault = std::move(fault);
        op.expected_rc = rc;
        ops.push_back(op);
    };
    // Answers as the inventory has them.
    ops.push_back({"global BPA list", Call::bpa_list});
    ops.back().answer = pattern(300, 1);
    // For the two list calls that take a manager number, the vport field carries that number.
    ops.push_back({"newer BPA list, manager 1", Call::bpa_list_vk, 0, 1});
    ops.back().answer = pattern(120, 2);
    ops.push_back({"FSP list, manager 2", Call::fsp_list, 0, 2});
    ops.back().answer = pattern(200, 3);
    query("version", QUERY_VERSION_REQUEST, 20);
    query("host type, empty answer", 47, 0);
    pass("older pass-through", Call::pass_thru, 0x0101, 0x01, 50, 0);
    pass("older pass-through, status 6", Call::pass_thru, 0x0101, 0x02, 0, 6);
    pass("newer pass-through, VK codes", Call::pass_thru_vk, 0x0201, 0x01, 80, 0);
    pass("newer pass-through, FSP codes", Call::pass_thru_vk, 0x0202, 0x01, 10, 3);
    pass("unknown virtual port", Call::pass_thru, UNKNOWN_VPORT, 0x01, 0, 0, "", HS_BAD_VPORT);
    // Faults, each bound to its own query minor or virtual port.
    query("answer 25 ms late", QUERY_CSPS_REQUEST, 64, R"("kind": "delay_header", "ms": 25)");
    query("answer in pieces", QUERY_GLOBAL_CSPS_REQUEST, 100,
          R"("kind": "split", "piece": 16, "gap_ms": 1)");
    // The 34 bytes cover the 30-byte response header and four bytes of the payload, so the header
    // is accepted and the payload read fails.
    query("closed in the payload", QUERY_FSP_DATA_REQUEST, 100,
          R"("kind": "close_after", "bytes": 34)", 1205);
    query("wrong correlator", QUERY_GLOBAL_IPS_REQUEST, 40,
          R"("kind": "wrong", "field": "correlator")", 1202);
    // The code in the failure answer is expected to reach the caller as the result, unlike the
    // malformed answers, which give 1202.
    query("failure answer", QUERY_REMOTE_CSPS_REQUEST, 10, R"("kind": "failure", "rc": 1005)",
          HS_BPA_REJECTED_PACKET);
    query("HS_ERROR with payload", QUERY_REMOTE_BPAS_REQUEST, 10,
          R"("kind": "hs_error", "payload": "0102030405060708")", 1202);
    // Back-pressure: the server stops reading after the header of a 65535-byte request.
    query("server stops reading", QUERY_VSLIPD_REQUEST, 30, R"("kind": "stall", "ms": 20)")
        ->request_size = 0xFFFF;
    query("payload 15 ms late", QUERY_VK_BPA_DATA_REQUEST, 500,
          R"("kind": "delay_payload", "ms": 15)");
    query("wrong minor", QUERY_IB_SWITCHES_REQUEST, 12, R"("kind": "wrong", "field": "minor")",
          1202);
    pass("answer to the previous request", Call::pass_thru, 0x0301, 0x01, 8, 0,
         R"("kind": "stale")", 1202);
    // Closing before the first header byte gives the same 1205 as closing within the payload.
    pass("closed before the answer", Call::pass_thru_vk, 0x0303, 0x01, 8, 0,
         R"("kind": "close_after", "bytes": 0)", 1205);
    // Status 2 is not a failure here: expected_rc stays 0, and run expects the status itself as
    // the result code.
    pass("pass-through byte by byte", Call::pass_thru, 0x0305, 0x01, 40, 2,
         R"("kind": "split", "piece": 1)");
    return ops;
}

// Maps an operation to the client method that performs it. The request buffer belongs to the
// caller and must outlive the call.
unsigned char* call(HwServrComm& client, const Operation& op, Bytes& request, int* rc) {
    switch (op.call) {
        case Call::bpa_list:
            return client.retriveBpaList(rc);
        case Call::bpa_list_vk:
            return client.retriveBpaList_VK(rc, op.vport);
        case Call::fsp_list:
            return client.retriveFspList(rc, op.vport);
        case Call::query:
            // The response minor is the request's plus one and the failure minor plus two, so
            // request 47 accepts 48 or 49. An empty request is passed as a null pointer with size
            // 0.
            return client.retriveHSQuery(rc, op.minor, static_cast<unsigned char>(op.minor + 1),
                                         static_cast<unsigned char>(op.minor + 2),
                                         request.empty() ? nullptr : request.data(),
                                         static_cast<unsigned short>(request.size()));
        case Call::pass_thru:
        case Call::pass_thru_vk:
            return client.retriveBpaPassThruCmd(rc, op.vport, 0, true, request.data(),
                                                static_cast<unsigned short>(request.size()),
                                                op.call == Call::pass_thru_vk, op.dca);
    }
    return nullptr;
}

}  // namespace

const std::vector<Operation>& operations() {
    // A local static is initialised once even if several threads arrive together. After that the
    // table is only read, so client threads share it without a lock.
    static const std::vector<Operation> ops = makeOperations();
    return ops;
}

std::string simulatorConfig() {
    std::string queries, faults;
    // Keyed by port because several operations may share one: both commands on 0x0101 end up in a
    // single answers list.
    std::map<uint32_t, std::string> vports;  // the JSON of each assembly's answers
    std::map<uint32_t, std::string> assemblies;
    // The separator goes before each item except the first, so the JSON has no trailing comma.
    auto add = [](std::string& list, const std::string& item) {
        list += (list.empty() ? "\n    " : ",\n    ") + item;
    };
    for (const Operation& op : operations()) {
        const std::string data = "{\"hex\": \"" + hwskit::toHex(op.answer) + "\"}";
        switch (op.call) {
            case Call::bpa_list:
                add(queries, "\"GLOBAL_BPAS\": " + data);
                break;
            case Call::bpa_list_vk:
                // Each operation of this kind writes a VK_BPAS key of its own, so a second one in
                // the table would duplicate the key. The FSPS case below works the same way.
                add(queries, "\"VK_BPAS\": {\"" + std::to_string(op.vport) + "\": " + data + "}");
                break;
            case Call::fsp_list:
                add(queries, "\"FSPS\": {\"" + std::to_string(op.vport) + "\": " + data + "}");
                break;
            case Call::query:
                add(queries, "\"" + std::to_string(op.minor) + "\": " + data);
                // Major 16 is 0x10, the query major. The fault text holds bare JSON members and is
                // therefore wrapped in braces with its match fields.
                if (!op.fault.empty())
                    add(faults, "{\"major\": 16, \"minor\": " + std::to_string(op.minor) + ", " +
                                    op.fault + "}");
                break;
            case Call::pass_thru:
            case Call::pass_thru_vk: {
                if (op.vport == UNKNOWN_VPORT)
                    break;
                const bool newer = op.call == Call::pass_thru_vk;
                // Operations on the same port overwrite this entry, so they must agree on the
                // generation and the flag.
                assemblies[op.vport] =
                    std::string("\"generation\": \"") + (newer ? "newer" : "older") + "\"" +
                    (newer ? std::string(", \"answers_with\": \"") +
                                 (op.dca ? "VK_BPA_PASSTHROUGH" : "FSP_PASSTHROUGH") + "\""
                           : "");
                add(vports[op.vport], "{\"command\": \"" + hwskit::toHex(op.command) +
                                          "\", \"status\": " + std::to_string(op.status) +
                                          ", \"data\": " + data + "}");
                if (!op.fault.empty())
                    add(faults, "{\"vport\": " + std::to_string(op.vport) + ", " + op.fault + "}");
                break;
            }
        }
    }
    std::string assembly_list;
    // Both maps receive a port in the same case above, so each assembly listed here has at least
    // one answer.
    for (const auto& [vport, fields] : assemblies)
        add(assembly_list,
            "\"" + vportKey(vport) + "\": {" + fields + ", \"answers\": [" + vports[vport] + "]}");
    return "{\n  \"queries\": {" + queries + "\n  },\n  \"vports\": {" + assembly_list +
           "\n  },\n  \"faults\": [" + faults + "\n  ]\n}\n";
}

std::string run(HwServrComm& client, const Operation& op, int* rc) {
    // A query sends request_size filler bytes, and the pass-through calls send their command. The
    // list calls do not use the request.
    Bytes request = op.call == Call::query ? Bytes(op.request_size, 0x33) : op.command;
    *rc = -1;
    const unsigned char* got = call(client, op, request, rc);
    const bool pass_thru = op.call == Call::pass_thru || op.call == Call::pass_thru_vk;
    // An expected failure must return no buffer along with the exact code; a buffer with the right
    // code is still reported.
    if (op.expected_rc != 0) {
        if (got != nullptr || *rc != op.expected_rc)
            return "expected the failure " + std::to_string(op.expected_rc) + ", got rc " +
                   std::to_string(*rc) + (got ? " with a buffer" : "");
        return "";
    }
    // A pass-through reports the status byte as its result code, so a non-zero value such as 6 can
    // be a correct answer.
    const int expected = pass_thru ? op.status : 0;
    if (*rc != expected)
        return "result code " + std::to_string(*rc);
    // The payload length of a pass-through includes bytes ahead of the data, 2 for the older form
    // and 26 for the newer. A newer answer with 80 data bytes must therefore report 106.
    const size_t offset = !pass_thru ? 0 : op.call == Call::pass_thru ? 2 : 26;
    const size_t length = client.getPayloadLength();
    if (length != offset + op.answer.size())
        return "payload length " + std::to_string(length) + ", expected " +
               std::to_string(offset + op.answer.size());
    // An empty payload must come without a buffer. An older pass-through without data does not end
    // here, as its length is still 2.
    if (length == 0)
        return got == nullptr ? "" : "a buffer for an empty answer";
    if (got == nullptr ||
        (!op.answer.empty() && std::memcmp(got, op.answer.data(), op.answer.size()) != 0))
        return "the answer differs from the inventory's";
    return "";
}

}  // namespace hwsload
