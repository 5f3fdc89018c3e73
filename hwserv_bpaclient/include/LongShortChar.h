/// @file LongShortChar.h
/// A 4-byte value seen as four bytes, two 16-bit halves or one 32-bit value, through which the
/// framing splits values into wire bytes and assembles wire bytes into values. Header only:
/// nothing of it is in the shared library. No operation can fail or allocate.
#ifndef LONG_SHORT_CHAR_H
#define LONG_SHORT_CHAR_H

#include <cstdint>

/// The three views of the same four bytes.
union LongShortChar_t {
    unsigned char c[4];  ///< the bytes, in the host's memory order
    uint16_t s[2];       ///< two 16-bit halves
    uint32_t l;          ///< one 32-bit value
};

/// The byte view `c` shows `l` in the host's memory order (least significant first on
/// little-endian hosts). Values wider than 32 bits keep their low 32 bits.
class LongShortChar {
  public:
    LongShortChar_t value;  ///< the value, in whichever view suits

    /// Zero.
    LongShortChar() { value.l = 0; }
    /// The low 32 bits of `v`.
    LongShortChar(unsigned long v) { value.l = static_cast<uint32_t>(v); }
    /// `v` in the half `s[0]`; the rest 0.
    LongShortChar(unsigned short v) {
        value.l = 0;
        value.s[0] = v;
    }
    /// `v` in the byte `c[0]`; the rest 0.
    LongShortChar(unsigned char v) {
        value.l = 0;
        value.c[0] = v;
    }
    /// Copies the first `n` bytes of `p` (at most 4) into `c[0]` onward; the rest stay 0.
    LongShortChar(unsigned char* p, int n) {
        value.l = 0;
        if (n > 4)
            n = 4;
        for (int i = 0; i < n; ++i) value.c[i] = p[i];
    }

    /// The 32-bit value.
    unsigned long getLong() const { return value.l; }
    /// Half `i`, which is 0 or 1.
    unsigned short getShort(int i) const { return value.s[i]; }
    /// Byte `i`; indexes outside 0 to 3 give `c[0]`.
    unsigned char getChar(int i) const { return (i >= 0 && i < 4) ? value.c[i] : value.c[0]; }
    /// The four bytes, valid as long as this value.
    unsigned char* getCharPtr() { return value.c; }

    /// Sets byte `i`; indexes outside 0 to 3 change nothing.
    void setChar(int i, unsigned char v) {
        if (i >= 0 && i < 4)
            value.c[i] = v;
    }
    /// Sets half `i`, which is 0 or 1.
    void setShort(int i, unsigned short v) { value.s[i] = v; }
    /// Sets the value to the low 32 bits of `v`.
    void setLong(unsigned long v) { value.l = static_cast<uint32_t>(v); }

    /// Reverses the two bytes of half `i` (0 or 1).
    void swapShort(int i) {
        value.s[i] = static_cast<uint16_t>((value.s[i] >> 8) | (value.s[i] << 8));
    }
    /// Reverses the four bytes.
    void swapLong() {
        const uint32_t v = value.l;
        value.l = (v >> 24) | ((v >> 8) & 0x0000ff00u) | ((v << 8) & 0x00ff0000u) | (v << 24);
    }
};
static_assert(sizeof(LongShortChar) == 4, "LongShortChar is four bytes");

#endif  // LONG_SHORT_CHAR_H
