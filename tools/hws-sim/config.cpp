#include "config.h"

#include <cerrno>
#include <cstring>

#include "hwskit/read.h"

namespace {

// Deeper documents than this are refused while they are read: no configuration needs more,
// and every later step may then walk a value recursively.
const size_t MAX_DEPTH = 32;
// The largest configuration file read: far more than an inventory of full answers needs.
const size_t MAX_CONFIG_BYTES = 64u << 20;

// Where the parser stands: the path of the value being read, for the errors found while
// reading, and the keys of each object open around it.
class ParsePosition {
  public:
    bool step(int depth, nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start:
            case Event::array_start:
                if (static_cast<size_t>(depth) >= MAX_DEPTH)
                    throw ConfigError(
                        path(), "nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
                levels_.push_back({event == Event::array_start, 0, "", {}});
                break;
            case Event::key: {
                Level& level = levels_.back();
                level.key = parsed.get<std::string>();
                for (const std::string& seen : level.keys)
                    if (seen == level.key)
                        throw ConfigError(path(), "given twice");
                level.keys.push_back(level.key);
                break;
            }
            case Event::object_end:
            case Event::array_end:
                levels_.pop_back();
                ended();
                break;
            case Event::value:
                ended();
                break;
        }
        return true;
    }

    // Where the value being read stands: "faults[1].ms".
    std::string path() const {
        std::string text;
        for (const Level& level : levels_) {
            if (level.array)
                text += "[" + std::to_string(level.index) + "]";
            else if (!level.key.empty())
                text += (text.empty() ? "" : ".") + level.key;
        }
        return text;
    }

  private:
    struct Level {
        bool array;
        size_t index;
        std::string key;
        std::vector<std::string> keys;
    };

    // A value of the level around it is complete: the next element has the next index.
    void ended() {
        if (!levels_.empty() && levels_.back().array)
            ++levels_.back().index;
    }

    std::vector<Level> levels_;
};

}  // namespace

SimConfig parseConfig(const std::string& text, const std::string& base_dir) {
    nlohmann::json document;
    ParsePosition position;
    try {
        document = nlohmann::json::parse(
            text,
            [&position](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                return position.step(depth, event, parsed);
            },
            true, true);
    } catch (const nlohmann::json::parse_error& e) {
        size_t line = 1;
        size_t column = 1;
        for (size_t i = 0; i + 1 < e.byte && i < text.size(); ++i) {
            column = text[i] == '\n' ? 1 : column + 1;
            line += text[i] == '\n';
        }
        // The library's own text carries its byte offset; line and column are more use.
        std::string what = e.what();
        const size_t detail = what.find("syntax error");
        throw ConfigError("", "not valid JSON at line " + std::to_string(line) + ", column " +
                                  std::to_string(column) +
                                  (detail == std::string::npos ? "" : ": " + what.substr(detail)));
    } catch (const nlohmann::json::out_of_range&) {
        // A number beyond what any field holds, such as 1e999.
        throw ConfigError(position.path(), "a number out of range");
    }
    const Field root(document, "", base_dir);
    root.allowOnly({"queries", "vports", "unknown_vport_failure", "faults"});
    SimConfig config;
    config.inventory = parseInventory(root);
    if (root.has("faults")) {
        for (const Field& rule : root["faults"].elements()) {
            config.faults.push_back(parseFaultRule(rule));
        }
    }
    return config;
}

SimConfig loadConfig(const std::string& path) {
    Bytes bytes;
    switch (hwskit::readFileBounded(path, MAX_CONFIG_BYTES, bytes)) {
        case hwskit::ReadResult::ok:
            break;
        case hwskit::ReadResult::too_long:
            throw ConfigError("", "more than " + std::to_string(MAX_CONFIG_BYTES) + " bytes");
        case hwskit::ReadResult::failed:
            throw ConfigError("", std::string("cannot read: ") + std::strerror(errno));
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    return parseConfig(std::string(bytes.begin(), bytes.end()), dir);
}
