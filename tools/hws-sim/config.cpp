#include "config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

SimConfig parseConfig(const std::string& text, const std::string& base_dir) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text, nullptr, true, true);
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
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ConfigError("", std::string("cannot read: ") + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    return parseConfig(text.str(), dir);
}
