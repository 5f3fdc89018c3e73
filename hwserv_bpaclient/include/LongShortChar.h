// A 4-byte value seen as four bytes, two 16-bit halves or one 32-bit value, through which the
// framing splits values into wire bytes and assembles wire bytes into values.
#ifndef LONG_SHORT_CHAR_H
#define LONG_SHORT_CHAR_H

#include <cstdint>

union LongShortChar_t {
    unsigned char c[4];
    uint16_t s[2];
    uint32_t l;
};

/// The byte view `c` shows `l` in the host's memory order (least significant first on
/// little-endian hosts). Values wider than 32 bits keep their low 32 bits.
class LongShortChar {
  public:
    LongShortChar_t value;

    LongShortChar() { value.l = 0; }
    LongShortChar(unsigned long v) { value.l = static_cast<uint32_t>(v); }
    LongShortChar(unsigned short v) {
        value.l = 0;
        value.s[0] = v;
    }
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

    unsigned long getLong() const { return value.l; }
    /// `i` is 0 or 1.
    unsigned short getShort(int i) const { return value.s[i]; }
    /// Indexes above 3 give `c[0]`.
    unsigned char getChar(int i) const { return (i >= 0 && i < 4) ? value.c[i] : value.c[0]; }
    unsigned char* getCharPtr() { return value.c; }

    /// Indexes above 3 change nothing.
    void setChar(int i, unsigned char v) {
        if (i >= 0 && i < 4)
            value.c[i] = v;
    }
    /// `i` is 0 or 1.
    void setShort(int i, unsigned short v) { value.s[i] = v; }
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
