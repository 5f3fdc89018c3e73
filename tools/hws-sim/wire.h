// The packet header on the wire, and the byte helpers around it.
#ifndef HWS_SIM_WIRE_H
#define HWS_SIM_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hs_constants.h"

using Bytes = std::vector<unsigned char>;

// The length field has 16 bits: no payload is longer, and no message longer than this.
const size_t HS_MAX_PAYLOAD = 0xFFFF;
const size_t HS_MAX_MESSAGE = HS_HEADER_SIZE + HS_MAX_PAYLOAD;

// Decodes the 30 header bytes at `wire`, field by field at their offsets (little-endian).
HsHeader decodeHeader(const unsigned char* wire);
// Encodes `header` into the 30 bytes at `wire`.
void encodeHeader(const HsHeader& header, unsigned char* wire);

uint32_t getLe32(const unsigned char* p);
void putLe32(unsigned char* p, uint32_t value);
uint32_t getBe32(const unsigned char* p);
void putBe32(unsigned char* p, uint32_t value);

// Lowercase hex digits, two per byte, nothing between them.
std::string toHex(const unsigned char* data, size_t size);
// The correlator's bytes up to the first NUL, with anything but printable ASCII as \xNN.
std::string correlatorText(const HsHeader& header);

#endif  // HWS_SIM_WIRE_H
