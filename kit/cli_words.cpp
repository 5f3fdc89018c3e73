/*
 * Rewrites an error message of the command-line parser by running it through a fixed table of
 * patterns, then handles one form apart. Each rule sees what the earlier ones left, so the table's
 * order is part of the result. A message that no pattern fits comes back as it was.
 */
#include "hwskit/cli_words.h"

#include <regex>
#include <sstream>
#include <vector>

namespace hwskit {

namespace {

// The parser lists unexpected words last first; put them back in the order given.
std::string inOrder(const std::string& words) {
    // Putting each word at the front reverses the list: "c b a" becomes "a b c".
    std::istringstream in(words);
    std::vector<std::string> list;
    for (std::string word; in >> word;) list.insert(list.begin(), word);
    std::string text;
    for (const std::string& word : list) text += (text.empty() ? "" : " ") + word;
    return text;
}

}  // namespace

std::string cliWords(const std::string& what) {
    static const std::regex kExtras("^The following arguments? (was|were) not expected: (.*)$");
    // The advice goes first, together with the line break before it; the last rule would otherwise
    // turn that break into a stray "; ".
    static const std::pair<std::regex, const char*> kRewrites[] = {
        {std::regex("\\s*Run with --help for more information\\.\\s*$"), ""},
        {std::regex("At Most 1 required but received ([0-9]+)"), "given $1 times, at most once"},
        {std::regex("^(\\S+): At least ([0-9]+) required but received ([0-9]+)$"),
         "$1: given $3 times, at least $2"},
        {std::regex("^(\\S+): [0-9]+ required (.*) missing$"), "$1: the value $2 is missing"},
        {std::regex("^Expected exactly ([0-9]+) arguments to (\\S+), got ([0-9]+)$"),
         "$2: takes $1 values, given $3"},
        {std::regex("^Expected at least ([0-9]+) arguments to (\\S+), got ([0-9]+)$"),
         "$2: takes at least $1 values, given $3"},
        // A flag given a value is named without its dashes.
        {std::regex("^(\\w) was given a disallowed flag override$"), "-$1: takes no value"},
        {std::regex("^(\\w\\S+) was given a disallowed flag override$"), "--$1: takes no value"},
        {std::regex("^Could not convert: (\\S+) = (.*)$"), "$1: '$2' is not a value it takes"},
        {std::regex("^The value (.*) is not an allowed value for (\\S+)$"),
         "$2: '$1' is not a value it takes"},
        {std::regex("^(\\S+): too many inputs for a flag$"), "$1: takes no value"},
        {std::regex("^(\\S+): Should be true/false or a number$"),
         "$1: takes true, false or a number"},
        {std::regex("\n"), "; "},
    };
    std::string text = what;
    for (const auto& [pattern, replacement] : kRewrites)
        text = std::regex_replace(text, pattern, replacement);
    std::smatch extras;
    // The unexpected words need inOrder, which a replacement text cannot call. The match points
    // into text, so the new string is built in full before it is assigned.
    if (std::regex_match(text, extras, kExtras))
        text = "'" + inOrder(extras[2]) + "' is not expected here";
    return text;
}

}  // namespace hwskit
