// The failure records of each query method. Each table is a struct of static functions, one
// per failure of the request exchange, so that every format is a literal checked at compile
// time against its values.
#ifndef HWS_MESSAGES_H
#define HWS_MESSAGES_H

#include <cerrno>
#include <cstring>

#include "exchange.h"
#include "trace_record.h"

// Turns a failed step of a request exchange into one formatted trace record, the wording chosen by
// the table type used. The tables name their shared functions alike, so code can take a table as a
// template parameter. The failure object brings the destination, host, result code and any lengths
// or bytes, but errno is read when the record is made, so nothing may change it between the
// failure and the call. This macro attaches no bytes; the two pass-through records that do call
// HWS_TRACE_TO themselves.
#define HWS_RECORD(f, ...) HWS_TRACE_TO((f).quillet, (f).host, 1, 0, nullptr, __VA_ARGS__)

// Records shared by the list queries and the general query, under each method's prefix.
#define HWS_QUERY_RECORDS(PREFIX)                                                              \
    static const bool kRecordsPayload = false;                                                 \
    static void notWritten(const HwsFailure& f) {                                              \
        HWS_RECORD(f, PREFIX "failed to write to socket. errno=%d-%s, rc=%d", errno,           \
                   strerror(errno), f.rc);                                                     \
    }                                                                                          \
    static void notAllWritten(const HwsFailure& f) {                                           \
        HWS_RECORD(f, PREFIX "failed to write all bytes to socket. errno=%d-%s, rc=%d", errno, \
                   strerror(errno), f.rc);                                                     \
    }                                                                                          \
    static void tooLong(const HwsFailure& f) {                                                 \
        HWS_RECORD(f, PREFIX "request too long for the length field. payload=%d, rc=%d",       \
                   f.payload_length, f.rc);                                                    \
    }                                                                                          \
    static void noHeaderRead(const HwsFailure& f) {                                            \
        HWS_RECORD(f, PREFIX "failed in hwserverRead(hdr). errno=%d-%s, rc=%d", errno,         \
                   strerror(errno), f.rc);                                                     \
    }                                                                                          \
    static void rejected(const HwsFailure& f) {                                                \
        HWS_RECORD(f, PREFIX "failed in parsePacketHeader(). rc=%d", f.rc);                    \
    }                                                                                          \
    static void noPayloadBuffer(const HwsFailure& f) {                                         \
        HWS_RECORD(f, PREFIX "failed to allocate. rc=%d", f.rc);                               \
    }                                                                                          \
    static void noPayloadRead(const HwsFailure& f) {                                           \
        HWS_RECORD(f, PREFIX "failed in hwserverRead(payload). errno=%d-%s, rc=%d", errno,     \
                   strerror(errno), f.rc);                                                     \
    }

// The frame lists' allocation record carries errno; the general query's does not.
#define HWS_LIST_RECORDS(PREFIX)                                                               \
    static void noHeader(const HwsFailure& f) {                                                \
        HWS_RECORD(f, PREFIX "failed to allocate. errno=%d-%s, rc=%d", errno, strerror(errno), \
                   f.rc);                                                                      \
    }                                                                                          \
    HWS_QUERY_RECORDS(PREFIX)

// The prefix joins each format by literal concatenation, so it must be a string literal. Here
// notWritten() gets "HwServrComm::retriveBpaList: failed to write to socket. errno=%d-%s, rc=%d".
struct BpaListMessages {
    HWS_LIST_RECORDS("HwServrComm::retriveBpaList: ")
};

// A type of its own because the method's name is part of each literal, not a value passed at run
// time.
struct VkBpaListMessages {
    HWS_LIST_RECORDS("HwServrComm::retriveBpaList_VK: ")
};

// HWS_LIST_RECORDS already brings in HWS_QUERY_RECORDS; naming both in one table would define the
// shared functions twice.
struct FspListMessages {
    HWS_LIST_RECORDS("HwServrComm::retriveFspList: ")
};

// Uses HWS_QUERY_RECORDS alone and so has to supply noHeader() itself; HWS_LIST_RECORDS would add
// a second definition, the one with errno.
struct QueryMessages {
    static void noHeader(const HwsFailure& f) {
        HWS_RECORD(f, "HwServrComm::retriveHSQuery: failed to allocate. rc=%d", f.rc);
    }
    // noPayloadBuffer() from this macro gives the same text as noHeader() above, so the record
    // does not tell which of the two allocations failed.
    HWS_QUERY_RECORDS("HwServrComm::retriveHSQuery: ")
};

// The pass-through's records name the virtual port first; two attach response bytes.
#define HWS_PASSTHRU "HwServrComm::retriveBpaPassThruCmd: vp=%x. "

// Written out instead of using the shared macros, because HWS_PASSTHRU contains a %x: vp(f) must
// be the first value after every format here. Port 0x1a starts a record with "vp=1a. ".
struct PassThruMessages {
    // When this is true, f.payload must still be allocated when noPayloadRead() is called.
    static const bool kRecordsPayload = true;  // the payload-read failure attaches the buffer

    // %x takes an unsigned int, and a variadic argument is not converted to fit its format, hence
    // the cast.
    static unsigned int vp(const HwsFailure& f) { return static_cast<unsigned int>(f.port); }

    // Keep the spelling "alllocate": legacy_exchange.cpp notes that scripts match this text.
    static void noHeader(const HwsFailure& f) {
        HWS_RECORD(f, HWS_PASSTHRU "Failed to alllocate. rc=%d", vp(f), f.rc);
    }
    static void notWritten(const HwsFailure& f) {
        HWS_RECORD(f, HWS_PASSTHRU "Failed write socket. errno=%d-%s, rc=%d", vp(f), errno,
                   strerror(errno), f.rc);
    }
    static void notAllWritten(const HwsFailure& f) {
        HWS_RECORD(f, HWS_PASSTHRU "failed to write all bytes to socket. errno=%d-%s, rc=%d", vp(f),
                   errno, strerror(errno), f.rc);
    }
    // payload_length is the length of the command here, but that of the answer in tooShort().
    static void tooLong(const HwsFailure& f) {
        HWS_RECORD(f, HWS_PASSTHRU "command too long for the length field. payload=%d, rc=%d",
                   vp(f), f.payload_length, f.rc);
    }
    // rc comes before errno in this format only. Both print through %d, so swapped arguments would
    // pass the format check and give wrong numbers.
    static void noHeaderRead(const HwsFailure& f) {
        HWS_RECORD(f, HWS_PASSTHRU "Failed hwserverRead(hdr). rc=%d, errno=%d-%s.", vp(f), f.rc,
                   errno, strerror(errno));
    }
    // Attaches 30 bytes from f.header, so the caller must supply at least that many readable
    // bytes.
    static void rejected(const HwsFailure& f) {
        HWS_TRACE_TO(f.quillet, f.host, 3, 30, f.header,
                     HWS_PASSTHRU "Failed parsePacketHeader(). errno=%d-%s, rc=%d", vp(f), errno,
                     strerror(errno), f.rc);
    }
    static void noPayloadBuffer(const HwsFailure& f) {
        HWS_RECORD(f, HWS_PASSTHRU "Failed to alllocate. rc=%d", vp(f), f.rc);
    }
    // Attaches the full announced length, not just what arrived: a read that fails after 10 of 64
    // bytes still records 64. The buffer must therefore be initialised when allocated, and the
    // length must not be negative, since the cast would make it huge.
    static void noPayloadRead(const HwsFailure& f) {
        HWS_TRACE_TO(f.quillet, f.host, 3, static_cast<uint32_t>(f.payload_length), f.payload,
                     HWS_PASSTHRU "Failed hwserverRead(payload). errno=%d-%s, rc=%d", vp(f), errno,
                     strerror(errno), f.rc);
    }
    // Found in this table only, so code shared by all the tables cannot call it. The pass-through
    // needs it because it takes a status byte from an answer that was otherwise accepted.
    static void tooShort(const HwsFailure& f) {
        HWS_RECORD(f, HWS_PASSTHRU "answer too short for its status byte. len=%d, rc=%d", vp(f),
                   f.payload_length, f.rc);
    }
};

#endif  // HWS_MESSAGES_H
