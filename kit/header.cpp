/*
 * Moves packet headers between a struct and their wire bytes one field at a time, so struct
 * padding and the machine's byte order do not reach the wire. The pointer forms do not know the
 * buffer's size: the caller supplies room for a full header. No field's value is judged here.
 */
#include "hwskit/header.h"

#include <cstring>

namespace hwskit {

Header decodeHeader(const unsigned char* wire) {
    Header header;
    header.bop = getLe32(wire);
    header.major = wire[4];
    header.minor = wire[5];
    header.length = getLe16(wire + 6);
    header.vport = getLe32(wire + 8);
    header.cage = wire[12];
    header.trailer = wire[13];
    std::memcpy(header.corr, wire + 14, HS_CORRELATOR_SIZE);
    return header;
}

void encodeHeader(const Header& header, unsigned char* wire) {
    putLe32(wire, header.bop);
    wire[4] = header.major;
    wire[5] = header.minor;
    wire[6] = static_cast<unsigned char>(header.length & 0xFF);
    wire[7] = static_cast<unsigned char>(header.length >> 8);
    putLe32(wire + 8, header.vport);
    wire[12] = header.cage;
    wire[13] = header.trailer;
    std::memcpy(wire + 14, header.corr, HS_CORRELATOR_SIZE);
}

// Sizes the buffer first, then fills it through the pointer form.
Bytes encodeHeader(const Header& header) {
    Bytes wire(HS_HEADER_SIZE);
    encodeHeader(header, wire.data());
    return wire;
}

uint16_t getLe16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t getLe32(const unsigned char* p) {
    // Each byte is widened before its shift: as an int, a top byte of 0x80 or more would not fit
    // when shifted by 24.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void putLe32(unsigned char* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t getBe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

void putBe32(unsigned char* p, uint32_t value) {
    // 0x01020304 goes out as 01 02 03 04; putLe32 writes 04 03 02 01.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

}  // namespace hwskit
