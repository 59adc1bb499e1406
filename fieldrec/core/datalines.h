// The text lines the daemon sends to its clients and writes into data files:
// the column header lines and the checksum that ends every record line.
#ifndef FIELDREC_DATALINES_H
#define FIELDREC_DATALINES_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "datarecord.h"

namespace datalines {

extern const char* const kDataHeader;        // DATAH
extern const char* const kDiagHeader;        // DATADIAGH
extern const char* const kGPSHeader;         // DATAGPSH
extern const char* const kSonicHeader;       // DATASONICH
extern const char* const kCH4Header;         // DATACH4H
extern const char* const kStatusHeader;      // DATASTATH
extern const char* const kDataClockHeader;   // DATACLOCKH

// The sum of the line's bytes as unsigned values, modulo 256, as three digits.
std::string Checksum(const std::string& line);
// Appends the checksum of everything in the line so far and the final "\n";
// the line must already end with the tab in front of the CHK field.
void FinishLine(std::string& line);

// The record lines; each is built once and the same text goes to every client.
std::string GPSLine(const DataRecord& gps);
std::string SonicLine(const DataRecord& sonic);
std::string CH4Line(const DataRecord& ch4);
// The merged line at the given time, DIAG the three records' words together.
std::string MergedLine(const std::string& date, const std::string& time, int32_t seconds,
                       int32_t nanoseconds, const DataRecord& gps, const DataRecord& sonic,
                       const DataRecord& ch4);
// The status line: drift values in microseconds, the logger's state and the
// disk's sizes in bytes.
std::string StatusLine(const DataRecord& gps, int32_t drift, int32_t last_min_drift, int usb,
                       float capacity, float free_space);

// "YYYY-MM-DD" and "HH:MM:SS" of the seconds in the local time zone.
void LocalDateTime(int32_t seconds, std::string& date, std::string& time);

// Lines of chosen columns only: the columns named in either set are kept
// (SECONDS and NANOSECONDS always, CHK and MSEC never).
class DataLineFormatter {
public:
    DataLineFormatter();

    // Each replaces its part, chooses the columns again and returns the header line.
    std::string SetFirstSet(const std::set<std::string>& names);
    std::string SetSecondSet(const std::set<std::string>& names);
    std::string SetColumnNames(const std::vector<std::string>& names);

    void SetDateTime(const std::string& date, const std::string& time);
    std::string FormatHeaderLine() const;
    // One text per column of SetColumnNames, in that order.
    std::string FormatDataLine(const std::vector<std::string>& values) const;

    int SecondsColumn() const { return seconds_column_; }
    int NanosecondsColumn() const { return nanoseconds_column_; }

private:
    void Select();

    std::set<std::string> first_;
    std::set<std::string> second_;
    std::vector<std::string> columns_;
    std::vector<size_t> selected_;
    int seconds_column_;
    int nanoseconds_column_;
    bool with_date_;
    bool with_time_;
    std::string date_;
    std::string time_;
};

}  // namespace datalines

#endif
