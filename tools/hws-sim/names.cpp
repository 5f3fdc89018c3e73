/*
 * Builds the tables that tie the protocol's code names to their numbers, and searches or lists
 * them. Each table is a function-local static, so it is built on its first use and the reference
 * handed out stays good while the program runs. The query codes come from one list of request
 * minors, which serves both as the table of short query names and as the seed for the full
 * request, response and failure names.
 */
#include "names.h"

#include "hs_constants.h"

namespace {

// Holds just the request minor of each triple: the response is that plus 1 and the failure plus 2.
// A query added here reaches both minorNames and queryNames, but isQueryRequest works from its own
// bounds and has to be kept in step.
NameTable queryTriples() {
    // The host's own machine type, model and serial number (47) has no name of its own.
    return {{"BPAS", QUERY_BPAS_REQUEST},
            {"CSPS", QUERY_CSPS_REQUEST},
            {"GLOBAL_CSPS", QUERY_GLOBAL_CSPS_REQUEST},
            {"GLOBAL_BPAS", QUERY_GLOBAL_BPAS_REQUEST},
            {"VERSION", QUERY_VERSION_REQUEST},
            {"FSPS", QUERY_FSPS_REQUEST},
            {"FSP_DATA", QUERY_FSP_DATA_REQUEST},
            {"GLOBAL_IPS", QUERY_GLOBAL_IPS_REQUEST},
            {"REMOTE_CSPS", QUERY_REMOTE_CSPS_REQUEST},
            {"REMOTE_BPAS", QUERY_REMOTE_BPAS_REQUEST},
            {"VSLIPD", QUERY_VSLIPD_REQUEST},
            {"VK_BPAS", QUERY_VK_BPAS_REQUEST},
            {"VK_BPA_DATA", QUERY_VK_BPA_DATA_REQUEST},
            {"IB_SWITCHES", QUERY_IB_SWITCHES_REQUEST}};
}

}  // namespace

const NameTable& majorNames() {
    static const NameTable table{{"HS_QUERY", HS_QUERY},
                                 {"HS_REGISTER", HS_REGISTER},
                                 {"HS_CSP_PASS_THROUGH", HS_CSP_PASS_THROUGH},
                                 {"HS_FSP_MAJOR", HS_FSP_MAJOR},
                                 {"HS_IB_MAJOR", HS_IB_MAJOR},
                                 {"HS_BPA_PASS_THROUGH", HS_BPA_PASS_THROUGH},
                                 {"HS_VSERIAL", HS_VSERIAL},
                                 {"HS_ASYNC", HS_ASYNC},
                                 {"HS_ERROR", HS_ERROR}};
    return table;
}

const NameTable& minorNames() {
    // Filled by a lambda that runs once, so that the table can be const although it is put
    // together in steps.
    static const NameTable table = [] {
        NameTable names;
        for (const NamedValue& triple : queryTriples()) {
            // With BPAS at 17 the three lines add QUERY_BPAS_REQUEST as 17, QUERY_BPAS_RESPONSE as
            // 18 and QUERY_BPAS_FAILURE as 19.
            names.push_back({"QUERY_" + triple.name + "_REQUEST", triple.value});
            names.push_back({"QUERY_" + triple.name + "_RESPONSE", triple.value + 1});
            names.push_back({"QUERY_" + triple.name + "_FAILURE", triple.value + 2});
        }
        // Spelled out one by one, since these names lack the QUERY_ prefix that the loop puts on.
        names.insert(names.end(), {{"BPA_NO_DATA_REQUEST", BPA_NO_DATA_REQUEST},
                                   {"BPA_NO_DATA_RESPONSE", BPA_NO_DATA_RESPONSE},
                                   {"BPA_NO_DATA_FAILURE", BPA_NO_DATA_FAILURE},
                                   {"BPA_DATA_REQUEST", BPA_DATA_REQUEST},
                                   {"BPA_DATA_RESPONSE", BPA_DATA_RESPONSE},
                                   {"BPA_DATA_FAILURE", BPA_DATA_FAILURE},
                                   {"FSP_PASSTHROUGH_RESPONSE", FSP_PASSTHROUGH_RESPONSE},
                                   {"FSP_PASSTHROUGH_FAILURE", FSP_PASSTHROUGH_FAILURE},
                                   {"VK_BPA_PASSTHROUGH_REQUEST", VK_BPA_PASSTHROUGH_REQUEST},
                                   {"VK_BPA_PASSTHROUGH_RESPONSE", VK_BPA_PASSTHROUGH_RESPONSE},
                                   {"VK_BPA_PASSTHROUGH_FAILURE", VK_BPA_PASSTHROUGH_FAILURE}});
        return names;
    }();
    return table;
}

// The names keep their full prefix, HS_ or IB_SWITCH_, and a lookup has to spell it out.
const NameTable& returnCodeNames() {
    static const NameTable table{{"HS_INVALID_PACKET", HS_INVALID_PACKET},
                                 {"HS_INVALID_MAJOR_OPCODE", HS_INVALID_MAJOR_OPCODE},
                                 {"HS_INVALID_MINOR_OPCODE", HS_INVALID_MINOR_OPCODE},
                                 {"HS_BAD_VPORT", HS_BAD_VPORT},
                                 {"HS_MSG_TIME_OUT", HS_MSG_TIME_OUT},
                                 {"HS_BPA_REJECTED_PACKET", HS_BPA_REJECTED_PACKET},
                                 {"HS_BPA_REJECTED_BUSY", HS_BPA_REJECTED_BUSY},
                                 {"HS_FULL_REG_LIST", HS_FULL_REG_LIST},
                                 {"HS_DUPLICATE_REG", HS_DUPLICATE_REG},
                                 {"HS_GLOBAL_CONFIG_ERROR", HS_GLOBAL_CONFIG_ERROR},
                                 {"HS_INVALID_PAYLOAD", HS_INVALID_PAYLOAD},
                                 {"HS_GLOBAL_COMM_ERROR", HS_GLOBAL_COMM_ERROR},
                                 {"HS_INVALID_SESSION_STATE", HS_INVALID_SESSION_STATE},
                                 {"HS_INVALID_CONNECTION_STATE", HS_INVALID_CONNECTION_STATE},
                                 {"HS_NO_VSLIP_ADDRESSES_AVAIL", HS_NO_VSLIP_ADDRESSES_AVAIL},
                                 {"HS_MESSAGE_QUEUE_FLUSHED", HS_MESSAGE_QUEUE_FLUSHED},
                                 {"HS_REG_INVALID_IP", HS_REG_INVALID_IP},
                                 {"IB_SWITCH_ADD_DUPLICATE_IP", IB_SWITCH_ADD_DUPLICATE_IP},
                                 {"IB_SWITCH_REMOVE_INVALID_IP", IB_SWITCH_REMOVE_INVALID_IP},
                                 {"HS_TOO_FEW_PARMS", HS_TOO_FEW_PARMS},
                                 {"HS_FSP_ALREADY_CONNECTED", HS_FSP_ALREADY_CONNECTED},
                                 {"HS_BAD_INPUT_PARM", HS_BAD_INPUT_PARM}};
    return table;
}

// Keyed by the short name: "BPAS" is found here but not in minorNames, which has the same code as
// "QUERY_BPAS_REQUEST".
const NameTable& queryNames() {
    static const NameTable table = queryTriples();
    return table;
}

// Compares whole names, case included, and takes the first entry that fits. An unknown name gives
// nullopt rather than a number, so it cannot be mistaken for a code.
std::optional<unsigned int> lookUp(const NameTable& table, const std::string& name) {
    for (const NamedValue& entry : table) {
        if (entry.name == name)
            return entry.value;
    }
    return std::nullopt;
}

std::string listNames(const NameTable& table) {
    std::string list;
    // The separator goes before each name but the first, so none trails at the end; an empty table
    // gives an empty text.
    for (const NamedValue& entry : table) list += (list.empty() ? "" : ", ") + entry.name;
    return list;
}

// The range test comes with the remainder test because either alone lets other codes through. 20
// passes, as 20 - 17 = 3; 18 is a response and leaves 1; 62 lies past the end. 47 passes too,
// although no table names it.
bool isQueryRequest(unsigned char minor) {
    // The triples run from 17 to 61 in steps of three; 47 is the unnamed one among them.
    return minor >= QUERY_BPAS_REQUEST && minor <= QUERY_IB_SWITCHES_REQUEST &&
           (minor - QUERY_BPAS_REQUEST) % 3 == 0;
}
