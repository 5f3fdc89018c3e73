// The Client's errors: codes, their names, their std::error_code category, and the facts that
// an error about an answer holds.
#include "hwsclient/error.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "error_facts.h"
#include "hs_constants.h"
#include "result_codes.h"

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
#define HWS_RESULT_CODE(name, value, errc, meaning) {value, #name, meaning},
#include "hs_codes.def"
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
        return hws::codeText(code) + ": " +
               (entry ? entry->meaning : "a return code of the hardware server without a name");
    }
};

}  // namespace

const std::error_category& category() noexcept {
    static const Category instance;
    return instance;
}

const char* codeName(int code) noexcept {
    const Named* entry = find(code);
    return entry ? entry->name : "UNKNOWN";
}

const char* fieldName(Field field) noexcept {
    static const char* const kNames[] = {"none", "mark",       "major", "port",
                                         "cage", "correlator", "minor", "failure_length"};
    const auto index = static_cast<size_t>(field);
    return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "none";
}

Error::Error(int code, std::string message) noexcept : code_(code), message_(std::move(message)) {}

struct Error::Facts {
    hws::AnswerFacts answer;
    bool during_connect = false;
};

Error ErrorFacts::make(int code, std::string message, const hws::AnswerFacts& facts) {
    Error error(code, std::move(message));
    error.facts_ = std::make_shared<const Error::Facts>(Error::Facts{facts});
    return error;
}

Error ErrorFacts::duringConnect(int code, std::string message) {
    Error error(code, std::move(message));
    error.facts_ = std::make_shared<const Error::Facts>(Error::Facts{{}, true});
    return error;
}

const std::string& Error::message() const noexcept {
    // An error made without memory for its text (1203) still says what it is.
    static const std::string kNoMemory = "out of memory";
    return message_.empty() && code_ == hws::HWS_RC_NO_BUFFER ? kNoMemory : message_;
}

// A rejected header's form is its field.
static_assert(static_cast<int>(hws::Form::mark) == static_cast<int>(Field::mark) &&
                  static_cast<int>(hws::Form::failure_length) ==
                      static_cast<int>(Field::failure_length),
              "the forms of rejected fields follow Field");

Rejection Error::rejection() const noexcept {
    Rejection rejection;
    if (!facts_ || facts_->answer.form > hws::Form::failure_length)
        return rejection;
    const hws::AnswerFacts& facts = facts_->answer;
    rejection.field = static_cast<Field>(facts.form);
    if (rejection.field == Field::correlator) {
        std::memcpy(rejection.received_correlator, facts.received_correlator, 15);
        std::memcpy(rejection.expected_correlator, facts.expected_correlator, 15);
    } else {
        rejection.received = facts.received;
        rejection.expected = facts.expected;
    }
    return rejection;
}

SentRequest Error::request() const noexcept {
    return facts_ ? facts_->answer.request : SentRequest();
}

bool Error::duringConnect() const noexcept {
    return facts_ && facts_->during_connect;
}

}  // namespace hwsclient

namespace hws {

std::string codeText(int code) {
    std::string text = std::string(hwsclient::codeName(code)) + " (" + std::to_string(code);
    if (code < 0) {
        char hex[16];
        snprintf(hex, sizeof hex, ", 0x%08x", static_cast<unsigned int>(code));
        text += hex;
    }
    return text + ")";
}

}  // namespace hws
