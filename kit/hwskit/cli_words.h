// The command-line parser's own error texts in the tools' words: one line, no advice to run
// --help (the tools add their own), no internal limits, the words in the order given.
#ifndef HWSKIT_CLI_WORDS_H
#define HWSKIT_CLI_WORDS_H

#include <string>

namespace hwskit {

std::string cliWords(const std::string& what);

}  // namespace hwskit

#endif  // HWSKIT_CLI_WORDS_H
