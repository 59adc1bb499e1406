/*
 * Converts between seconds since the start of 1989 and calendar fields, reads and writes the text
 * form, and does timespec arithmetic. Every calendar field is taken from whole seconds clamped by
 * ClampToCalendar and split by CalendarOf into four-year cycles. Output rounds the seconds with
 * SecondsText first, then formats the calendar of the resulting minute. Input and output both
 * unpack the stream's format word through FormatOf, and input ends in Set. The timespec functions
 * work in 64 bits through Normalize and Store.
 */
#include "timestamp.h"

#include <cstdint>
#include <cstdlib>
#include <istream>
#include <limits>
#include <locale>
#include <ostream>
#include <sstream>
#include <string>

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kDaysPerCycle = 1461;   // four years, the last one leap
constexpr int64_t kSecondsPerCycle = kDaysPerCycle * kSecondsPerDay;
// First year of the cycle, so the leap year is the one where the years since this one leave 3 on
// division by 4.
constexpr int kFirstYear = 1989;
constexpr int kLastYear = 2099;
// Largest unsigned 32-bit value; ClampToCalendar pins values above it here.
constexpr double kMaxWholeSeconds = 4294967295.0;

// Days before each month, and the year's length last.
constexpr int kMonthStart[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

// The calendar works on unsigned 32-bit seconds: anything outside (NaN
// included) is pinned to the nearest end instead of wrapping.
double ClampToCalendar(double value)
{
    // Written as a negated comparison so that NaN, which compares false, lands on 0 together with
    // zero and negative values.
    if (!(value > 0.0))
        return 0.0;
    return value > kMaxWholeSeconds ? kMaxWholeSeconds : value;
}

// The cast truncates, so the fraction of the clamped value is dropped.
uint64_t WholeSeconds(double value)
{
    return static_cast<uint64_t>(ClampToCalendar(value));
}

struct Calendar {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int day_of_year;   // 0-based
    bool leap;
};

// Day d within the cycle runs 0..1460, and k = d / 365 is 4 only on d == 1460, the leap day that
// ends the fourth year. For d = 1460 in the first cycle: year 1992, leap, day_of_year 365, and the
// month loop gives December 31.
Calendar CalendarOf(uint64_t s)
{
    Calendar c;
    const uint64_t days = s / kSecondsPerDay;
    const uint64_t cycles = s / kSecondsPerCycle;
    const int d = static_cast<int>(days - kDaysPerCycle * cycles);
    const int k = d / 365;
    c.year = kFirstYear + 4 * static_cast<int>(cycles) + (k == 4 ? 3 : k);
    // The fourth year starts at 3 * 365 = 1095.
    c.leap = d > 1094;
    c.day_of_year = d == 1460 ? 365 : d % 365;
    const int* start = kMonthStart[c.leap ? 1 : 0];
    int month = 12;
    // Stops at the last month whose start is not after the day.
    while (month > 1 && start[month - 1] > c.day_of_year)
        --month;
    c.month = month;
    c.day = c.day_of_year - start[month - 1] + 1;
    c.hour = static_cast<int>(s / 3600 % 24);
    c.minute = static_cast<int>(s / 60 % 60);
    return c;
}

// Floor division: for a positive divisor the remainder is always 0 .. b-1. For a = -1, b = 12 it
// gives q = -1 and remainder 11, the previous year's December.
int FloorDiv(int64_t a, int64_t b, int64_t& remainder)
{
    int64_t q = a / b;
    remainder = a % b;
    if (remainder < 0) {
        remainder += b;
        --q;
    }
    return static_cast<int>(q);
}

int FormatIndex()
{
    // Allocated on the first call and reused afterwards, so every stream keeps its format word in
    // the same iword slot.
    static int index = -1;
    if (index < 0)
        index = std::ios_base::xalloc();
    return index;
}

struct Format {
    bool quoted;
    char date;
    char date_time;
    char time;
};

Format FormatOf(std::ios_base& stream)
{
    const long word = Timestamp::FormatWord(stream);
    Format f;
    f.quoted = (word & Timestamp::kQuoted) != 0;
    // Without kSeparatorsSet the separator bits are ignored. A zero separator means that separator
    // is left out.
    if (word & Timestamp::kSeparatorsSet) {
        f.date = static_cast<char>(word >> Timestamp::kDateSeparatorShift & 0xff);
        f.date_time = static_cast<char>(word >> Timestamp::kDateTimeSeparatorShift & 0xff);
        f.time = static_cast<char>(word >> Timestamp::kTimeSeparatorShift & 0xff);
    } else {
        f.date = '-';
        f.date_time = ' ';
        f.time = ':';
    }
    return f;
}

// The seconds as the stream would write a double, but always in fixed
// notation: in the default (general) notation the digits after the point are
// those that the stream's precision in significant digits leaves, trailing
// zeros dropped unless showpoint is set. Text only, never "1e-05".
std::string SecondsText(double sec, const std::ios_base& stream)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    const std::ios_base::fmtflags flags = stream.flags();
    const std::streamsize precision = stream.precision();
    // A negative precision counts as 6.
    std::streamsize decimals = precision < 0 ? 6 : precision;
    const bool general = (flags & std::ios_base::floatfield) != std::ios_base::fixed;
    if (general) {
        // The exponent of the value rounded to that many significant digits
        // decides the number of decimals, as it does for the general form.
        const std::streamsize digits = decimals == 0 ? 1 : decimals;
        std::ostringstream sci;
        sci.imbue(std::locale::classic());
        sci.setf(std::ios_base::scientific, std::ios_base::floatfield);
        sci.precision(digits - 1);
        sci << sec;
        const std::string s = sci.str();
        // The exponent follows the 'e'. For 12.5 at precision 6 the text is "1.25000e+01", so the
        // exponent is 1, giving 4 decimals, "12.5000", trimmed to "12.5".
        const long exponent = std::strtol(s.c_str() + s.find('e') + 1, nullptr, 10);
        decimals = digits - 1 - exponent;
        if (decimals < 0)
            decimals = 0;
    }
    text.setf(std::ios_base::fixed, std::ios_base::floatfield);
    text.precision(decimals);
    text << sec;
    std::string result = text.str();
    if (general && !(flags & std::ios_base::showpoint) && result.find('.') != std::string::npos) {
        // Trailing zeros go first, then a point left bare.
        result.erase(result.find_last_not_of('0') + 1);
        if (result.back() == '.')
            result.pop_back();
    }
    return result;
}

}  // namespace

Timestamp& Timestamp::Set(int year, int month, int day, int hour, int minute, double seconds)
{
    // Zeroed first so that a rejected year leaves the value 0.
    value_ = 0.0;
    int64_t full_year = year;
    if (year >= 0 && year <= 99)
        full_year += year > 88 ? 1900 : 2000;
    int64_t month_index = 0;
    // Months outside 1-12 move the year: month 13 adds one year and gives index 0, month 0 takes
    // one away and gives index 11.
    full_year += FloorDiv(static_cast<int64_t>(month) - 1, 12, month_index);
    const int64_t y = full_year - kFirstYear;
    if (y < 0 || y > kLastYear - kFirstYear)
        return *this;
    // y / 4 counts the leap days of the earlier years. A day of 0 gives the last day of the
    // previous month through the -1.
    const int64_t days = 365 * y + y / 4 + kMonthStart[y % 4 == 3 ? 1 : 0][month_index]
                         + static_cast<int64_t>(day) - 1;
    // Minutes and hours are multiplied in 64 bits before the conversion to double, so large inputs
    // cannot overflow int.
    const double value = static_cast<double>(static_cast<int64_t>(minute) * 60) + seconds
                         + static_cast<double>(days * kSecondsPerDay)
                         + static_cast<double>(static_cast<int64_t>(hour) * 3600);
    value_ = ClampToCalendar(value);
    return *this;
}

int Timestamp::Year() const { return CalendarOf(WholeSeconds(value_)).year; }
int Timestamp::Month() const { return CalendarOf(WholeSeconds(value_)).month; }
int Timestamp::Day() const { return CalendarOf(WholeSeconds(value_)).day; }
int Timestamp::Hour() const { return static_cast<int>(WholeSeconds(value_) / 3600 % 24); }
int Timestamp::Minute() const { return static_cast<int>(WholeSeconds(value_) / 60 % 60); }
int Timestamp::DayOfYear() const { return CalendarOf(WholeSeconds(value_)).day_of_year + 1; }
bool Timestamp::IsLeapYear() const { return CalendarOf(WholeSeconds(value_)).leap; }

double Timestamp::Second() const
{
    const double value = ClampToCalendar(value_);
    // Keeps the fraction: the clamped value minus its whole minutes.
    return value - 60.0 * static_cast<double>(WholeSeconds(value) / 60);
}

int Timestamp::DayOfWeek() const
{
    // 1989-01-01 was a Sunday.
    return static_cast<int>(WholeSeconds(value_) / kSecondsPerDay % 7) + 1;
}

long& Timestamp::FormatWord(std::ios_base& stream)
{
    return stream.iword(FormatIndex());
}

long Timestamp::Separators(char date, char date_time, char time)
{
    // The cast to unsigned char keeps a negative char from sign-extending into the other fields
    // and flag bits.
    return kSeparatorsSet
           | static_cast<long>(static_cast<unsigned char>(date)) << kDateSeparatorShift
           | static_cast<long>(static_cast<unsigned char>(date_time)) << kDateTimeSeparatorShift
           | static_cast<long>(static_cast<unsigned char>(time)) << kTimeSeparatorShift;
}

std::ostream& operator<<(std::ostream& out, const Timestamp& ts)
{
    const Format f = FormatOf(out);

    // Round the seconds first: 59.9999999 carries into the next minute
    // instead of showing as second 60, and 9.9999999 is "10", not "010".
    const double value = ClampToCalendar(ts.Value());
    uint64_t minutes = WholeSeconds(value) / 60;
    std::string seconds = SecondsText(value - 60.0 * static_cast<double>(minutes), out);
    // atoi reads only the whole part, so "60.000" as well as "60" carries into the next minute.
    if (std::atoi(seconds.c_str()) >= 60) {
        ++minutes;
        seconds = SecondsText(0.0, out);
    }
    // Built from the minute, so the carry can roll over the hour, day, month and year too.
    const Calendar c = CalendarOf(minutes * 60);

    std::string text;
    if (f.quoted)
        text += '"';
    const std::string year = std::to_string(c.year);
    text.append(year.size() < 4 ? 4 - year.size() : 0, '0');
    text += year;
    const auto field = [&text](char separator, int n) {
        if (separator)
            text += separator;
        // n / 10 % 10 keeps exactly two digits for any field.
        text += static_cast<char>('0' + n / 10 % 10);
        text += static_cast<char>('0' + n % 10);
    };
    field(f.date, c.month);
    field(f.date, c.day);
    field(f.date_time, c.hour);
    field(f.time, c.minute);
    if (f.time)
        text += f.time;
    // Pads the whole seconds to two digits: "5.25" becomes "05.25" and "5" becomes "05".
    if (seconds.find('.') == 1 || seconds.size() == 1)
        text += '0';
    text += seconds;
    if (f.quoted)
        text += '"';

    // Width is reset so the text is written unpadded. Afterwards fill is left a blank.
    out.width(0);
    out << text;
    out.fill(' ');
    return out;
}

std::istream& operator>>(std::istream& in, Timestamp& ts)
{
    const Format f = FormatOf(in);
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    double seconds = 0.0;
    char ch = 0;

    // Reading ch skips leading whitespace first.
    if (f.quoted) {   // the opening quote is optional
        if (!(in >> ch))
            return in;
        if (ch != '"')
            in.putback(ch);
    }

    if (f.date) {
        int* fields[] = {&year, &month};
        for (int* field : fields) {
            in >> *field >> ch;
            if (!in)
                return in;
            // A wrong separator fails the stream before Set is called, so the timestamp keeps its
            // old value.
            if (ch != f.date) {
                in.putback(ch);
                in.setstate(std::ios_base::failbit);
                return in;
            }
        }
        if (!(in >> day))
            return in;
    } else {
        // Without a date separator the date is one number with the digits laid out as YYYYMMDD.
        long n = 0;
        if (!(in >> n))
            return in;
        year = static_cast<int>(n / 10000);
        month = static_cast<int>(n / 100 % 100);
        day = static_cast<int>(n % 100);
    }

    if (f.date_time) {
        // get reads one character without skipping whitespace, so a date-time separator of a blank
        // must be exactly there.
        const int next = in.get();
        // At end of input nothing is set, and the time fields stay 0.
        if (in.good() && next != static_cast<unsigned char>(f.date_time)) {
            in.putback(static_cast<char>(next));
            in.setstate(std::ios_base::failbit);
        }
    }

    if (f.time) {
        // The separators between the fields are read but not compared.
        if (in.good())
            in >> hour;
        if (in.good())
            in >> ch;
        if (in.good())
            in >> minute;
        if (in.good())
            in >> ch;
        if (in.good())
            in >> seconds;
    } else if (in.good()) {
        double x = 0.0;
        // Compact HHMMSS with a fraction: 123045.5 gives hour 12, minute 30 and seconds 45.5.
        if (in >> x && x >= 0.0 && x < static_cast<double>(std::numeric_limits<int>::max())) {
            const int n = static_cast<int>(x);
            hour = n / 10000;
            minute = n / 100 % 100;
            seconds = x - 100.0 * (n / 100);
        }
    }

    // The closing quote is optional too, and anything else is put back.
    if (f.quoted && in.good()) {
        const int next = in.get();
        if (in.good() && next != '"')
            in.putback(static_cast<char>(next));
    }

    // Once the date is in, a missing or unreadable time is not an error.
    in.clear();
    // clear also drops eofbit, so a text that ended right after the date leaves the stream good.
    ts.Set(year, month, day, hour, minute, seconds);
    return in;
}

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Carries whole seconds out of the nanoseconds, then gives the nanoseconds
// the sign of the seconds. Done in 64 bits, so no input can overflow it.
void Normalize(int64_t& sec, int64_t& nsec)
{
    // For sec 2, nsec -300000000 the result is sec 1, nsec 700000000. With sec 0 the nanoseconds
    // keep their own sign.
    sec += nsec / kNanosPerSecond;
    nsec %= kNanosPerSecond;
    if (sec > 0 && nsec < 0) {
        --sec;
        nsec += kNanosPerSecond;
    } else if (sec < 0 && nsec > 0) {
        ++sec;
        nsec -= kNanosPerSecond;
    }
}

void Store(timespec& ts, int64_t sec, int64_t nsec)
{
    // Normalised first, so the pinning below sees the carried seconds.
    Normalize(sec, nsec);
    using Sec = decltype(ts.tv_sec);
    // A time_t of 32 bits is pinned at its ends rather than wrapped.
    if (sec > std::numeric_limits<Sec>::max())
        sec = std::numeric_limits<Sec>::max();
    else if (sec < std::numeric_limits<Sec>::min())
        sec = std::numeric_limits<Sec>::min();
    // A pinned value keeps its nanoseconds unchanged.
    ts.tv_sec = static_cast<Sec>(sec);
    ts.tv_nsec = static_cast<decltype(ts.tv_nsec)>(nsec);
}

}  // namespace

void TimespecNormalize(timespec& ts)
{
    Store(ts, ts.tv_sec, ts.tv_nsec);
}

void TimespecAdd(timespec& a, const timespec& b)
{
    // Both sums are done in 64 bits, so adding two large 32-bit time_t values cannot overflow
    // before Store pins the result.
    Store(a, static_cast<int64_t>(a.tv_sec) + b.tv_sec, static_cast<int64_t>(a.tv_nsec) + b.tv_nsec);
}

void TimespecSubtract(timespec& a, const timespec& b)
{
    Store(a, static_cast<int64_t>(a.tv_sec) - b.tv_sec, static_cast<int64_t>(a.tv_nsec) - b.tv_nsec);
}

void TimespecPrint(std::ostream& out, const timespec& ts)
{
    // Printed normalised, so that the sign and the nine digits always agree.
    int64_t sec = ts.tv_sec;
    int64_t nsec = ts.tv_nsec;
    // Normalised, the seconds and nanoseconds never have opposite signs, so one test gives the
    // sign. sec 0, nsec -5 prints "-0.000000005".
    Normalize(sec, nsec);
    std::string text;
    if (sec < 0 || nsec < 0)
        text += '-';
    // The negation is done in uint64_t, so the most negative value still prints its magnitude.
    text += std::to_string(sec < 0 ? -static_cast<uint64_t>(sec) : static_cast<uint64_t>(sec));
    const std::string digits = std::to_string(nsec < 0 ? -nsec : nsec);
    text += '.';
    // Pads the nanoseconds to nine digits after the point.
    text.append(9 - digits.size(), '0');
    text += digits;
    out.width(0);
    out << text;
    out.fill(' ');
}
