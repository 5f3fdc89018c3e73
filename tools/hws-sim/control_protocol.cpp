/*
 * Turns one command line into a JSON reply. The line may be a JSON object or plain words; both
 * become the same kind of object, which is looked up in COMMANDS, checked for its exact keys and
 * passed to the function in the table. Wrong input comes back as a refusal with "ok" false.
 * Nothing here locks the rules or counters, so the caller must do that.
 */
#include "control_protocol.h"

#include "hwskit/parse.h"

namespace {

nlohmann::ordered_json refused(const std::string& why) {
    return {{"ok", false}, {"error", why}};
}

// The limit is tested before the text is parsed: with 1023 rules one more is taken, with 1024
// none. A ConfigError becomes a refusal; other exceptions pass to the caller.
nlohmann::ordered_json add(const nlohmann::json& text, RuleBook& rules, const Counters&) {
    if (!text.is_string())
        return refused("rule: must be a string in the --fault syntax, KIND[,KEY=VALUE...]");
    if (rules.rules().size() >= CONTROL_MAX_RULES)
        return refused("already " + std::to_string(CONTROL_MAX_RULES) +
                       " rules; remove or clear first");
    try {
        FaultRule rule = parseFaultOption(text.get<std::string>());
        // The text must be made before the rule is moved into the book.
        const std::string description = ruleText(rule);
        const uint64_t id = rules.add(std::move(rule), RuleSource::control);
        return {{"ok", true}, {"id", id}, {"rule", description}};
    } catch (const ConfigError& error) {
        return refused("rule: " + (error.field().empty() ? "" : error.field() + ": ") +
                       error.what());
    }
}

nlohmann::ordered_json remove(const nlohmann::json& id, RuleBook& rules, const Counters&) {
    // The JSON number 3 passes; -3, 3.0 and "3" are refused, so the conversion below cannot change
    // the value.
    if (!id.is_number_unsigned())
        return refused("id: must be the number of a rule, as list shows it");
    const auto removed = rules.remove(id.get<uint64_t>());
    if (!removed)
        return refused("no rule with id " + id.dump() + " in force (list shows them)");
    return {{"ok", true}, {"removed", removed->id}, {"rule", ruleText(removed->rule)}};
}

nlohmann::ordered_json list(const nlohmann::json&, RuleBook& rules, const Counters&) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const BookRule& entry : rules.rules()) {
        list.push_back({{"id", entry.id},
                        {"rule", ruleText(entry.rule)},
                        {"from", sourceName(entry.source)},
                        {"applied", entry.applied}});
    }
    return {{"ok", true}, {"seed", rules.seed()}, {"rules", std::move(list)}};
}

nlohmann::ordered_json clear(const nlohmann::json&, RuleBook& rules, const Counters&) {
    return {{"ok", true}, {"cleared", rules.clear()}};
}

nlohmann::ordered_json count(const nlohmann::json&, RuleBook&, const Counters& counters) {
    nlohmann::ordered_json reply{{"ok", true}};
    // Merges the counters into the same object, after "ok", rather than nesting them under a key
    // of their own.
    reply.update(counters.json());
    return reply;
}

// The functions share one signature so that a table can hold them; those that need no argument,
// rules or counters leave the parameter unnamed.
struct Command {
    const char* name;
    const char* argument;  // the one key it takes besides "cmd", or none
    nlohmann::ordered_json (*carry)(const nlohmann::json& argument, RuleBook& rules,
                                    const Counters& counters);
};

// Lookup, the list of names in errors and the check of keys all read this table. fromWords treats
// a command with an argument other than "add" as taking a numeric id, so a new one of another kind
// needs a branch there too.
const Command COMMANDS[] = {
    {"add", "rule", add},      {"remove", "id", remove},     {"list", nullptr, list},
    {"clear", nullptr, clear}, {"counters", nullptr, count},
};

// Matches the exact spelling, case included. The pointer stays valid for the whole run, since it
// points into the table.
const Command* commandNamed(const std::string& name) {
    for (const Command& command : COMMANDS)
        if (name == command.name)
            return &command;
    return nullptr;
}

// "add, remove, list, clear, counters"
std::string commandNames() {
    std::string names;
    for (const Command& command : COMMANDS)
        names += (names.empty() ? "" : ", ") + std::string(command.name);
    return names;
}

// A line in words, as hws-sim ctl takes them ("add RULE", "remove ID", "list"...), as the
// command object it stands for; a text instead when the words are wrong.
nlohmann::json fromWords(const std::string& line, std::string& why) {
    // The word ends at the first blank, and the rest loses only its outer blanks. In "  remove  7
    // " the word is at 2 to 8 and the rest at 10 to 11, giving "remove" and "7". Blanks inside a
    // rule are kept.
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
    const Command* const known = commandNamed(word);
    // An unknown word gets no error here, even with more text after it. It goes back as "cmd"
    // alone, and controlReply then names the known commands. A blank line takes the same way with
    // an empty word.
    if (known && known->argument) {
        if (rest.empty()) {
            why = word == "add" ? "add takes a rule: add KIND[,KEY=VALUE...]"
                                : "remove takes the id of a rule, as list shows it: remove ID";
            return nullptr;
        }
        if (word == "add") {
            // The rule is passed on as text; its syntax is judged in add, as for a JSON command.
            command["rule"] = rest;
        } else {
            try {
                command["id"] = hwskit::parseNumber(rest, UINT64_MAX);
            } catch (const hwskit::ParseError& error) {
                why = std::string("remove: ") + error.what();
                return nullptr;
            }
        }
    } else if (!rest.empty() && known) {
        why = word + " takes nothing more";
        return nullptr;
    }
    return command;
}

// The command object that `line` stands for, JSON or words; a text in `why` instead when it
// stands for none.
nlohmann::json commandOf(const std::string& line, std::string& why) {
    const size_t first = line.find_first_not_of(" \t");
    // A leading '[' counts as JSON too, so an array is told that an object is expected instead of
    // being read as an unknown word.
    const bool json = first != std::string::npos && (line[first] == '{' || line[first] == '[');
    // With exceptions switched off, bad JSON yields a discarded value, which is tested below.
    nlohmann::json command =
        json ? nlohmann::json::parse(line, nullptr, false) : fromWords(line, why);
    if (!why.empty())
        return nullptr;
    // The caller must look at `why` first, as the value returned with it may be unusable.
    if (command.is_discarded())
        why = "not JSON";
    else if (!command.is_object() || !command.contains("cmd") || !command["cmd"].is_string())
        why =
            "expected an object with \"cmd\": one of " + commandNames() + ", or the same in words";
    return command;
}

}  // namespace

// `argument` is written only when the name is known; otherwise it keeps the caller's value.
bool controlCommand(const std::string& name, const char** argument) {
    const Command* const command = commandNamed(name);
    if (command)
        *argument = command->argument;
    return command != nullptr;
}

nlohmann::ordered_json controlReply(const std::string& line, RuleBook& rules,
                                    const Counters& counters) {
    if (line.size() > CONTROL_MAX_LINE)
        return refused("line longer than " + std::to_string(CONTROL_MAX_LINE) + " bytes");
    std::string why;
    const nlohmann::json command = commandOf(line, why);
    if (!why.empty())
        return refused(why);
    const std::string name = command["cmd"].get<std::string>();
    const Command* known = commandNamed(name);
    if (!known)
        // A word is raw bytes, not always UTF-8: quoted with what is not replaced.
        return refused(
            "unknown cmd " +
            nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
            " (known: " + commandNames() + ")");
    const char* argument = known->argument;
    // The size alone is not enough: {"cmd":"add","id":1} has two keys but no "rule". The lookup
    // below relies on this check, because reading a missing key of a const object is undefined.
    if (command.size() != (argument ? 2u : 1u) || (argument && !command.contains(argument)))
        return refused(argument ? name + " takes \"" + argument + "\" and nothing else"
                                : name + " takes nothing but \"cmd\"");
    return known->carry(argument ? command[argument] : nlohmann::json(), rules, counters);
}

// The dump has no indentation and escapes newlines inside strings, so the one added here is the
// only one and marks the end of the reply.
std::string controlLine(const nlohmann::ordered_json& reply) {
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
