#include "subcommand.h"

#include <algorithm>
#include <utility>

namespace hwsq {

namespace {

// Filled by the static Registrations before main() runs, in no particular order.
std::vector<Subcommand>& registry() {
    static std::vector<Subcommand> subcommands;
    return subcommands;
}

}  // namespace

Registration::Registration(Subcommand subcommand) {
    registry().push_back(std::move(subcommand));
}

std::vector<Subcommand> registeredSubcommands() {
    std::vector<Subcommand> sorted = registry();
    std::sort(sorted.begin(), sorted.end(),
              [](const Subcommand& a, const Subcommand& b) { return a.place < b.place; });
    return sorted;
}

}  // namespace hwsq
