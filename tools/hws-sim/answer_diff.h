// For --diff: each answer of the upstream server compared with the recorded answer to its
// request, each field that differs logged, and the findings tallied for the run's end.
#ifndef HWS_SIM_ANSWER_DIFF_H
#define HWS_SIM_ANSWER_DIFF_H

#include <cstdint>
#include <string>

#include "journal.h"
#include "traffic.h"

struct DiffTally {
    uint64_t compared = 0;     // answers whose request is recorded
    uint64_t differing = 0;    // of them, those that differ in a field
    uint64_t differences = 0;  // the fields that differ, in all
    uint64_t unrecorded = 0;   // answers whose request is not recorded

    // "diff: N answers compared, N different (N fields), N requests not recorded"
    std::string summary() const;
};

// Compares `answer` with the recorded exchange of its request (null when none is recorded),
// logs each field that differs, after `who`, and counts them in `tally`.
void compareWithRecording(DiffTally& tally, const Exchange* recorded, const Bytes& answer,
                          Journal& journal, const std::string& who);

#endif  // HWS_SIM_ANSWER_DIFF_H
