// Names and explanations of result codes: the library's own (1200 to 1207) and the hardware
// server's return codes. `explain` and every error report read this one table.
#ifndef HWSQ_RESULT_NAMES_H
#define HWSQ_RESULT_NAMES_H

#include <optional>
#include <string>
#include <vector>

#include "exit_status.h"

namespace hwsq {

struct CodeInfo {
    std::string name;  // "HWS_RC_NO_CONNECTION", "HS_BAD_VPORT", or "UNKNOWN"
    std::string help;  // one sentence that helps the user on
    ExitStatus exit;   // hwsq's exit status when a command ends with this code
};

CodeInfo describeCode(int code);

// The code of a name of the table, in any letter case; none for an unknown name.
std::optional<int> codeNamed(const std::string& name);
// Every name of the table, the library's codes first.
std::vector<std::string> codeNames();

// "1201 HWS_RC_NO_CONNECTION: no hardware server ...". Negative codes also show their
// 32-bit hex form, as the protocol header writes them.
std::string explainLine(int code);

}  // namespace hwsq

#endif  // HWSQ_RESULT_NAMES_H
