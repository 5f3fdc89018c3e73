// The ends of a command and of its exchanges: --timeout while the byte data is read, and,
// while the exchanges run, --wait, --timeout and SIGINT.
#ifndef HWSQ_DEADLINE_H
#define HWSQ_DEADLINE_H

#include <string>

namespace hwsq {

// While the byte data is read: after `seconds`, writes `report` to `fd` and ends the process
// with kExitTimeout. Standard input may never end, and a read of it is not resumed.
void armInputDeadline(double seconds, const std::string& report, int fd);
void disarmInputDeadline();

// While the exchanges run, SIGINT ends the series: the call it interrupts ends at once where
// its connection is known, and the series stops after it. A second SIGINT ends the process
// at once (status 130), removing `file_to_remove` (empty: none).
void watchInterrupt(const std::string& file_to_remove);
void unwatchInterrupt();
bool interrupted();

// Bounds the call about to be made, which waits on the connection `fd` (-1: not known):
// after `seconds` (0: no bound) the connection is shut down, so that the call ends, however
// long the library would wait. SIGINT shuts it down as well.
void guardCall(int fd, double seconds);
// Ends the guard of the call; true when its time ran out, the connection shut down.
bool endGuard();

// Sleeps for `seconds`, less when SIGINT comes.
void pause(double seconds);

}  // namespace hwsq

#endif  // HWSQ_DEADLINE_H
