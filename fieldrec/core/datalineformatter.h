// DATA lines with a chosen subset of columns: the columns named in either of
// two sets, SECONDS and NANOSECONDS always, CHK and MSEC never.
#ifndef FIELDREC_CORE_DATALINEFORMATTER_H
#define FIELDREC_CORE_DATALINEFORMATTER_H

#include <cstddef>
#include <set>
#include <string>
#include <vector>

class DataLineFormatter {
public:
    static constexpr size_t kNoColumn = static_cast<size_t>(-1);

    DataLineFormatter();

    // Each replaces its part, selects the columns again and returns the
    // header line of the new selection.
    std::string SetFirstSet(const std::set<std::string>& names);
    std::string SetSecondSet(const std::set<std::string>& names);
    std::string SetColumnNames(const std::vector<std::string>& names);

    // "DATAH", DATE and TIME when selected, the selected names, "CHK".
    std::string FormatHeaderLine() const;
    // `values` holds one text per column name, in the same order. The date
    // and time follow the SECONDS value; the checksum is right-aligned in
    // three characters padded with blanks.
    std::string FormatDataLine(const std::vector<std::string>& values);

    const std::vector<size_t>& Selected() const { return _selected; }
    size_t SecondsColumn() const { return _seconds_column; }
    size_t NanosecondsColumn() const { return _nanoseconds_column; }
    bool HasDate() const { return _has_date; }
    bool HasTime() const { return _has_time; }
    const std::string& Date() const { return _date; }
    const std::string& Time() const { return _time; }

private:
    void Select();
    bool InSets(const std::string& name) const;

    std::set<std::string> _first;
    std::set<std::string> _second;
    std::vector<std::string> _names;

    std::vector<size_t> _selected;   // indexes into _names
    size_t _seconds_column = kNoColumn;
    size_t _nanoseconds_column = kNoColumn;
    bool _has_date = false;
    bool _has_time = false;
    std::string _date;
    std::string _time;
};

#endif
