// A subcommand of hwsq. The file that defines one registers it with a static Registration;
// main.cpp adds every registered subcommand to the command line and runs the one given.
#ifndef HWSQ_SUBCOMMAND_H
#define HWSQ_SUBCOMMAND_H

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "exchange.h"

namespace hwsq {

// Runs the parsed subcommand and returns hwsq's exit status. A UsageError it throws is
// reported as one.
using Run = std::function<int(const Context&)>;

struct Subcommand {
    int place;  // where --help lists it, lowest first
    std::string name;
    std::string description;
    // Adds the subcommand's options to its app and returns the run function that reads them.
    std::function<Run(CLI::App&)> setup;
};

struct Registration {
    explicit Registration(Subcommand subcommand);
};

// The registered subcommands, in the order of their places.
std::vector<Subcommand> registeredSubcommands();

}  // namespace hwsq

#endif  // HWSQ_SUBCOMMAND_H
