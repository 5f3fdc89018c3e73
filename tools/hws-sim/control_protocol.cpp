#include "control_protocol.h"

#include "hwskit/parse.h"

namespace {

const char* const COMMANDS = "add, remove, list, clear, counters";

nlohmann::ordered_json refused(const std::string& why) {
    return {{"ok", false}, {"error", why}};
}

nlohmann::ordered_json listed(const RuleBook& rules) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const BookRule& entry : rules.rules()) {
        list.push_back({{"id", entry.id},
                        {"rule", ruleText(entry.rule)},
                        {"from", sourceName(entry.source)},
                        {"applied", entry.applied}});
    }
    return {{"ok", true}, {"seed", rules.seed()}, {"rules", std::move(list)}};
}

// A line in words, as hws-sim ctl takes them ("add RULE", "remove ID", "list"...), as the
// command object it stands for; a text instead when the words are wrong.
nlohmann::json fromWords(const std::string& line, std::string& why) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t begin = 0;
    while (begin < line.size() && blank(line[begin])) ++begin;
    size_t end = begin;
    while (end < line.size() && !blank(line[end])) ++end;
    const std::string word = line.substr(begin, end - begin);
    size_t rest_begin = end;
    while (rest_begin < line.size() && blank(line[rest_begin])) ++rest_begin;
    size_t rest_end = line.size();
    while (rest_end > rest_begin && blank(line[rest_end - 1])) --rest_end;
    const std::string rest = line.substr(rest_begin, rest_end - rest_begin);
    nlohmann::json command{{"cmd", word}};
    if (word == "add" || word == "remove") {
        if (rest.empty()) {
            why = word == "add" ? "add takes a rule: add KIND[,KEY=VALUE...]"
                                : "remove takes the id of a rule, as list shows it: remove ID";
            return nullptr;
        }
        if (word == "add") {
            command["rule"] = rest;
        } else {
            try {
                command["id"] = hwskit::parseNumber(rest, UINT64_MAX);
            } catch (const hwskit::ParseError& error) {
                why = std::string("remove: ") + error.what();
                return nullptr;
            }
        }
    } else if (!rest.empty() && (word == "list" || word == "clear" || word == "counters")) {
        why = word + " takes nothing more";
        return nullptr;
    }
    return command;
}

}  // namespace

nlohmann::ordered_json controlReply(const std::string& line, RuleBook& rules,
                                    const Counters& counters) {
    if (line.size() > CONTROL_MAX_LINE)
        return refused("line longer than " + std::to_string(CONTROL_MAX_LINE) + " bytes");
    const size_t first = line.find_first_not_of(" \t");
    const bool json = first != std::string::npos && (line[first] == '{' || line[first] == '[');
    std::string why;
    const nlohmann::json command =
        json ? nlohmann::json::parse(line, nullptr, false) : fromWords(line, why);
    if (!why.empty())
        return refused(why);
    if (command.is_discarded())
        return refused("not JSON");
    if (!command.is_object() || !command.contains("cmd") || !command["cmd"].is_string())
        return refused(std::string("expected an object with \"cmd\": one of ") + COMMANDS +
                       ", or the same in words");
    const std::string name = command["cmd"].get<std::string>();
    const char* argument = name == "add" ? "rule" : name == "remove" ? "id" : nullptr;
    if (name != "add" && name != "remove" && name != "list" && name != "clear" &&
        name != "counters")
        // A word is raw bytes, not always UTF-8: quoted with what is not replaced.
        return refused(
            "unknown cmd " +
            nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
            " (known: " + COMMANDS + ")");
    if (command.size() != (argument ? 2u : 1u) || (argument && !command.contains(argument)))
        return refused(argument ? name + " takes \"" + argument + "\" and nothing else"
                                : name + " takes nothing but \"cmd\"");
    if (name == "add") {
        const nlohmann::json& text = command["rule"];
        if (!text.is_string())
            return refused("rule: must be a string in the --fault syntax, KIND[,KEY=VALUE...]");
        if (rules.rules().size() >= CONTROL_MAX_RULES)
            return refused("already " + std::to_string(CONTROL_MAX_RULES) +
                           " rules; remove or clear first");
        try {
            FaultRule rule = parseFaultOption(text.get<std::string>());
            const std::string description = ruleText(rule);
            const uint64_t id = rules.add(std::move(rule), RuleSource::control);
            return {{"ok", true}, {"id", id}, {"rule", description}};
        } catch (const ConfigError& error) {
            return refused("rule: " + (error.field().empty() ? "" : error.field() + ": ") +
                           error.what());
        }
    }
    if (name == "remove") {
        const nlohmann::json& id = command["id"];
        if (!id.is_number_unsigned())
            return refused("id: must be the number of a rule, as list shows it");
        const auto removed = rules.remove(id.get<uint64_t>());
        if (!removed)
            return refused("no rule with id " + id.dump() + " in force (list shows them)");
        return {{"ok", true}, {"removed", removed->id}, {"rule", ruleText(removed->rule)}};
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
