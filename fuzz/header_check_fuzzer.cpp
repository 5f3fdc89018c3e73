// Fuzz target of the socket-free response header check: arbitrary header bytes against an
// arbitrary request, checked against the rules read off the bytes independently.
//
//   input := fix header[30] major port:u32le cage correlator[16] good_minor bad_minor
//
// `fix` bits copy the request's value into the header (0: mark, 1: major, 2: port, 3: cage,
// 4: correlator, 5: good minor, 6: bad minor instead, 7: length 4), so that mutations reach
// every check; a short input is padded with zeros.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "header_check.h"
#include "hs_constants.h"
#include "hwskit/header.h"

namespace {

using hwskit::getLe32;

// What the check must find: each rule in the protocol's order.
hws::HeaderFault expectedFault(const unsigned char* h, const hws::ExpectedAnswer& want) {
    using F = hws::HeaderFault;
    if (getLe32(h) != 0xABABABABu)
        return F::mark;
    if (h[4] != want.major)
        return F::foreign_major;
    if (getLe32(h + 8) != want.port)
        return F::port;
    if (h[12] != want.cage)
        return F::cage;
    for (int i = 0; i < 15; ++i)
        if (h[14 + i] != want.correlator[i])
            return F::correlator;
    if (h[5] != want.good_minor && h[5] != want.bad_minor)
        return F::minor;
    if (h[5] == want.bad_minor && hwskit::getLe16(h + 6) != 4)
        return F::failure_length;
    return F::none;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned char in[1 + 30 + 1 + 4 + 1 + 16 + 2] = {};
    if (size > 0)
        std::memcpy(in, data, size < sizeof in ? size : sizeof in);
    const unsigned char fix = in[0];
    unsigned char* header = in + 1;
    const unsigned char* request = in + 31;
    const hws::ExpectedAnswer want{request[0],  getLe32(request + 1), request[5],
                                   request + 6, request[22],          request[23]};
    if (fix & 1)
        hwskit::putLe32(header, HS_BOP);
    if (fix & 2)
        header[4] = want.major;
    if (fix & 4)
        hwskit::putLe32(header + 8, want.port);
    if (fix & 8)
        header[12] = want.cage;
    if (fix & 16)
        std::memcpy(header + 14, want.correlator, 16);
    if (fix & 32)
        header[5] = (fix & 64) ? want.bad_minor : want.good_minor;
    if (fix & 128) {
        header[6] = 4;
        header[7] = 0;
    }

    const hws::HeaderVerdict verdict = hws::checkResponseHeader(header, want);
    if (verdict.fault != expectedFault(header, want))
        abort();
    if (verdict.announced != hwskit::getLe16(header + 6))
        abort();
    if (verdict.fault == hws::HeaderFault::none &&
        verdict.failure_answer != (header[5] == want.bad_minor))
        abort();
    return 0;
}
