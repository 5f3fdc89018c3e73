// Where the library's trace records go, and reading back those of one call, so that hwsq can
// tell what a rejected answer carried.
#ifndef HWSQ_TRACES_H
#define HWSQ_TRACES_H

#include <cstddef>
#include <string>
#include <vector>

namespace hwsq {

// Trace records go to the user's QUILLET_TRACE_FILE if set, or to standard error with
// --trace; otherwise to a private file that hwsq reads and removes (or nowhere when none can
// be made). A file that cannot be opened is replaced the same way. Returns the private file's
// path, empty when there is none.
std::string routeTraces(bool trace);
// Removes the private file.
void dropTraces();

// Where the records written so far end.
size_t traceMark();
// The records written since `mark`, one a line; none when they went to standard error.
std::vector<std::string> tracesSince(size_t mark);

}  // namespace hwsq

#endif  // HWSQ_TRACES_H
