/*
 * Passes a header's `corr` to the shared `hws` formatter, fixing the journal form.
 */
#include "kit.h"

#include "request.h"

std::string correlatorText(const Header& header) {
    return hws::correlatorText(header.corr, hws::CorrelatorShown::journal);
}
