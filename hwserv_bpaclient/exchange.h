// The request exchange that every query method runs, and what each failure of it records.
#ifndef HWS_EXCHANGE_H
#define HWS_EXCHANGE_H

#include <sys/uio.h>

#include <cstdint>

#include "HwServrComm.h"
#include "hs_constants.h"

// What one query method sends and which answers it accepts.
struct HwServrComm::Exchange {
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
    static Exchange query(unsigned char request, unsigned char response, unsigned char failure,
                          void* body, unsigned short length, int entries = 1) {
        return Exchange{HS_QUERY, request, response, failure, 0, 0, {{body, length}, {}},
                        entries,  length};
    }
};

// The values a failure record may show. Each query method has a table of records: a struct
// with one static function per failure, so that every format stays a literal the compiler
// checks against its values.
struct HwsFailure {
    Quillet& quillet;
    const char* host;
    unsigned long port;
    int rc;
    const unsigned char* header;  // the 30 response header bytes, once read
    const unsigned char* payload;
    int payload_length;
};

#endif  // HWS_EXCHANGE_H
