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
// them (unsigned 32-bit values), from the protocol's one list of names.
const Named kNames[] = {
    {1200, "HWS_RC_NO_HOSTNAME", "the host name could not be resolved"},
    {1201, "HWS_RC_NO_CONNECTION", "the connection could not be made"},
    {1202, "HWS_RC_BAD_RESPONSE", "the answer was rejected or could not be read"},
    {1203, "HWS_RC_NO_BUFFER", "memory could not be allocated"},
    {1204, "HWS_RC_WRITE_FAILED", "the request could not be written"},
    {1205, "HWS_RC_CONNECTION_CLOSED", "the hardware server closed the connection"},
    {1206, "HWS_RC_TIMED_OUT", "the call's deadline passed"},
    {1207, "HWS_RC_CANCELLED", "the call was cancelled"},
#define HS_RETURN_CODE(name) {name, #name, "a failure answer of the hardware server"},
#include "hs_codes.def"
#undef HS_RETURN_CODE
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
