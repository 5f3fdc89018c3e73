// What one query method's request exchange sends, which answers it accepts, and how its
// failure records read.
#ifndef HWS_LEGACY_EXCHANGE_H
#define HWS_LEGACY_EXCHANGE_H

#include "HwServrComm.h"
#include "request.h"

struct HwServrComm::Exchange {
    // The wording of the failure records. The list queries and the general query share theirs
    // under the method's name; the general query's header allocation record has no errno. The
    // pass-through's name the virtual port first, and two of them attach answer bytes.
    enum class Records { list, query, pass_through };

    const char* method;  // the method's name in the shared records
    Records records;
    hws::Request request;
};

#endif  // HWS_LEGACY_EXCHANGE_H
