#include <gtest/gtest.h>

#include "LongShortChar.h"

namespace {

TEST(LongShortChar, ViewsAndIndexRules) {
    LongShortChar v(0x11223344ul);
    EXPECT_EQ(v.getLong(), 0x11223344ul);
    EXPECT_EQ(v.getChar(0), 0x44);
    EXPECT_EQ(v.getChar(3), 0x11);
    EXPECT_EQ(v.getChar(7), 0x44);  // past the end: byte 0
    EXPECT_EQ(v.getShort(0), 0x3344);
    v.setChar(4, 0x99);  // past the end: no change
    EXPECT_EQ(v.getLong(), 0x11223344ul);
    v.setChar(1, 0xAA);
    EXPECT_EQ(v.getLong(), 0x1122AA44ul);
    v.setShort(0, 0x0102);
    EXPECT_EQ(v.getLong(), 0x11220102ul);
    v.setLong(0x1FFFFFFFFul);  // wider than 32 bits: the low 32 stay
    EXPECT_EQ(v.getLong(), 0xFFFFFFFFul);
}

TEST(LongShortChar, Constructors) {
    EXPECT_EQ(LongShortChar().getLong(), 0ul);
    EXPECT_EQ(LongShortChar(static_cast<unsigned short>(0xBEEF)).getLong(), 0xBEEFul);
    EXPECT_EQ(LongShortChar(static_cast<unsigned char>(0x7F)).getLong(), 0x7Ful);
    unsigned char bytes[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    EXPECT_EQ(LongShortChar(bytes, 2).getLong(), 0x0201ul);
    EXPECT_EQ(LongShortChar(bytes, 6).getLong(), 0x04030201ul);  // at most four
    EXPECT_EQ(LongShortChar(bytes, 0).getLong(), 0ul);
}

TEST(LongShortChar, Swaps) {
    LongShortChar v(0x11223344ul);
    v.swapLong();
    EXPECT_EQ(v.getLong(), 0x44332211ul);
    v.swapShort(0);
    EXPECT_EQ(v.getLong(), 0x44331122ul);
    EXPECT_EQ(v.getCharPtr()[0], 0x22);
}

}  // namespace
