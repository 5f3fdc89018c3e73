// The 30-byte packet header: its fields, their codec at the wire offsets (little-endian), and
// the byte-order helpers around it. Independent of the library's own framing, so that the
// harnesses built on it check that framing rather than repeat it.
#ifndef HWSKIT_HEADER_H
#define HWSKIT_HEADER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hs_constants.h"

namespace hwskit {

using Bytes = std::vector<unsigned char>;

// The length field has 16 bits: no payload is longer, and no message longer than this.
const size_t HS_MAX_PAYLOAD = 0xFFFF;
const size_t HS_MAX_MESSAGE = HS_HEADER_SIZE + HS_MAX_PAYLOAD;

struct Header {
    uint32_t bop = HS_BOP;                        // bytes 0-3
    unsigned char major = 0;                      // byte 4
    unsigned char minor = 0;                      // byte 5
    uint16_t length = 0;                          // bytes 6-7: payload bytes after the header
    uint32_t vport = 0;                           // bytes 8-11
    unsigned char cage = 0;                       // byte 12
    unsigned char trailer = 0;                    // byte 13
    unsigned char corr[HS_CORRELATOR_SIZE] = {};  // bytes 14-29
};

// Decodes the HS_HEADER_SIZE bytes at `wire`.
Header decodeHeader(const unsigned char* wire);
// Encodes `header` into the HS_HEADER_SIZE bytes at `wire`.
void encodeHeader(const Header& header, unsigned char* wire);
Bytes encodeHeader(const Header& header);

uint16_t getLe16(const unsigned char* p);
uint32_t getLe32(const unsigned char* p);
void putLe32(unsigned char* p, uint32_t value);
uint32_t getBe32(const unsigned char* p);
void putBe32(unsigned char* p, uint32_t value);

}  // namespace hwskit

#endif  // HWSKIT_HEADER_H
