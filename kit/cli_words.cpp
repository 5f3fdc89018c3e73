#include "hwskit/cli_words.h"

#include <regex>

namespace hwskit {

std::string cliWords(const std::string& what) {
    static const std::pair<std::regex, const char*> kRewrites[] = {
        {std::regex("\\s*Run with --help for more information\\.\\s*$"), ""},
        {std::regex("^The following arguments? (was|were) not expected: (.*)$"),
         "'$2' is not expected here"},
        {std::regex("At Most 1 required but received ([0-9]+)"), "given $1 times, at most once"},
        {std::regex("\n"), "; "},
    };
    std::string text = what;
    for (const auto& [pattern, replacement] : kRewrites)
        text = std::regex_replace(text, pattern, replacement);
    return text;
}

}  // namespace hwskit
