// The correlator as the protocol core writes it and as each of its users shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "request.h"

using hws::CorrelatorShown;

namespace {

struct Field {
    unsigned char bytes[16];
};

TEST(CorrelatorText, EachFormShowsTheFieldAsItsUsersPrintIt) {
    struct Case {
        const char* what;
        Field field;
        const char* quoted;
        const char* record;
        const char* journal;
    } cases[] = {
        {"a correlator of the library",
         {"HwSComm:5:"},
         "\"HwSComm:5:\"",
         "HwSComm:5:",
         "HwSComm:5:"},
        // A zeroed field shows its 15 compared zeros, not an empty text.
        {"zeroed",
         {{0}},
         "\"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\"",
         "",
         ""},
        // Escaped where the form needs it to read back: the quote in quotes, the backslash
        // everywhere but in hws-sim's journal.
        {"quote, backslash, control, high bytes",
         {{'a', '"', '\\', '\n', 0x7f, 0xff, 0}},
         "\"a\\x22\\x5c\\x0a\\x7f\\xff\"",
         "a\"\\x5c\\x0a\\x7f\\xff",
         "a\"\\\\x0a\\x7f\\xff"},
        // The messages show the 15 compared bytes up to the last that is not zero; the
        // others stop at the first NUL.
        {"bytes after a NUL", {{'x', 0, 'y', 0}}, "\"x\\x00y\"", "x", "x"},
        {"no NUL in 16 bytes",
         {{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}},
         "\"0123456789abcde\"",
         "0123456789abcdef",
         "0123456789abcdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hws::correlatorText(c.field.bytes, CorrelatorShown::quoted), c.quoted);
        EXPECT_EQ(hws::correlatorText(c.field.bytes, CorrelatorShown::record), c.record);
        EXPECT_EQ(hws::correlatorText(c.field.bytes, CorrelatorShown::journal), c.journal);
    }
}

TEST(WriteCorrelator, CountsWrapAfterTheLastAndTheFieldEndsInZeros) {
    struct Case {
        uint64_t count;
        const char* text;
    } cases[] = {
        {0, "HwSComm:0:"},
        {hws::LAST_CORRELATOR, "HwSComm:999998:"},
        {hws::LAST_CORRELATOR + 1, "HwSComm:0:"},
        {3ull * (hws::LAST_CORRELATOR + 1) + 7, "HwSComm:7:"},
        {UINT64_MAX, "HwSComm:72087:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        unsigned char field[16];
        std::fill(std::begin(field), std::end(field), 0xEE);
        const int length = hws::writeCorrelator(c.count, field);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(field), static_cast<size_t>(length)),
                  c.text);
        for (size_t i = static_cast<size_t>(length); i < sizeof field; ++i) EXPECT_EQ(field[i], 0);
    }
}

}  // namespace
