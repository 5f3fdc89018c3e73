// The simulator's configuration file: the inventory and the fault rules.
#ifndef HWS_SIM_CONFIG_H
#define HWS_SIM_CONFIG_H

#include <cstddef>
#include <string>
#include <vector>

#include "faults.h"
#include "inventory.h"

struct SimConfig {
    Inventory inventory;
    std::vector<FaultRule> faults;
    size_t option_faults = 0;  // how many of the faults, the last ones, are --fault options
};

// Parses a configuration document (JSON, comments allowed). Relative file names in it are
// taken from `base_dir`. Throws ConfigError naming the field and what is wrong with it.
SimConfig parseConfig(const std::string& text, const std::string& base_dir);
// Reads and parses the file at `path`; its directory is the base of relative file names.
SimConfig loadConfig(const std::string& path);

// The built-in default inventory, the text of default-inventory.json.
extern const char* const DEFAULT_INVENTORY;

#endif  // HWS_SIM_CONFIG_H
