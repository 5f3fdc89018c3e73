// --timeout: a bound on the whole command, however long the library would wait.
#ifndef HWSQ_DEADLINE_H
#define HWSQ_DEADLINE_H

#include <string>

namespace hwsq {

// After `seconds`, writes the report of the current phase to `fd` and ends the process with
// kExitTimeout. The library may be blocked in a read with up to 120 seconds left, so the
// process ends from the timer's signal with _exit: what the kernel does not take back (memory,
// descriptors) is the file that removeAtDeadline names, which the handler removes.
void armDeadline(double seconds, const std::string& input_report, const std::string& server_report,
                 int fd);
// From now on the command waits for the hardware server, not for its input.
void deadlineServerPhase();
// The file that the timer's handler removes; empty for none.
void removeAtDeadline(const std::string& path);
void disarmDeadline();

}  // namespace hwsq

#endif  // HWSQ_DEADLINE_H
