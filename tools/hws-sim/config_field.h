// Reading the configuration: each value carries its place in the document, so that every
// error names the field and says what is wrong with it.
#ifndef HWS_SIM_CONFIG_FIELD_H
#define HWS_SIM_CONFIG_FIELD_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kit.h"

// A configuration error: `field` is the path of the value in the document (e.g.
// "vports.0x0101.answers[0].status"), empty for the document as a whole.
class ConfigError : public std::runtime_error {
  public:
    ConfigError(std::string field, const std::string& what)
        : std::runtime_error(what), field_(std::move(field)) {}
    const std::string& field() const { return field_; }

  private:
    std::string field_;
};

class Field {
  public:
    // `base_dir` resolves the relative paths of byte values given as files.
    Field(const nlohmann::json& value, std::string path, std::string base_dir)
        : value_(value), path_(std::move(path)), base_dir_(std::move(base_dir)) {}

    const std::string& path() const { return path_; }
    bool has(const std::string& key) const { return value_.contains(key); }
    Field operator[](const std::string& key) const;

    [[noreturn]] void fail(const std::string& what) const;
    // Requires an object whose keys are all among `keys`.
    void allowOnly(const std::vector<std::string>& keys) const;
    std::vector<std::pair<std::string, Field>> members() const;
    std::vector<Field> elements() const;

    bool isText() const { return value_.is_string(); }
    std::string text() const;
    // An unsigned number up to `max`: a JSON number, or a string in decimal, in hex after
    // 0x, or one of the names of `names`.
    uint64_t number(uint64_t max, const NameTable* names = nullptr) const;
    // A number from 0 to 1: a JSON number or a decimal string such as "0.25".
    double fraction() const;
    // A 32-bit return code: a number as above, a negative decimal down to -2147483648, or a
    // name of `names`.
    uint32_t code(const NameTable& names) const;
    // Bytes: a string of hex bytes as hwsq takes them ("0a0b", "0a 0b", "0x0a,0x0b"),
    // {"hex": BYTES},
    // {"text": STRING}, {"text": [LINE, ...]} (each line followed by a newline) or
    // {"file": PATH}, read as it is.
    Bytes bytes() const;

  private:
    Bytes readBytes() const;

    const nlohmann::json& value_;
    std::string path_;
    std::string base_dir_;
};

// Reads an unsigned number up to `max` from `text` as Field::number does; none if it is none.
std::optional<uint64_t> numberIn(const std::string& text, uint64_t max);

#endif  // HWS_SIM_CONFIG_FIELD_H
