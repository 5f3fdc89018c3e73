// Fuzz target of hwsq's command line: the words go through the real option setup of every
// subcommand, its parse and the reading of the byte data, and stop before the library is
// called, so nothing is sent. Whatever the words, hwsq ends with success (help, --list,
// explain, a request ready to send) or a usage error, and nothing escapes.
//
//   input := word (NUL word)*      each word one argument after "hwsq"
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "exit_status.h"

namespace {

// More words than any command line of hwsq needs.
const size_t kMaxWords = 64;

}  // namespace

// Standard input is empty ("-" reads no bytes) and standard output, where answers, lists and
// help go, is discarded.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0)
        abort();
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"hwsq"};
    std::string word;
    for (size_t i = 0; i < size && words.size() <= kMaxWords; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (words.size() <= kMaxWords)
        words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int status = hwsq::runCommandLine(static_cast<int>(words.size()), argv.data(), true);
    if (status != hwsq::kExitOk && status != hwsq::kExitUsage)
        abort();
    return 0;
}
