#include "config_field.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

std::string describe(const nlohmann::json& value) {
    std::string text = value.dump();
    return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

Bytes fromHex(const Field& field, const std::string& digits) {
    Bytes bytes;
    int high = -1;
    for (char c : digits) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            field.fail(std::string("'") + c + "' is not a hex digit");
        }
        const int nibble = std::isdigit(static_cast<unsigned char>(c))
                               ? c - '0'
                               : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(static_cast<unsigned char>(high << 4 | nibble));
            high = -1;
        }
    }
    if (high >= 0)
        field.fail("odd number of hex digits");
    return bytes;
}

}  // namespace

bool parseNumber(const std::string& text, uint64_t& value) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t start = hex ? 2 : 0;
    if (text.size() == start || text.size() - start > 16)
        return false;
    value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (hex ? !std::isxdigit(c) : !std::isdigit(c))
            return false;
        const uint64_t digit = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
        const uint64_t next = value * (hex ? 16 : 10) + digit;
        if (next / (hex ? 16 : 10) != value)
            return false;
        value = next;
    }
    return true;
}

Field Field::operator[](const std::string& key) const {
    const std::string path = path_.empty() ? key : path_ + "." + key;
    if (!has(key))
        throw ConfigError(path, "missing");
    return Field(value_.at(key), path, base_dir_);
}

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
    if (value_.is_number_unsigned()) {
        value = value_.get<uint64_t>();
    } else if (value_.is_string()) {
        const std::string text = value_.get<std::string>();
        const auto named = names ? lookUp(*names, text) : std::nullopt;
        if (named) {
            value = *named;
        } else if (!parseNumber(text, value)) {
            fail("\"" + text + "\" is not a number" +
                 (names ? std::string(" nor a known name (") + listNames(*names) + ")" : ""));
        }
    } else {
        fail("must be an unsigned number, not " + describe(value_));
    }
    if (value > max)
        fail(std::to_string(value) + " is more than " + std::to_string(max));
    return value;
}

double Field::fraction() const {
    double value = -1;
    if (value_.is_number()) {
        value = value_.get<double>();
    } else if (value_.is_string()) {
        const std::string text = value_.get<std::string>();
        char* end = nullptr;
        value = text.empty() || std::isspace(static_cast<unsigned char>(text[0]))
                    ? -1
                    : std::strtod(text.c_str(), &end);
        if (!end || *end != '\0')
            value = -1;
    }
    if (!(value >= 0 && value <= 1))
        fail("must be a number from 0 to 1, not " + describe(value_));
    return value;
}

Bytes Field::bytes() const {
    Bytes bytes = readBytes();
    if (bytes.size() > HS_MAX_PAYLOAD) {
        fail(std::to_string(bytes.size()) + " bytes, more than the " +
             std::to_string(HS_MAX_PAYLOAD) + " a message can carry");
    }
    return bytes;
}

Bytes Field::readBytes() const {
    if (value_.is_string())
        return fromHex(*this, value_.get<std::string>());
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
    std::ifstream in(name, std::ios::binary);
    if (!in)
        file.fail("cannot read " + name + ": " + std::strerror(errno));
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
