// The Client's errors: codes, their names, and their std::error_code category.
#include <string>

#include "hs_constants.h"
#include "hwsclient/client.h"

namespace hwsclient {

namespace {

struct Named {
    unsigned int code;
    const char* name;
    const char* meaning;
};

// The library's codes, then the hardware server's return codes as its failure answers carry
// them (unsigned 32-bit values).
const Named kNames[] = {
    {1200, "HWS_RC_NO_HOSTNAME", "the host name could not be resolved"},
    {1201, "HWS_RC_NO_CONNECTION", "the connection could not be made"},
    {1202, "HWS_RC_BAD_RESPONSE", "the answer was rejected or could not be read"},
    {1203, "HWS_RC_NO_BUFFER", "memory could not be allocated"},
    {1204, "HWS_RC_WRITE_FAILED", "the request could not be written"},
    {1205, "HWS_RC_CONNECTION_CLOSED", "the hardware server closed the connection"},
    {1206, "HWS_RC_TIMED_OUT", "the call's deadline passed"},
    {HS_INVALID_PACKET, "HS_INVALID_PACKET", "the hardware server found the request malformed"},
    {HS_INVALID_MAJOR_OPCODE, "HS_INVALID_MAJOR_OPCODE", "unknown major code"},
    {HS_INVALID_MINOR_OPCODE, "HS_INVALID_MINOR_OPCODE", "unknown minor code"},
    {HS_BAD_VPORT, "HS_BAD_VPORT", "no device on that virtual port"},
    {HS_MSG_TIME_OUT, "HS_MSG_TIME_OUT", "the device did not answer in time"},
    {HS_BPA_REJECTED_PACKET, "HS_BPA_REJECTED_PACKET", "the power assembly rejected the command"},
    {HS_BPA_REJECTED_BUSY, "HS_BPA_REJECTED_BUSY", "the power assembly is busy"},
    {HS_FULL_REG_LIST, "HS_FULL_REG_LIST", "the registration list is full"},
    {HS_DUPLICATE_REG, "HS_DUPLICATE_REG", "the registration exists already"},
    {HS_GLOBAL_CONFIG_ERROR, "HS_GLOBAL_CONFIG_ERROR", "the server's configuration is in error"},
    {HS_INVALID_PAYLOAD, "HS_INVALID_PAYLOAD", "the request's payload was rejected"},
    {HS_GLOBAL_COMM_ERROR, "HS_GLOBAL_COMM_ERROR", "the server could not reach its peers"},
    {HS_INVALID_SESSION_STATE, "HS_INVALID_SESSION_STATE", "the session forbids the request"},
    {HS_INVALID_CONNECTION_STATE, "HS_INVALID_CONNECTION_STATE",
     "the device's connection forbids the request"},
    {HS_NO_VSLIP_ADDRESSES_AVAIL, "HS_NO_VSLIP_ADDRESSES_AVAIL",
     "no free virtual serial-line addresses"},
    {HS_MESSAGE_QUEUE_FLUSHED, "HS_MESSAGE_QUEUE_FLUSHED", "the server flushed its queue"},
    {HS_REG_INVALID_IP, "HS_REG_INVALID_IP", "the registration names an invalid IP address"},
    {IB_SWITCH_ADD_DUPLICATE_IP, "IB_SWITCH_ADD_DUPLICATE_IP", "a switch has this IP already"},
    {IB_SWITCH_REMOVE_INVALID_IP, "IB_SWITCH_REMOVE_INVALID_IP", "no switch has this IP"},
    {HS_TOO_FEW_PARMS, "HS_TOO_FEW_PARMS", "the request carries too few parameters"},
    {HS_FSP_ALREADY_CONNECTED, "HS_FSP_ALREADY_CONNECTED", "the service processor is connected"},
    {HS_BAD_INPUT_PARM, "HS_BAD_INPUT_PARM", "a parameter of the request is invalid"},
};

const Named* find(int code) noexcept {
    for (const Named& entry : kNames)
        if (entry.code == static_cast<unsigned int>(code))
            return &entry;
    return nullptr;
}

class Category final : public std::error_category {
  public:
    const char* name() const noexcept override { return "hwsclient"; }
    std::string message(int code) const override {
        const Named* entry = find(code);
        return entry ? std::string(entry->name) + ": " + entry->meaning
                     : "hardware server return code " + std::to_string(code);
    }
};

}  // namespace

const std::error_category& category() noexcept {
    static const Category instance;
    return instance;
}

const char* codeName(int code) noexcept {
    const Named* entry = find(code);
    return entry ? entry->name : "unknown";
}

Error::Error(int code, std::string message) noexcept : code_(code), message_(std::move(message)) {}

const std::string& Error::message() const noexcept {
    // An error made without memory for its text (1203) still says what it is.
    static const std::string kNoMemory = "out of memory";
    return message_.empty() && code_ == 1203 ? kNoMemory : message_;
}

}  // namespace hwsclient
