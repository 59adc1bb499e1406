/*
 * Tests the Timestamp value type, which counts seconds with fractions from 1989-01-01 00:00:00,
 * and the timespec helpers. The kPairs texts and values are checked both ways in the default,
 * compact and quoted formats: reading goes through Read and writing through Print, and both pick
 * the format through the per-stream FormatWord. Further tests cover Set with fields out of range,
 * the calendar accessors, local and UTC conversion under a fixed TZ, the output precision of
 * seconds, and the sign and carry rules of the timespec add, subtract, normalise and print
 * functions.
 */
#include "timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>

namespace {

// A text and the value it stands for; shorter and rounded cases reuse it.
struct Pair {
    const char* text;
    double value;
};

// Covers carries between fields (23:59:59.999 to the next day), each month start of 1989, the leap
// day of 1992, 2001-02-28 to 03-01 as one day, and the end of 2099, the last year Set accepts.
const Pair kPairs[] = {
    {"1989-01-01 00:00:00", 0},
    {"1989-01-01 00:00:00.001", 0.001},
    {"1989-01-01 00:00:00.1", 0.1},
    {"1989-01-01 00:00:01.001", 1.001},
    {"1989-01-01 00:00:09.999", 9.999},
    {"1989-01-01 00:00:10", 10},
    {"1989-01-01 00:00:59", 59},
    {"1989-01-01 00:01:00", 60},
    {"1989-01-01 00:01:01", 61},
    {"1989-01-01 00:59:59.999", 3599.999},
    {"1989-01-01 01:00:00", 3600},
    {"1989-01-01 01:00:00.001", 3600.001},
    {"1989-01-01 23:59:59.999", 86399.999},
    {"1989-01-02 00:00:00", 86400},
    {"1989-01-02 00:00:00.001", 86400.001},
    {"1989-01-31 23:59:59.999", 2678399.999},
    {"1989-02-01 00:00:00", 2678400},
    {"1989-02-01 00:00:00.001", 2678400.001},
    {"1989-03-01 00:00:00", 5097600},
    {"1989-04-01 00:00:00", 7776000},
    {"1989-05-01 00:00:00", 10368000},
    {"1989-06-01 00:00:00", 13046400},
    {"1989-07-01 00:00:00", 15638400},
    {"1989-08-01 00:00:00", 18316800},
    {"1989-09-01 00:00:00", 20995200},
    {"1989-10-01 00:00:00", 23587200},
    {"1989-11-01 00:00:00", 26265600},
    {"1989-12-01 00:00:00", 28857600},
    {"1989-12-31 23:59:59.999", 31535999.999},
    {"1990-01-01 00:00:00", 31536000},
    {"1992-01-01 00:00:00", 94608000},
    {"1992-02-28 00:00:00", 99619200},
    {"1992-02-29 00:00:00", 99705600},
    {"1992-03-01 00:00:00", 99792000},
    {"1999-12-31 23:59:59.999", 347068799.999},
    {"2000-01-01 00:00:00", 347068800},
    {"2001-01-01 00:00:00", 378691200},
    {"2001-02-28 00:00:00", 383702400},
    {"2001-03-01 00:00:00", 383788800},
    {"2099-12-31 23:59:59.999", 3502828799.999},
};

// Format word 0 gives "YYYY-MM-DD hh:mm:ss", with a fraction only when the seconds have one.
std::string Print(const Timestamp& ts, long format = 0)
{
    std::ostringstream out;
    // FormatWord returns a reference to a word stored in the stream, so the assignment sets the
    // format for this stream only.
    Timestamp::FormatWord(out) = format;
    out << ts;
    return out.str();
}

// Reads text with the given format word; false when the stream failed.
bool Read(const std::string& text, Timestamp& ts, long format = 0)
{
    std::istringstream in(text);
    Timestamp::FormatWord(in) = format;
    // A failed read shows in the stream state, not in the Timestamp.
    return static_cast<bool>(in >> ts);
}

// "1989-01-01 00:00:00.001" as "19890101T000000.001".
std::string Compact(std::string text)
{
    // Drops dashes and colons and turns the blank into 'T'.
    std::string result;
    for (char ch : text) {
        if (ch == ' ')
            result += 'T';
        else if (ch != '-' && ch != ':')
            result += ch;
    }
    return result;
}

}  // namespace

TEST(Timestamp, TextAndValuePairsDefaultFormat)
{
    for (const Pair& p : kPairs) {
        // The start value -1 exposes a read that leaves the value untouched.
        Timestamp ts(-1);
        ASSERT_TRUE(Read(p.text, ts)) << p.text;
        EXPECT_EQ(p.value, ts.Value()) << p.text;
        EXPECT_EQ(p.text, Print(Timestamp(p.value))) << p.value;
    }
}

TEST(Timestamp, TextAndValuePairsCompactFormat)
{
    // A format word with 'T' as its only separator, matching the texts Compact produces.
    const long format = Timestamp::Separators(0, 'T', 0);
    for (const Pair& p : kPairs) {
        const std::string text = Compact(p.text);
        Timestamp ts(-1);
        ASSERT_TRUE(Read(text, ts, format)) << text;
        EXPECT_NEAR(p.value, ts.Value(), 0.0001) << text;
        EXPECT_EQ(text, Print(Timestamp(p.value), format)) << p.value;
    }
}

TEST(Timestamp, TextAndValuePairsQuoted)
{
    for (const Pair& p : kPairs) {
        const std::string text = std::string("\"") + p.text + "\"";
        Timestamp ts(-1);
        ASSERT_TRUE(Read(text, ts, Timestamp::kQuoted)) << text;
        EXPECT_NEAR(p.value, ts.Value(), 0.0001) << text;
        EXPECT_EQ(text, Print(Timestamp(p.value), Timestamp::kQuoted)) << p.value;
    }
    // The opening quote is optional on input.
    Timestamp ts;
    ASSERT_TRUE(Read("1989-01-01 00:01:00", ts, Timestamp::kQuoted));
    EXPECT_EQ(60, ts.Value());
}

TEST(Timestamp, ShortenedInputCountsAsMidnightOrFieldsRead)
{
    // Missing trailing fields count as zero: "1989-12-31 23" is 31449600 + 23 × 3600 = 31532400.
    // Text after the date that is not a time leaves the date alone, and the read still succeeds.
    const Pair cases[] = {
        {"1989-12-31 23:59:59", 31535999},
        {"1989-12-31 23:59", 31535940},
        {"1989-12-31 23", 31532400},
        {"1989-12-31", 31449600},
        {"1989-12-01", 28857600},
        {"1989-01-01", 0},
        {"1989-12-31xyz", 31449600},   // the date alone when the time is unreadable
    };
    for (const Pair& c : cases) {
        Timestamp ts(-1);
        EXPECT_TRUE(Read(c.text, ts)) << c.text;
        EXPECT_EQ(c.value, ts.Value()) << c.text;
    }
}

TEST(Timestamp, UnreadableDateLeavesValueAndFailsStream)
{
    // A date that is incomplete or uses other separators fails the stream and keeps the preset 42.
    for (const char* text : {"", "garbage", "1989/12/31 00:00:00", "1989-12", "1989-12-"}) {
        Timestamp ts(42);
        EXPECT_FALSE(Read(text, ts)) << text;
        EXPECT_EQ(42, ts.Value()) << text;
    }
}

TEST(Timestamp, SetEdgeCases)
{
    const double jan1990 = Timestamp().Set(1990, 1, 1, 0, 0, 0).Value();
    EXPECT_EQ(31536000, jan1990);
    // Two-digit years 0 to 88 read as 2000 to 2088, and 89 to 99 as 1989 to 1999. Months outside 1
    // to 12 carry into neighbouring years, and day 0 is the day before the first. Any date before
    // 1989 or in 2100 or later gives 0.
    const struct { int year, month, day; double value; } cases[] = {
        {89, 1, 1, 0},
        {1989, 1, 1, 0},
        {99, 12, 31, 347068800 - 86400},
        {0, 1, 1, 347068800},           // 00 is 2000
        {88, 1, 1, Timestamp().Set(2088, 1, 1, 0, 0, 0).Value()},
        {2100, 1, 1, 0},
        {1988, 12, 31, 0},
        {-1, 1, 1, 0},                  // not a two-digit year
        {1989, 13, 1, jan1990},
        {1989, 25, 1, 63072000},        // 1991-01-01
        {1990, 0, 1, 28857600},         // December of the year before
        {1990, -1, 1, 26265600},        // November of the year before
        {1991, -11, 1, 31536000},       // January of the year before
        {1991, -12, 1, 28857600},       // December two years back
        {1989, 0, 1, 0},                // December 1988 is out of range
        {1989, 3, 0, 5097600 - 86400},  // day 0 is the last of February
        {2099, 12, 31, 3502828800.0 - 86400},
        {2099, 13, 1, 0},               // 2100
    };
    for (const auto& c : cases) {
        Timestamp ts(-1);
        ts.Set(c.year, c.month, c.day, 0, 0, 0);
        EXPECT_EQ(c.value, ts.Value()) << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST(Timestamp, SetFieldsOutsideTheirRangeStayInSigned64Bits)
{
    Timestamp ts;
    // Hour 24 carries into the next day: 86400.
    EXPECT_EQ(86400, ts.Set(1989, 1, 1, 24, 0, 0).Value());
    EXPECT_EQ(3540, ts.Set(1989, 1, 1, 1, -1, 0).Value());
    // A result before the epoch becomes 0.
    EXPECT_EQ(0, ts.Set(1989, 1, 1, 0, -1, 0).Value());                  // before the epoch
    // Seconds far out of range give 4294967295, the largest unsigned 32-bit value.
    EXPECT_EQ(4294967295.0, ts.Set(2099, 1, 1, 0, 0, 1e12).Value());    // clamped
}

TEST(Timestamp, CalendarFields)
{
    // 99705600 is 1992-02-29 00:00 in kPairs; adding 13:14:15.5 gives the fields checked below,
    // and the day of the year is 31 + 29 = 60.
    const Timestamp leap_day(99705600 + 13 * 3600 + 14 * 60 + 15.5);   // 1992-02-29 13:14:15.5
    EXPECT_EQ(1992, leap_day.Year());
    EXPECT_EQ(2, leap_day.Month());
    EXPECT_EQ(29, leap_day.Day());
    EXPECT_EQ(13, leap_day.Hour());
    EXPECT_EQ(14, leap_day.Minute());
    EXPECT_EQ(15.5, leap_day.Second());
    EXPECT_EQ(60, leap_day.DayOfYear());
    EXPECT_TRUE(leap_day.IsLeapYear());

    const Timestamp last_of_leap_year(Timestamp().Set(1992, 12, 31, 23, 0, 0));
    EXPECT_EQ(1992, last_of_leap_year.Year());
    EXPECT_EQ(12, last_of_leap_year.Month());
    EXPECT_EQ(31, last_of_leap_year.Day());
    EXPECT_EQ(366, last_of_leap_year.DayOfYear());
    // 31536000 is 1990-01-01, which is not in a leap year.
    EXPECT_FALSE(Timestamp(31536000).IsLeapYear());

    // A negative value reads as the epoch instead of wrapping.
    const Timestamp negative(-10.5);
    EXPECT_EQ(1989, negative.Year());
    EXPECT_EQ(0, negative.Second());
    EXPECT_EQ("1989-01-01 00:00:00", Print(negative));

    EXPECT_EQ(3600.5, (Timestamp(3600) + Timestamp(0.5)).Value());
    EXPECT_EQ(3599.5, (Timestamp(3600) - Timestamp(0.5)).Value());
}

TEST(Timestamp, DayOfWeek)
{
    // The epoch day 1989-01-01 was a Sunday and counts as 1, six days later is 7, and 2024-06-15,
    // a Saturday, is also 7: days run from 1 for Sunday to 7 for Saturday.
    EXPECT_EQ(1, Timestamp(0).DayOfWeek());
    EXPECT_EQ(7, Timestamp(86400 * 6).DayOfWeek());
    EXPECT_EQ(1, Timestamp(86400 * 7 + 3600).DayOfWeek());
    EXPECT_EQ(7, Timestamp().Set(2024, 6, 15, 12, 0, 0).DayOfWeek());   // a Saturday
}

TEST(Timestamp, LocalToUTCRoundTrip)
{
    // A fixed zone two hours east of UTC, so the offset is known.
    ASSERT_EQ(0, setenv("TZ", "XST-2", 1));
    tzset();
    Timestamp ts;
    ts.Set(2002, 1, 1, 0, 0, 0);
    const double local = ts.Value();
    // With the zone two hours east, LocalToUTC subtracts 7200 s in place and UTCToLocal adds them
    // back.
    ts.LocalToUTC();
    EXPECT_EQ(local - 7200, ts.Value());
    ts.UTCToLocal();
    EXPECT_EQ(local, ts.Value());
    // TimezoneName gives the standard-time name from the TZ rule.
    EXPECT_STREQ("XST", Timestamp::TimezoneName());
}

TEST(Timestamp, NowIsLocalTime)
{
    ASSERT_EQ(0, setenv("TZ", "XST-2", 1));
    tzset();
    const double before = static_cast<double>(time(nullptr)) + 7200 - 599616000;   // 1989 in Unix time
    const double now = Timestamp::Now().Value();
    const double after = static_cast<double>(time(nullptr)) + 7200 - 599616000;
    // Generous margins: only a wrong field or offset is off by hours.
    EXPECT_GT(now, before - 60);
    EXPECT_LT(now, after + 60);
}

TEST(Timestamp, SecondsRoundedBeforeLeadingZero)
{
    // Values just below a boundary must round before the fields are split, so 59.9999999 prints as
    // 00:01:00 and not as 00:00:60. The last two keep their fractions at the stream's default
    // precision of six significant digits.
    const Pair cases[] = {
        {"1989-01-01 00:00:10", 9.9999999},
        {"1989-01-01 00:01:00", 59.9999999},
        {"1989-01-02 00:00:00", 86399.9999999},
        {"1990-01-01 00:00:00", 31535999.9999999},
        {"1989-01-01 00:00:09.99999", 9.99999},
        {"1989-01-01 00:00:59.9999", 59.9999},
    };
    for (const Pair& c : cases)
        EXPECT_EQ(c.text, Print(Timestamp(c.value))) << c.value;
}

TEST(Timestamp, SecondsFollowStreamPrecisionNeverScientific)
{
    // Small fractions print as plain decimals, not as 1e-05.
    EXPECT_EQ("1989-01-01 00:00:00.00001", Print(Timestamp(0.00001)));
    EXPECT_EQ("1989-01-01 00:00:00.0000001", Print(Timestamp(1e-7)));

    std::ostringstream fixed3;
    // With fixed and precision 3 there are always three decimals, and 59.9996 rounds to 60.000,
    // which carries into the minute.
    fixed3 << std::fixed << std::setprecision(3) << Timestamp(59.9996) << ' ' << Timestamp(1.5);
    EXPECT_EQ("1989-01-01 00:01:00.000 1989-01-01 00:00:01.500", fixed3.str());

    std::ostringstream sci;
    // The scientific flag has no effect on the seconds field.
    sci << std::scientific << Timestamp(0.00001) << ' ' << Timestamp(12.25);
    EXPECT_EQ("1989-01-01 00:00:00.00001 1989-01-01 00:00:12.25", sci.str());

    std::ostringstream two_digits;
    // Precision 2 keeps two significant digits of the seconds: 12.25 prints as 12 and 9.96 rounds
    // to 10.
    two_digits << std::setprecision(2) << Timestamp(12.25) << ' ' << Timestamp(9.96);
    EXPECT_EQ("1989-01-01 00:00:12 1989-01-01 00:00:10", two_digits.str());

    // The caller's width and fill do not leak into the fields; fill ends blank.
    std::ostringstream padded;
    // The timestamp ignores setw(30) and prints at its own width; afterwards the fill is a blank,
    // so setw(3) pads 7 with blanks.
    padded << std::setfill('*') << std::setw(30) << Timestamp(61) << std::setw(3) << 7;
    EXPECT_EQ("1989-01-01 00:01:01  7", padded.str());
}

TEST(Timespec, Print)
{
    // Printed as seconds, a dot and nine nanosecond digits, with the sign in front when the total
    // is negative; {1, -500000000} is 0.5 s once normalised.
    const struct { time_t sec; long nsec; const char* text; } cases[] = {
        {1, 5, "1.000000005"},
        {-1, -500000000, "-1.500000000"},
        {0, -5, "-0.000000005"},
        {0, 0, "0.000000000"},
        {1234567890, 123456789, "1234567890.123456789"},
        {1, -500000000, "0.500000000"},   // printed normalised
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        out << std::setfill('x');
        TimespecPrint(out, timespec{c.sec, c.nsec});
        EXPECT_EQ(c.text, out.str());
        // The caller's fill 'x' does not survive: printing leaves the fill as a blank.
        EXPECT_EQ(' ', out.fill());
    }
}

TEST(Timespec, AddSubtractNormalize)
{
    const auto check = [](timespec ts, time_t sec, long nsec) {
        EXPECT_EQ(sec, ts.tv_sec);
        EXPECT_EQ(nsec, ts.tv_nsec);
    };
    timespec a{5, 100};
    // 5.0000001 − 4.0000002 = 0.9999999 s: one second is borrowed, giving 999999900 ns.
    TimespecSubtract(a, timespec{4, 200});
    check(a, 0, 999999900);

    a = timespec{4, 200};
    TimespecSubtract(a, timespec{5, 100});
    // A negative result keeps both fields negative: −0.9999999 s.
    check(a, 0, -999999900);

    a = timespec{1, 600000000};
    TimespecAdd(a, timespec{1, 600000000});
    // 1.6 s + 1.6 s = 3.2 s: the nanosecond overflow carries one second.
    check(a, 3, 200000000);

    a = timespec{-1, -600000000};
    TimespecAdd(a, timespec{-1, -600000000});
    check(a, -3, -200000000);

    a = timespec{0, 999999999};
    TimespecAdd(a, timespec{0, 999999999});
    check(a, 1, 999999998);

    // Normalising brings the nanoseconds within ±999999999 with the same sign as the seconds; {2,
    // -1}, for example, becomes 1 s and 999999999 ns.
    const struct { time_t sec; long nsec; time_t want_sec; long want_nsec; } cases[] = {
        {2, -1, 1, 999999999},
        {-2, 1, -1, -999999999},
        {0, 1500000000, 1, 500000000},
        {0, -1500000000, -1, -500000000},
        {0, -5, 0, -5},
        {-1, -1000000000, -2, 0},
    };
    for (const auto& c : cases) {
        timespec ts{c.sec, c.nsec};
        TimespecNormalize(ts);
        check(ts, c.want_sec, c.want_nsec);
    }
}
