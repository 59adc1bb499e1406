// Calendar time as seconds since 1989-01-01 00:00:00, and timespec arithmetic.
//
// A Timestamp has no zone of its own: the programs fill it with local time.
// Its calendar covers 1989 to 2099, where every fourth year from 1992 is a
// leap year. Whole seconds are taken from the value clamped to 0 ..
// 4294967295, so a negative value reads as 1989-01-01 00:00:00.
//
// Text form "YYYY-MM-DD HH:MM:SS" with fractional seconds; each stream carries
// a format word (FormatWord) that can change the three separators and ask for
// double quotes around the text.
#ifndef COMMON_TIMESTAMP_H
#define COMMON_TIMESTAMP_H

#include <ctime>
#include <iosfwd>
#include <ios>

class Timestamp {
public:
    // Bits of the per-stream format word.
    static constexpr long kTimeSeparatorShift = 0;
    static constexpr long kDateSeparatorShift = 8;
    static constexpr long kDateTimeSeparatorShift = 16;
    static constexpr long kSeparatorsSet = 1L << 24;   // else "-", ":" and a blank
    static constexpr long kQuoted = 1L << 25;

    explicit Timestamp(double seconds = 0.0) : value_(seconds) {}

    // Two-digit years 89-99 are 1989-1999 and 00-88 are 2000-2088. Months
    // outside 1-12 run into the following or the previous years; day, hour,
    // minute and seconds are not range-checked (day 0 is the last day of the
    // previous month). A year outside 1989-2099 gives the value 0.
    Timestamp& Set(int year, int month, int day, int hour, int minute, double seconds);
    // The current local time with microseconds; ErrnoError when the clock fails.
    static Timestamp Now();

    double Value() const { return value_; }
    int Year() const;
    int Month() const;        // 1-12
    int Day() const;          // 1-31
    int Hour() const;         // 0-23
    int Minute() const;       // 0-59
    double Second() const;    // seconds within the minute, fraction included
    int DayOfWeek() const;    // 1 Sunday .. 7 Saturday
    int DayOfYear() const;    // 1-366
    bool IsLeapYear() const;

    Timestamp operator+(const Timestamp& other) const { return Timestamp(value_ + other.value_); }
    Timestamp operator-(const Timestamp& other) const { return Timestamp(value_ - other.value_); }

    // The local offset and zone name are taken once, on the first call of any
    // of these three, and kept for the life of the process.
    void LocalToUTC();
    void UTCToLocal();
    static const char* TimezoneName();

    // The stream's format word (0 on a new stream: default separators, no quotes).
    static long& FormatWord(std::ios_base& stream);
    // A format word with the given separators in force; 0 leaves one out.
    static long Separators(char date, char date_time, char time);

private:
    double value_;
};

std::ostream& operator<<(std::ostream& out, const Timestamp& ts);
// On a date that cannot be read the timestamp is unchanged and the stream
// failed; once the date has been read the stream is good and a missing or
// unreadable time counts as what was read of it.
std::istream& operator>>(std::istream& in, Timestamp& ts);

// timespec values are normalised when the nanoseconds lie within
// -999,999,999 .. 999,999,999 and do not have the opposite sign of the seconds.

// Seconds, a point and nine digits of nanoseconds; "-" first for a negative
// value. Leaves the stream's fill character a blank.
void TimespecPrint(std::ostream& out, const timespec& ts);
void TimespecNormalize(timespec& ts);
void TimespecAdd(timespec& a, const timespec& b);        // a += b
void TimespecSubtract(timespec& a, const timespec& b);   // a -= b

#endif
