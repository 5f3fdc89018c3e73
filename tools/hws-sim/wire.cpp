/*
 * Converts the 30-byte packet header between its wire form and HsHeader, and turns raw bytes into
 * readable text. decodeHeader and encodeHeader mirror each other offset by offset, so a change to
 * one needs the same change in the other. Numbers are built by shifts, which makes the result
 * independent of the host's byte order and of struct padding. Pointers must have the full width
 * behind them: 30 bytes for a header, 4 for a number.
 */
#include "wire.h"

#include <cstring>

HsHeader decodeHeader(const unsigned char* wire) {
    HsHeader header{};
    header.bop = getLe32(wire);
    header.major = wire[4];
    header.minor = wire[5];
    // Low byte first: 0x34 0x12 on the wire gives 0x1234.
    header.length = static_cast<uint16_t>(wire[6] | wire[7] << 8);
    header.vport = getLe32(wire + 8);
    header.u.u1.cage_id = wire[12];
    header.u.u1.has_trailer = wire[13];
    std::memcpy(header.corr, wire + 14, HS_CORRELATOR_SIZE);
    return header;
}

void encodeHeader(const HsHeader& header, unsigned char* wire) {
    putLe32(wire, header.bop);
    wire[4] = header.major;
    wire[5] = header.minor;
    wire[6] = static_cast<unsigned char>(header.length & 0xFF);
    wire[7] = static_cast<unsigned char>(header.length >> 8);
    putLe32(wire + 8, header.vport);
    wire[12] = header.u.u1.cage_id;
    wire[13] = header.u.u1.has_trailer;
    std::memcpy(wire + 14, header.corr, HS_CORRELATOR_SIZE);
}

uint32_t getLe32(const unsigned char* p) {
    // Each byte is widened before its shift; left as a promoted signed int, a top byte of 0x80 or
    // more would not fit after the shift by 24.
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
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

std::string toHex(const unsigned char* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text(2 * size, '0');
    for (size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return text;
}

std::string correlatorText(const HsHeader& header) {
    std::string text;
    // A correlator that fills the array without a NUL ends with the array. The bytes 41 0A 00 give
    // A\x0a.
    for (unsigned char c : header.corr) {
        if (c == 0)
            break;
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            text += "\\x" + toHex(&c, 1);
        }
    }
    return text;
}
