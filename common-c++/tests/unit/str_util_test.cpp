/*
 * Table-driven checks of the string helpers: each case array pairs an input with its expected
 * result, and a loop compares them, printing the input on failure. The cases pin down which
 * characters count as whitespace, and how case-insensitive search and compare handle positions,
 * start offsets, empty needles and bytes above 127. They also check that the filtering helpers
 * return new strings and leave their argument as it was.
 */
#include "str_util.h"

#include <gtest/gtest.h>

TEST(StrUtil, StripEndWS)
{
    // Whitespace here covers space, tab, newline, vertical tab, form feed and carriage return.
    // Only the two ends are trimmed, so an inner run such as " \n\t " survives, and an
    // all-whitespace input becomes empty.
    const struct { const char* in; const char* out; } cases[] = {
        {"  hello  ", "hello"},
        {"hello  ", "hello"},
        {"  hello", "hello"},
        {"\thello\tagain\t", "hello\tagain"},
        {" \t\n hello \n\t again \t\n\n", "hello \n\t again"},
        {"", ""},
        {"\nhello to all", "hello to all"},
        {"hello to all\n", "hello to all"},
        {"\nhello to all\n", "hello to all"},
        {"\n\t  \n\t", ""},
        {"\v\f\rx\r\f\v", "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.out, StripEndWS(c.in)) << '"' << c.in << '"';
}

TEST(StrUtil, CaseInsensitiveStringFind)
{
    // pos is the index of the first match of "Content-Type", ignoring case, or -1. For example
    // "rcontent-type" matches at 1, while a one-letter mismatch or a haystack one character short
    // gives -1.
    const struct { const char* haystack; int pos; } cases[] = {
        {"hello", -1},
        {"This is longer, but not right either", -1},
        {"Content-Type", 0},
        {"content-type", 0},
        {"content-typ", -1},
        {"content-typer", 0},
        {"rcontent-type", 1},
        {"CONTENT-TYPE", 0},
        {"rontent-type", -1},
        {"content-typr", -1},
        {"This is junk CONTENT-type and some more junk", 13},
        {"This is junk CONTENT-type", 13},
        {"This is junk CANTENT-type and some more junk", -1},
        {"This is junk ONTENT-type and some more junk", -1},
        {"This is junk CONTENT-typ and some more junk", -1},
        {"CONTENT-TYPEcontent-type", 0},
        {"content-typeCONTENT-TYPE", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.pos, CaseInsensitiveStringFind(c.haystack, "Content-Type", 0)) << c.haystack;
}

TEST(StrUtil, CaseInsensitiveStringFindStartAndEmptyNeedle)
{
    // Starting at 1 skips the match at 0 and finds the second copy at 12. From 13 only 11 of the
    // 24 characters remain, fewer than the needle's 12, so the result is -1.
    EXPECT_EQ(12, CaseInsensitiveStringFind("CONTENT-TYPEcontent-type", "Content-Type", 1));
    EXPECT_EQ(-1, CaseInsensitiveStringFind("CONTENT-TYPEcontent-type", "Content-Type", 13));
    // An empty needle matches at the start offset only while that offset is inside the haystack: 3
    // in a six-character string gives 3, but 3 in "abc" and 0 in "" give -1, as does an offset far
    // past the end.
    EXPECT_EQ(3, CaseInsensitiveStringFind("abcdef", "", 3));
    EXPECT_EQ(-1, CaseInsensitiveStringFind("abc", "", 3));
    EXPECT_EQ(-1, CaseInsensitiveStringFind("abc", "a", 99));
    EXPECT_EQ(-1, CaseInsensitiveStringFind("", "", 0));
}

TEST(StrUtil, CaseInsensitiveStringCompare)
{
    // result is the sign of the comparison after case folding, one of -1, 0 or 1. A proper prefix
    // sorts first, and the trailing digit decides "hello1" against "HELLO2".
    const struct { const char* a; const char* b; int result; } cases[] = {
        {"hello", "HELLO", 0},
        {"hello1", "HELLO2", -1},
        {"HELLO2", "hello1", 1},
        {"hello2", "HELLO1", 1},
        {"HELLO2", "HELLO1", 1},
        {"hello2", "hello1", 1},
        {"HELLO", "hello", 0},
        {"hello", "hello again", -1},
        {"hello again", "hello", 1},
        {"abc", "cba", -1},
        {"cba", "abc", 1},
        {"", "", 0},
        {"", "a", -1},
        // Bytes above 127 compare as unsigned: they sort after ASCII.
        {"a\xe9", "az", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, CaseInsensitiveStringCompare(c.a, c.b)) << c.a << " / " << c.b;
}

TEST(StrUtil, FilteringHelpersLeaveArgumentAlone)
{
    // time is const and checked again after RemoveChar, so the helper must return a copy rather
    // than edit its argument.
    const std::string time = "12:34:56";
    EXPECT_EQ("123456", RemoveChar(time, ':'));
    EXPECT_EQ("12:34:56", time);
    // Tab, CR, LF, VT and FF are dropped but plain spaces are kept, so the two spaces between a
    // and b stay.
    EXPECT_EQ("a  b c", RemoveNonBlankWS("\ta  b\r\n c\v\f"));
    // FirstNonWS gives the first non-whitespace character, or 0 when there is none, including for
    // the empty string.
    EXPECT_EQ('x', FirstNonWS(" \t\nx y"));
    EXPECT_EQ(0, FirstNonWS(" \t\n"));
    EXPECT_EQ(0, FirstNonWS(""));
}
