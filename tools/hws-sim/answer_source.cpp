/*
 * Holds one mutex around both operations, so sessions on different threads take recorded exchanges
 * and update the tally one at a time.
 */
#include "answer_source.h"

const Exchange* AnswerSource::recorded(const Header& request, const unsigned char* payload,
                                       std::string* near_miss) {
    std::lock_guard<std::mutex> lock(mutex_);
    // choice_.replay must be set; `near_miss` is left untouched on a match.
    const Exchange* found = choice_.replay->find(request, payload);
    if (!found)
        *near_miss = choice_.replay->nearMiss(request, payload);
    return found;
}

void AnswerSource::compare(const Exchange* recorded, const Bytes& answer, const std::string& who) {
    std::lock_guard<std::mutex> lock(mutex_);
    compareWithRecording(diff_, recorded, answer, journal_, who);
}
