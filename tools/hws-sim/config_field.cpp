/*
 * Turns one JSON value of the configuration into a checked C++ value, or throws a ConfigError that
 * names where the value stands. Each Field carries its path and the base directory, and a child
 * made by key, index or iteration extends the path, so an error deep inside reads like
 * "faults[1].ms". The typed readers check the value's JSON type first and its range after. Errors
 * of the hwskit parsers are caught here and thrown again under the field's path.
 */
#include "config_field.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hwskit/parse.h"
#include "hwskit/read.h"

namespace {

// The value's kind, or the value itself when it is short: never the whole of a deep value.
std::string describe(const nlohmann::json& value) {
    // Objects and arrays are named by kind before the dump, so only scalars are ever written out.
    if (value.is_object())
        return "an object";
    if (value.is_array())
        return "an array";
    // The replace handler keeps dump from throwing on text that is not valid UTF-8, which would
    // hide the error being reported.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // 37 characters and the dots make 40, the longest text quoted.
    return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

Bytes fromHex(const Field& field, const std::string& text) {
    try {
        return hwskit::parseHexBytes(text);
    } catch (const hwskit::ParseError& e) {
        field.fail(e.what());
    }
}

}  // namespace

std::optional<uint64_t> numberIn(const std::string& text, uint64_t max) {
    try {
        return hwskit::parseNumber(text, max);
    } catch (const hwskit::ParseError&) {
        return std::nullopt;
    }
}

Field Field::operator[](const std::string& key) const {
    // The root's path is empty, so its children are named by the key alone, without a leading dot.
    // A missing key is reported under its own path, not its parent's.
    const std::string path = path_.empty() ? key : path_ + "." + key;
    if (!has(key))
        throw ConfigError(path, "missing");
    return Field(value_.at(key), path, base_dir_);
}

// Always throws: fromHex, code and readBytes end on it without returning a value.
void Field::fail(const std::string& what) const {
    throw ConfigError(path_, what);
}

void Field::allowOnly(const std::vector<std::string>& keys) const {
    if (!value_.is_object())
        fail("must be an object, not " + describe(value_));
    for (const auto& item : value_.items()) {
        bool known = false;
        for (const std::string& key : keys) known = known || item.key() == key;
        if (known)
            continue;
        std::string allowed;
        for (const std::string& key : keys) allowed += (allowed.empty() ? "" : ", ") + key;
        fail("unknown field \"" + item.key() + "\" (known: " + allowed + ")");
    }
}

// nlohmann::json keeps an object's keys sorted, so the members come in key order, not in the order
// of the document.
std::vector<std::pair<std::string, Field>> Field::members() const {
    if (!value_.is_object())
        fail("must be an object, not " + describe(value_));
    std::vector<std::pair<std::string, Field>> members;
    for (const auto& item : value_.items()) {
        members.emplace_back(
            item.key(),
            Field(item.value(), path_.empty() ? item.key() : path_ + "." + item.key(), base_dir_));
    }
    return members;
}

std::vector<Field> Field::elements() const {
    if (!value_.is_array())
        fail("must be an array, not " + describe(value_));
    std::vector<Field> elements;
    for (size_t i = 0; i < value_.size(); ++i) {
        elements.emplace_back(value_[i], path_ + "[" + std::to_string(i) + "]", base_dir_);
    }
    return elements;
}

std::string Field::text() const {
    if (!value_.is_string())
        fail("must be a string, not " + describe(value_));
    return value_.get<std::string>();
}

uint64_t Field::number(uint64_t max, const NameTable* names) const {
    uint64_t value = 0;
    // The parser stores integers without a minus sign as unsigned; -1 and 5.0 are both refused
    // below.
    if (value_.is_number_unsigned()) {
        value = value_.get<uint64_t>();
    } else if (value_.is_string()) {
        const std::string text = value_.get<std::string>();
        // Names are tried before digits, so a table entry wins over a numeric reading of the same
        // text.
        const auto named = names ? lookUp(*names, text) : std::nullopt;
        if (named)
            return *named;
        try {
            return hwskit::parseNumber(text, max);
        } catch (const hwskit::ParseError& e) {
            const std::string what = e.what();
            // Depends on the wording of parseNumber's error: if that changes, the known names are
            // no longer listed.
            const bool no_number = what.find("is not a number") != std::string::npos;
            fail(what +
                 (names && no_number ? " nor a known name (" + listNames(*names) + ")" : ""));
        }
    } else {
        fail("must be an unsigned number, not " + describe(value_));
    }
    if (value > max)
        fail(std::to_string(value) + " is more than " + std::to_string(max));
    return value;
}

double Field::fraction() const {
    // Stays -1 for every other JSON type, so the range check at the end refuses them too.
    double value = -1;
    if (value_.is_number()) {
        value = value_.get<double>();
    } else if (value_.is_string()) {
        const std::string text = value_.get<std::string>();
        char* end = nullptr;
        value = text.empty() || std::isspace(static_cast<unsigned char>(text[0]))
                    ? -1
                    : std::strtod(text.c_str(), &end);
        // A null end means empty text or a leading space; otherwise it must reach the terminator,
        // so "0.5x" is refused.
        if (!end || *end != '\0')
            value = -1;
    }
    // Written as a negated range so that NaN, which strtod reads from "nan", fails as well.
    if (!(value >= 0 && value <= 1))
        fail("must be a number from 0 to 1, not " + describe(value_));
    return value;
}

uint32_t Field::code(const NameTable& names) const {
    // A negative number keeps its 32-bit two's complement pattern: -1 becomes 0xFFFFFFFF. One
    // below INT32_MIN goes on to number(), which refuses it.
    if (value_.is_number_integer() && value_.get<int64_t>() < 0 &&
        value_.get<int64_t>() >= INT32_MIN)
        return static_cast<uint32_t>(value_.get<int64_t>());
    if (!value_.is_string() || value_.get<std::string>().rfind('-', 0) != 0)
        return static_cast<uint32_t>(number(0xFFFFFFFF, &names));
    try {
        return hwskit::parseCode(value_.get<std::string>());
    } catch (const hwskit::ParseError& e) {
        fail(e.what());
    }
}

Bytes Field::bytes() const {
    Bytes bytes = readBytes();
    // Checked here for hex and text; a file is already bounded while it is read.
    if (bytes.size() > HS_MAX_PAYLOAD) {
        fail(std::to_string(bytes.size()) + " bytes, more than the " +
             std::to_string(HS_MAX_PAYLOAD) + " a message can carry");
    }
    return bytes;
}

Bytes Field::readBytes() const {
    if (value_.is_string())
        return fromHex(*this, value_.get<std::string>());
    // Exactly one key, so two sources can't be given together; after allowOnly, what is neither
    // hex nor text must be file.
    if (!value_.is_object() || value_.size() != 1) {
        fail("must be a hex string or one of {\"hex\": ...}, {\"text\": ...}, {\"file\": ...}");
    }
    allowOnly({"hex", "text", "file"});
    if (has("hex")) {
        const Field hex = (*this)["hex"];
        return fromHex(hex, hex.text());
    }
    if (has("text")) {
        const Field text = (*this)["text"];
        if (!text.value_.is_array()) {
            const std::string string = text.text();
            return Bytes(string.begin(), string.end());
        }
        // Each line gets a newline, the last too: ["a", "b"] gives the four bytes of "a\nb\n",
        // while a plain string is taken unchanged.
        Bytes lines;
        for (const Field& line : text.elements()) {
            const std::string string = line.text();
            lines.insert(lines.end(), string.begin(), string.end());
            lines.push_back('\n');
        }
        return lines;
    }
    const Field file = (*this)["file"];
    std::string name = file.text();
    if (!name.empty() && name[0] != '/' && !base_dir_.empty())
        name = base_dir_ + "/" + name;
    Bytes bytes;
    switch (hwskit::readFileBounded(name, HS_MAX_PAYLOAD, bytes)) {
        case hwskit::ReadResult::ok:
            return bytes;
        case hwskit::ReadResult::too_long:
            fail("more than the " + std::to_string(HS_MAX_PAYLOAD) + " bytes a message can carry");
        case hwskit::ReadResult::failed:
            break;
    }
    file.fail("cannot read " + name + ": " + std::strerror(errno));
}
