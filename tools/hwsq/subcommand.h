// A subcommand of hwsq: the file that defines one exposes its setup function, which adds it to
// hwsq's command line; runCommandLine calls each in the order --help lists them.
#ifndef HWSQ_SUBCOMMAND_H
#define HWSQ_SUBCOMMAND_H

#include <CLI/CLI.hpp>
#include <functional>

#include "series.h"

namespace hwsq {

// Runs the parsed subcommand and returns hwsq's exit status. A UsageError it throws is
// reported as one.
using Run = std::function<int(const Context&)>;

// A subcommand on the command line, and the run function that reads its options.
struct Subcommand {
    CLI::App* app;
    Run run;
};

Subcommand setupBpas(CLI::App& hwsq);
Subcommand setupVkBpas(CLI::App& hwsq);
Subcommand setupFsps(CLI::App& hwsq);
Subcommand setupQuery(CLI::App& hwsq);
Subcommand setupPassthru(CLI::App& hwsq);
Subcommand setupExplain(CLI::App& hwsq);

}  // namespace hwsq

#endif  // HWSQ_SUBCOMMAND_H
