// What one query method's request exchange sends, which answers it accepts, and how its
// failure records read.
#ifndef HWS_EXCHANGE_H
#define HWS_EXCHANGE_H

#include <sys/uio.h>

#include <cstdint>

#include "HwServrComm.h"
#include "hs_constants.h"

struct HwServrComm::Exchange {
    // The wording of the failure records. The list queries and the general query share theirs
    // under the method's name; the general query's header allocation record has no errno. The
    // pass-through's name the virtual port first, and two of them attach answer bytes.
    enum class Records { list, query, pass_through };

    const char* method;  // the method's name in the shared records
    Records records;
    unsigned char major;
    unsigned char minor;
    unsigned char good_minor;
    unsigned char bad_minor;
    uint32_t port;
    unsigned char cage;
    iovec body[2];   // the request payload, sent behind the header in the same write
    int body_count;  // entries of `body` in use
    int32_t body_length;

    // A query (major HS_QUERY, virtual port 0, cage 0) with `length` payload bytes at `body`.
    static Exchange query(const char* method, Records records, unsigned char request,
                          unsigned char response, unsigned char failure, void* body,
                          unsigned short length, int entries = 1) {
        return Exchange{
            method,  records, HS_QUERY, request, response, failure, 0, 0, {{body, length}, {}},
            entries, length};
    }
};

#endif  // HWS_EXCHANGE_H
