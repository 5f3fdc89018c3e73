/*
 * Counts each answer as either compared or unrecorded, and logs one line per differing field,
 * naming where the recording came from. An answer without differences leaves no log line.
 */
#include "answer_diff.h"

#include "replay.h"

std::string DiffTally::summary() const {
    return "diff: " + std::to_string(compared) + " answers compared, " + std::to_string(differing) +
           " different (" + std::to_string(differences) + " fields), " +
           std::to_string(unrecorded) + " requests not recorded";
}

void compareWithRecording(DiffTally& tally, const Exchange* recorded, const Bytes& answer,
                          Journal& journal, const std::string& who) {
    if (!recorded) {
        ++tally.unrecorded;
        return;
    }
    ++tally.compared;
    const auto differences = answerDifferences(recorded->answer, answer);
    if (differences.empty())
        return;
    // An answer with three differing fields adds 1 here and 3 to `differences`.
    ++tally.differing;
    tally.differences += differences.size();
    for (const std::string& difference : differences)
        journal.log(who + " differs from " + recorded->where + ": " + difference);
}
