/*
 * Checks the NMEA field readers on string streams. Each reader takes one field and the single
 * separator after it. An empty field gives the reader's default, and at a '*' check mark nothing
 * is taken. Text that is not a number fails the stream, and a failed stream gives defaults from
 * then on. The XOR checksum and the two-digit check parser are checked with worked values.
 */
#include "nmeafields.h"

#include <gtest/gtest.h>

#include <locale>
#include <sstream>
#include <string>

namespace {
std::istringstream Stream(const std::string& text)
{
    std::istringstream in(text);
    // The classic locale makes '.' the decimal point, whatever the global locale is.
    in.imbue(std::locale::classic());
    return in;
}

std::string Rest(std::istringstream& in)
{
    // The error flags are cleared first so the rest can be read even after a failed read; the '\0'
    // delimiter reads to the end.
    in.clear();
    std::string rest;
    std::getline(in, rest, '\0');
    return rest;
}
}  // namespace

TEST(NMEAFields, DoubleReader)
{
    struct Case {
        const char* text;
        double value;
        const char* rest;
        bool failed;
    };
    const Case cases[] = {
        {"+346.66,+025.19", 346.66, "+025.19", false},
        {",5", 0, "5", false},             // empty field: the comma goes
        {"*6C", 0, "*6C", false},          // checksum mark: nothing goes
        {" 12.5;x", 12.5, "x", false},     // any one separator
        {"-0.125\x03" "11", -0.125, "11", false},
        {"\x03" "11", 0, "\x03" "11", true},
        {"abc,1", 0, "abc,1", true},
    };
    for (const Case& c : cases) {
        std::istringstream in = Stream(c.text);
        EXPECT_EQ(c.value, ReadNMEADouble(in)) << c.text;
        EXPECT_EQ(c.failed, in.fail()) << c.text;
        EXPECT_EQ(c.rest, Rest(in)) << c.text;
    }
}

TEST(NMEAFields, CharAndUnsignedReaders)
{
    std::istringstream in = Stream("Q,,M,0A,17,*6C");
    EXPECT_EQ('Q', ReadNMEAChar(in));
    // An empty field between two commas gives a space.
    EXPECT_EQ(' ', ReadNMEAChar(in));
    EXPECT_EQ('M', ReadNMEAChar(in));
    in >> std::hex;
    EXPECT_EQ(10u, ReadNMEAUnsigned(in));
    in >> std::dec;
    EXPECT_EQ(17u, ReadNMEAUnsigned(in));
    // At the checksum mark every reader gives its default and stays put.
    EXPECT_EQ(' ', ReadNMEAChar(in));
    EXPECT_EQ(0u, ReadNMEAUnsigned(in));
    EXPECT_EQ(0.0, ReadNMEADouble(in));
    EXPECT_FALSE(in.fail());
    EXPECT_EQ("*6C", Rest(in));
}

TEST(NMEAFields, FailedStreamGivesDefaultsFromThenOn)
{
    std::istringstream in = Stream("x,1.5,A,7,");
    EXPECT_EQ(0.0, ReadNMEADouble(in));
    ASSERT_TRUE(in.fail());
    EXPECT_EQ(0.0, ReadNMEADouble(in));
    EXPECT_EQ(' ', ReadNMEAChar(in));
    EXPECT_EQ(0u, ReadNMEAUnsigned(in));
}

TEST(NMEAFields, ChecksumHelpers)
{
    const std::string body = "Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00,";
    EXPECT_EQ(0x11u, XorChecksum(body.data(), body.data() + body.size()));
    EXPECT_EQ(0x6C, ChecksumDigits('6', 'C'));
    EXPECT_EQ(0x6C, ChecksumDigits('6', 'c'));
    EXPECT_EQ(0xAF, ChecksumDigits('a', 'F'));
    EXPECT_EQ(0x11, ChecksumDigits('1', '1'));
    // Bytes above 0x7f count as unsigned, the same on every board.
    const std::string high = "\xff\x01";
    // 0xff XOR 0x01 is 0xFE, which holds only if the bytes are read as unsigned.
    EXPECT_EQ(0xFEu, XorChecksum(high.data(), high.data() + 2));
}
