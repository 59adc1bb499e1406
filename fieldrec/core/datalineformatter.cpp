/*
 * Builds DATAH and DATA lines from a chosen subset of named columns. Any of the three setters runs
 * Select(), which rebuilds the selected indexes and finds the SECONDS and NANOSECONDS columns.
 * Both line formats then follow that selection. FormatDataLine() keeps a date and time that change
 * only when a row's SECONDS text parses. Until then they stay at the start of 1970.
 */
#include "datalineformatter.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

#include "datalines.h"

DataLineFormatter::DataLineFormatter() : _date("1970-01-01"), _time("00:00:00") {}

std::string DataLineFormatter::SetFirstSet(const std::set<std::string>& names)
{
    _first = names;
    Select();
    return FormatHeaderLine();
}

std::string DataLineFormatter::SetSecondSet(const std::set<std::string>& names)
{
    _second = names;
    Select();
    return FormatHeaderLine();
}

std::string DataLineFormatter::SetColumnNames(const std::vector<std::string>& names)
{
    _names = names;
    Select();
    return FormatHeaderLine();
}

bool DataLineFormatter::InSets(const std::string& name) const
{
    return _first.count(name) != 0 || _second.count(name) != 0;
}

void DataLineFormatter::Select()
{
    _selected.clear();
    _seconds_column = kNoColumn;
    _nanoseconds_column = kNoColumn;
    // DATE and TIME come only from the two sets, not from the column names.
    _has_date = InSets("DATE");
    _has_time = InSets("TIME");
    for (size_t i = 0; i < _names.size(); ++i) {
        const std::string& name = _names[i];
        // DATE and TIME are written from the formatter's own texts, in front.
        if (name == "CHK" || name == "MSEC" || name == "DATE" || name == "TIME")
            continue;
        // SECONDS and NANOSECONDS are always selected, whether or not either set names them.
        if (name == "SECONDS")
            _seconds_column = i;
        else if (name == "NANOSECONDS")
            _nanoseconds_column = i;
        else if (!InSets(name))
            continue;
        _selected.push_back(i);
    }
}

std::string DataLineFormatter::FormatHeaderLine() const
{
    std::string line = "DATAH";
    if (_has_date)
        line += "\tDATE";
    if (_has_time)
        line += "\tTIME";
    for (size_t i : _selected) {
        line += '\t';
        line += _names[i];
    }
    line += "\tCHK\n";
    return line;
}

std::string DataLineFormatter::FormatDataLine(const std::vector<std::string>& values)
{
    // When there is no SECONDS column, kNoColumn is the largest size_t and this test fails.
    if (_seconds_column < values.size()) {
        const std::string& text = values[_seconds_column];
        int32_t seconds = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // Only a text that parses whole as an int32 moves the date. "12x" or an empty text keeps
        // the previous date and time, and so does a time that LocalDateTime() cannot convert.
        if (result.ec == std::errc() && result.ptr == text.data() + text.size())
            datalines::LocalDateTime(seconds, _date, _time);
    }

    std::string line = "DATA";
    if (_has_date) {
        line += '\t';
        line += _date;
    }
    if (_has_time) {
        line += '\t';
        line += _time;
    }
    for (size_t i : _selected) {
        line += '\t';
        // A short row leaves its missing columns empty rather than shifting the rest.
        if (i < values.size())
            line += values[i];
    }
    line += '\t';
    char checksum[8];
    // The checksum covers every byte up to and including the last tab, modulo 256. A sum of 7 is
    // written as "  7\n", which fits with its terminator in the 8-byte buffer.
    std::snprintf(checksum, sizeof checksum, "%3u\n", datalines::ChecksumValue(line.data(), line.size()));
    line += checksum;
    return line;
}
