/*
 * Builds the clock configuration branch: a composite of date and time strings, a zone choice and a
 * PTP role choice. The zone options are one process-wide list that read_type may replace as a
 * whole. Because the selection is an index into that list, zone() checks the index against the
 * current list. set_time and get_time convert between a time_t and the two texts through the local
 * time zone, using FormatTriple and ReadTriple for the two fixed shapes.
 */
#include "cfgclock.h"

#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "classic_locale.h"
#include "xml_string.h"

namespace {

const std::vector<std::string>* ZoneOptions()
{
    // Seeds the shared list with UTC when it is empty, so a zone element built before the list is
    // filled still has one option.
    std::vector<std::string>& zones = ConfigTimezone::zone_list();
    if (zones.empty())
        zones.push_back("UTC");
    return &zones;
}

const std::vector<std::string>* PTPOptions()
{
    // Allocated once and never freed, like the zone list, so it outlives the elements of static
    // documents.
    static std::vector<std::string>* options = new std::vector<std::string>;
    if (options->empty())
        *options = {"auto", "slaveonly", "preferred"};
    return options;
}

// Reads number, separator, number, separator, number; false unless both
// separators are the one given.
bool ReadTriple(const std::string& text, char separator, int& a, int& b, int& c)
{
    std::istringstream in(text);
    // The classic locale makes digits and separators read the same whatever the global locale is.
    UseClassicLocale(in);
    char first = 0, second = 0;
    in >> a >> first >> b >> second >> c;
    // For example, "12:05:09" with ':' gives 12, 5 and 9; "12:05" fails because no third number
    // reads; "12-05-09" fails on the separator. Spaces around the separators are skipped by
    // formatted input.
    return !in.fail() && first == separator && second == separator;
}

// Writes first, separator, second, separator, third, zero-padded to the
// width given and 2, 2 ("%0Nd%c%02d%c%02d"). The clock refreshes these texts
// for every request, so the common case goes without printf.
void FormatTriple(char* text, size_t size, int first, int width, char separator, int second, int third)
{
    // Only widths 2 and 4 occur. snprintf takes over for a negative part, a first value too wide
    // for its width, a second or third part above 99, or a buffer shorter than width plus two
    // separators, four digits and the terminator (width + 7).
    const int widest = width == 4 ? 9999 : 99;
    if (first < 0 || first > widest || second < 0 || second > 99 || third < 0 || third > 99 ||
        size < static_cast<size_t>(width) + 7) {
        std::snprintf(text, size, "%0*d%c%02d%c%02d", width, first, separator, second, separator, third);
        return;
    }
    char* at = text;
    // Digits fill from the right, so first = 7 with width 2 gives "07".
    for (int i = width - 1; i >= 0; --i, first /= 10)
        at[i] = static_cast<char>('0' + first % 10);
    at += width;
    *at++ = separator;
    *at++ = static_cast<char>('0' + second / 10);
    *at++ = static_cast<char>('0' + second % 10);
    *at++ = separator;
    *at++ = static_cast<char>('0' + third / 10);
    *at++ = static_cast<char>('0' + third % 10);
    *at = '\0';
}

}  // namespace

std::vector<std::string>& ConfigTimezone::zone_list()
{
    // Never destroyed: elements of static documents may outlive any other
    // static object.
    static std::vector<std::string>* zones = new std::vector<std::string>;
    return *zones;
}

ConfigTimezone::ConfigTimezone()
    : ConfigurableMultipleChoice("zone", ZoneOptions(), 0)
{
}

void ConfigTimezone::set_zone(const std::string& name)
{
    const std::vector<std::string>& zones = zone_list();
    for (size_t i = 0; i < zones.size(); ++i) {
        // The first match wins; an unknown name leaves the selection as it was.
        if (zones[i] == name) {
            set_selection(static_cast<int>(i));
            return;
        }
    }
}

std::string ConfigTimezone::zone() const
{
    const std::vector<std::string>& zones = zone_list();
    int index = selection();
    // read_type can shrink the list after a selection was made, so an index past its end gives an
    // empty name instead of reading out of range.
    if (index < 0 || static_cast<size_t>(index) >= zones.size())
        return std::string();
    return zones[static_cast<size_t>(index)];
}

std::istream& ConfigTimezone::read_type(std::istream& in, std::ostream& err)
{
    std::vector<std::string> zones;
    std::string piece;
    // Names are split on '|'. Input with no characters leaves zones empty, and that empty list
    // then replaces the shared one.
    while (std::getline(in, piece, '|')) {
        // Every client reads the list back in its type text: a name an XML
        // reader would not take refuses the whole list, and the old one stays.
        const std::string fault = xmltext::TextFault(piece);
        if (!fault.empty()) {
            err << "invalid zone list: " << fault << '\n';
            return in;
        }
        zones.push_back(piece);
    }
    // Reached only when every name passed, so the list changes at once for every zone element in
    // the process.
    zone_list() = std::move(zones);
    return in;
}

ConfigCfgClockPTP::ConfigCfgClockPTP()
    : ConfigurableMultipleChoice("ptp", PTPOptions(), 0)
{
}

ConfigCfgClock::ConfigCfgClock()
    : ConfigurableComposite("clock", nullptr),
      _time("time", "00:00:00"),
      _date("date", "1970-01-01")
{
    add_child(&_time);
    add_child(&_date);
    add_child(&_zone);
    add_child(&_ptp);
}

void ConfigCfgClock::set_time(time_t now)
{
    struct tm local;
    // localtime_r converts in the process's local zone without sharing a static result buffer.
    localtime_r(&now, &local);
    char text[32];
    // tm_hour 9, tm_min 5 and tm_sec 0 give "09:05:00".
    FormatTriple(text, sizeof text, local.tm_hour, 2, ':', local.tm_min, local.tm_sec);
    _time.set_value(text);
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets; get_time undoes both.
    FormatTriple(text, sizeof text, local.tm_year + 1900, 4, '-', local.tm_mon + 1, local.tm_mday);
    _date.set_value(text);
}

time_t ConfigCfgClock::get_time()
{
    struct tm fields;
    // Zeroed so that fields ReadTriple does not set start from known values before mktime reads
    // them.
    std::memset(&fields, 0, sizeof fields);
    if (!ReadTriple(_date.value(), '-', fields.tm_year, fields.tm_mon, fields.tm_mday))
        throw std::runtime_error("Invalid date format (should be YYYY-MM-DD): " + _date.value());
    if (!ReadTriple(_time.value(), ':', fields.tm_hour, fields.tm_min, fields.tm_sec))
        throw std::runtime_error("Invalid time format (should be HH:MM:SS): " + _time.value());
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    // -1 lets mktime decide whether daylight saving applies, so a local time in summer is not
    // shifted by an hour.
    fields.tm_isdst = -1;
    // mktime normalises out-of-range fields, so "25:00:00" rolls into the next day, and it returns
    // -1 when the time cannot be represented.
    return mktime(&fields);
}
