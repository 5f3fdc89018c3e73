// Checks a response header's bytes against the request, in the order the protocol gives.
#include "header_check.h"

#include <cstring>

#include "LongShortChar.h"
#include "hs_constants.h"

namespace hws {

namespace {
// Multi-byte fields are little-endian; LongShortChar assembles `n` bytes, byte 0 first. It only
// reads the bytes it is given.
uint32_t assemble(const unsigned char* bytes, int n) {
    return static_cast<uint32_t>(LongShortChar(const_cast<unsigned char*>(bytes), n).getLong());
}
}  // namespace

uint32_t headerPort(const unsigned char* header) {
    return assemble(header + 8, 4);
}

unsigned int headerLength(const unsigned char* header) {
    return assemble(header + 6, 2);
}

HeaderVerdict checkResponseHeader(const unsigned char* header, const ExpectedAnswer& expected) {
    HeaderVerdict verdict{HeaderFault::none, headerLength(header), false};
    const auto fail = [&verdict](HeaderFault fault) {
        verdict.fault = fault;
        return verdict;
    };
    if (assemble(header, 4) != HS_BOP)
        return fail(HeaderFault::mark);
    if (header[4] != expected.major)
        return fail(HeaderFault::foreign_major);
    if (headerPort(header) != expected.port)
        return fail(HeaderFault::port);
    if (header[12] != expected.cage)
        return fail(HeaderFault::cage);
    // Byte 29, the correlator field's last, is not compared: the text ends before it.
    if (std::memcmp(header + 14, expected.correlator, HS_CORRELATOR_SIZE - 1) != 0)
        return fail(HeaderFault::correlator);
    const uint8_t minor = header[5];
    if (minor != expected.good_minor && minor != expected.bad_minor)
        return fail(HeaderFault::minor);
    verdict.failure_answer = minor == expected.bad_minor;
    if (verdict.failure_answer && verdict.announced != 4)
        return fail(HeaderFault::failure_length);
    return verdict;
}

}  // namespace hws
