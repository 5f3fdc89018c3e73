#include "control_protocol.h"

namespace {

nlohmann::ordered_json refused(const std::string& why) {
    return {{"ok", false}, {"error", why}};
}

nlohmann::ordered_json listed(const RuleBook& rules) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const BookRule& entry : rules.rules()) {
        list.push_back(
            {{"id", entry.id}, {"rule", entry.rule.description}, {"applied", entry.applied}});
    }
    return {{"ok", true}, {"seed", rules.seed()}, {"rules", std::move(list)}};
}

}  // namespace

nlohmann::ordered_json controlReply(const std::string& line, RuleBook& rules,
                                    const Counters& counters) {
    if (line.size() > CONTROL_MAX_LINE)
        return refused("line longer than " + std::to_string(CONTROL_MAX_LINE) + " bytes");
    const nlohmann::json command = nlohmann::json::parse(line, nullptr, false);
    if (command.is_discarded())
        return refused("not JSON");
    if (!command.is_object() || !command.contains("cmd") || !command["cmd"].is_string())
        return refused(
            "expected an object with \"cmd\": \"add\", \"list\", \"clear\" or \"counters\"");
    const std::string name = command["cmd"].get<std::string>();
    if (name != "add" && name != "list" && name != "clear" && name != "counters")
        return refused("unknown cmd " + nlohmann::json(name).dump() +
                       " (known: add, list, clear, counters)");
    const bool takes_rule = name == "add";
    if (command.size() != (takes_rule ? 2u : 1u) || (takes_rule && !command.contains("rule")))
        return refused(takes_rule ? "add takes \"rule\" and nothing else"
                                  : name + " takes nothing but \"cmd\"");
    if (takes_rule) {
        const nlohmann::json& text = command["rule"];
        if (!text.is_string())
            return refused("rule: must be a string in the --fault syntax, KIND[,KEY=VALUE...]");
        if (rules.rules().size() >= CONTROL_MAX_RULES)
            return refused("already " + std::to_string(CONTROL_MAX_RULES) + " rules; clear first");
        try {
            FaultRule rule = parseFaultOption(text.get<std::string>());
            const std::string description = rule.description;
            const uint64_t id = rules.add(std::move(rule));
            return {{"ok", true}, {"id", id}, {"rule", description}};
        } catch (const ConfigError& error) {
            return refused("rule: " + (error.field().empty() ? "" : error.field() + ": ") +
                           error.what());
        }
    }
    if (name == "list")
        return listed(rules);
    if (name == "clear")
        return {{"ok", true}, {"cleared", rules.clear()}};
    nlohmann::ordered_json reply{{"ok", true}};
    reply.update(counters.json());
    return reply;
}

std::string controlLine(const nlohmann::ordered_json& reply) {
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
