/*
 * Translates result codes into a name, a help text and an exit status, and names back into codes.
 * The lookups share one table, built on first use from the library's list of codes and then
 * hwskit's names of the hardware server's codes, with help joined on by value from kHelp. The exit
 * status is not stored but worked out by exitFor, so a code without a name gets one as well. Codes
 * are held as int, as callers receive them, while help is looked up by the unsigned value.
 */
#include "result_names.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "HwServrComm.h"
#include "hs_constants.h"
#include "hwskit/names.h"

namespace hwsq {

namespace {

// Owns no text: the pointers refer to string literals or to hwskit's strings, which have to
// outlive the table.
struct Entry {
    int code;
    const char* name;
    const char* help;
};

// The hardware server's return codes are unsigned 32-bit values; the library hands them to
// its caller as an int.
constexpr int asInt(unsigned int code) {
    // Values above 0x7fffffff turn negative, so 0xffffffff is stored as -1 and compares equal to
    // what the library returned.
    return static_cast<int>(code);
}

// What helps on after each code; the names and the library's values come from the one list of
// codes, hs_codes.def.
struct Help {
    // Unsigned, so that the hardware server's constants fit as they are written, without asInt.
    unsigned int code;
    const char* help;
};
// The order has no meaning, but a value listed twice would show only its first text.
const Help kHelp[] = {
    {HWS_RC_NO_HOSTNAME, "the name localhost could not be resolved; check /etc/hosts"},
    {HWS_RC_NO_CONNECTION, "no hardware server is listening on localhost:8877; is it running?"},
    {HWS_RC_BAD_RESPONSE,
     "the hardware server's answer was rejected or did not arrive in time; --trace shows which"},
    {HWS_RC_NO_BUFFER, "no memory for the request or the answer"},
    {HWS_RC_WRITE_FAILED,
     "the request could not be sent to the hardware server; --trace shows why"},
    {HWS_RC_CONNECTION_CLOSED,
     "the hardware server closed the connection before it answered; see its log"},
    {HWS_RC_TIMED_OUT,
     "the hardware server did not answer in time: within --timeout, or an exchange's --wait"},
    {HWS_RC_CANCELLED, "the program cancelled the call (hwsclient::AsyncClient); hwsq never does"},
    {HS_INVALID_PACKET, "the hardware server found the request malformed"},
    {HS_INVALID_MAJOR_OPCODE, "the hardware server does not know the request's major code"},
    {HS_INVALID_MINOR_OPCODE,
     "the hardware server does not know the request's minor code; check the query codes"},
    {HS_BAD_VPORT, "the hardware server has no device on that virtual port; check --port"},
    {HS_MSG_TIME_OUT, "the device did not answer the hardware server in time; try again"},
    {HS_BPA_REJECTED_PACKET, "the power assembly rejected the command; check the command bytes"},
    {HS_BPA_REJECTED_BUSY, "the power assembly is busy; try again later"},
    {HS_FULL_REG_LIST, "the hardware server's registration list is full"},
    {HS_DUPLICATE_REG, "the hardware server already holds this registration"},
    {HS_GLOBAL_CONFIG_ERROR, "the hardware server's configuration is in error; see its log"},
    {HS_INVALID_PAYLOAD, "the hardware server rejected the request's payload; check --data"},
    {HS_GLOBAL_COMM_ERROR, "the hardware server could not reach its peers; see its log"},
    {HS_INVALID_SESSION_STATE, "the session with the device does not allow this request now"},
    {HS_INVALID_CONNECTION_STATE, "the connection to the device does not allow this request now"},
    {HS_NO_VSLIP_ADDRESSES_AVAIL, "the hardware server has no free virtual serial-line addresses"},
    {HS_MESSAGE_QUEUE_FLUSHED,
     "the hardware server flushed its queue before serving the request; try again"},
    {HS_REG_INVALID_IP, "the registration names an invalid IP address"},
    {IB_SWITCH_ADD_DUPLICATE_IP, "a switch with this IP address is already known"},
    {IB_SWITCH_REMOVE_INVALID_IP, "no switch with this IP address is known"},
    {HS_TOO_FEW_PARMS, "the request carries too few parameters; check --data"},
    {HS_FSP_ALREADY_CONNECTED, "the service processor is already connected"},
    {HS_BAD_INPUT_PARM,
     "the hardware server rejected a parameter of the request; check its arguments"},
};

// The fallback speaks of the hardware server, so a code of the library's own needs an entry in
// kHelp; without one it would be described as the server's.
const char* helpFor(unsigned int code) {
    for (const Help& entry : kHelp)
        if (entry.code == code)
            return entry.help;
    return "a return code of the hardware server";
}

// Success and the library's codes, then the hardware server's.
const std::vector<Entry>& codes() {
    // A static local is initialised once, even with several threads, and is not changed
    // afterwards, so the pointers and references handed out stay valid.
    static const std::vector<Entry> table = [] {
        std::vector<Entry> list = {{HWS_RC_OK, "HWS_RC_OK", "success"}};
// Turns each entry of the included list into a push_back. `value` serves both as the table's code
// and as the key for the help; `errc` and `meaning` are not used here.
#define HWS_RESULT_CODE(name, value, errc, meaning) list.push_back({value, #name, helpFor(value)});
#include "hs_codes.def"
        // Appended after the library's codes, so if a value occurs in both lists, describeCode
        // finds the library's name first.
        for (const hwskit::NamedValue& code : hwskit::returnCodeNames())
            list.push_back({asInt(code.value), code.name.c_str(), helpFor(code.value)});
        return list;
    }();
    return table;
}

ExitStatus exitFor(int code) {
    if (code == HWS_RC_OK)
        return kExitOk;
    if (code == HWS_RC_NO_HOSTNAME || code == HWS_RC_NO_CONNECTION)
        return kExitNoConnection;
    // A range test: it relies on the numeric order of the library's constants, and a code added
    // between these two becomes a protocol failure without a change here.
    if (code >= HWS_RC_BAD_RESPONSE && code <= HWS_RC_CONNECTION_CLOSED)
        return kExitProtocol;
    if (code == HWS_RC_TIMED_OUT)
        return kExitTimeout;
    // Takes whatever the tests above leave over, codes without a name included.
    return kExitHwsFailure;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    return text;
}

}  // namespace

CodeInfo describeCode(int code) {
    for (const Entry& entry : codes())
        if (entry.code == code)
            return {entry.name, entry.help, exitFor(code)};
    // Not an error: the server may return codes outside the table, and the caller still gets text
    // to print and an exit status.
    return {"UNKNOWN",
            "not a code of the library; as a query's result it is the hardware server's own "
            "return code, which its protocol header does not name",
            exitFor(code)};
}

std::optional<int> codeNamed(const std::string& name) {
    // Only the caller's text is raised to upper case, so the match ignores case just for table
    // names that are in capitals themselves. The whole name is needed; a part of it does not
    // match.
    const std::string wanted = upper(name);
    for (const Entry& entry : codes())
        if (wanted == entry.name)
            return entry.code;
    return std::nullopt;
}

std::vector<std::string> codeNames() {
    std::vector<std::string> names;
    for (const Entry& entry : codes()) names.push_back(entry.name);
    return names;
}

std::string explainLine(int code) {
    const CodeInfo info = describeCode(code);
    std::string number = std::to_string(code);
    // A negative int stands for a large unsigned code, so the hex form shows the server's own
    // value: -1 is printed as "-1 (0xffffffff)". The cast undoes asInt, and the text takes 11 of
    // the 16 bytes with its NUL.
    if (code < 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned int>(code));
        number += std::string(" (") + hex + ")";
    }
    return number + " " + info.name + ": " + info.help;
}

}  // namespace hwsq
