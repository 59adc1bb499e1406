// The text lines the daemon sends to its clients and writes into data files:
// the column header lines, the checksum that ends every record line, one
// line per GPS, sonic and methane record, the once-a-second status line, and
// the merged DATA line built from the record windows.
//
// Every line is tab-separated and ends with "\n"; record lines end with a
// CHK field, the byte sum of everything before it modulo 256.
#ifndef FIELDREC_DATALINES_H
#define FIELDREC_DATALINES_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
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

// The sixteen DIAG bits from the highest down, in the order of DATADIAGH.
struct DiagBitName {
    uint32_t bit;
    const char* name;
};
extern const DiagBitName kDiagBitNames[16];

// The sum of the bytes taken as unsigned values, modulo 256, so that the
// result does not depend on whether char is signed on the platform.
unsigned ChecksumValue(const char* bytes, size_t length);
// The same for the whole line, as three digits.
std::string Checksum(const std::string& line);
// Appends the checksum of everything in the line so far and the final "\n";
// the line must already end with the tab in front of the CHK field.
void FinishLine(std::string& line);

// DATE "YYYY-MM-DD" and TIME "HH:MM:SS" of `seconds` in the local time zone;
// false, and both left alone, when the C library cannot convert it.
bool LocalDateTime(int32_t seconds, std::string& date, std::string& time);

// What the status line reports besides the GPS record.
struct StatusFigures {
    int32_t last_sample_ns = 0;    // the clock filter's last offset sample
    int32_t pair_minimum_ns = 0;   // its last pair minimum
    int usb_state = 0;             // the data-file logger's state number
    float capacity = 0;            // bytes of the data disk
    float freespace = 0;           // bytes available there
};

std::string GPSLine(const DataRecord& gps);       // DATAGPS
std::string SonicLine(const DataRecord& sonic);   // DATASONIC
std::string CH4Line(const DataRecord& ch4);       // DATACH4
std::string StatusLine(const DataRecord& gps, const StatusFigures& figures);  // DATASTAT
// DATA: the line time, the or of the three DIAG words and all thirty values.
std::string MergedLine(const std::string& date, const std::string& time, int32_t seconds,
                         int32_t nanoseconds, const DataRecord& gps, const DataRecord& sonic,
                         const DataRecord& ch4);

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

// The record windows and the merge of the newest records into DATA lines.
// The central object forwards its device records here; the lines leave
// through its Output.
class DataLines {
public:
    // Implemented by the central object.
    class Output {
    public:
        virtual ~Output() {}
        // To every client whose pending output is below `limit`.
        virtual void SendToAll(const std::string& line, size_t limit) = 0;
        // To every client that subscribed to the status, within its limit.
        virtual void SendToStatusClients(const std::string& line) = 0;
        // The clock filter's and the data-file logger's figures for DATASTAT.
        virtual datalines::StatusFigures GetStatusFigures() = 0;
        // The time of every methane record, for the simulator in simulation mode.
        virtual void SetSimulatorTime(int32_t seconds, int32_t nanoseconds) = 0;
        // The data-file logger: the date and time of the current record
        // second, and each merged line.
        virtual void SetLogDateTime(const std::string& date, const std::string& time) = 0;
        virtual void WriteLogRecord(const std::string& line, int32_t seconds) = 0;
    };

    static constexpr size_t kGPSWindow = 10;
    static constexpr size_t kSonicWindow = 32;
    static constexpr size_t kCH4Window = 10;

    // sonic: the methane record alone sets the time of a DATA line.
    // debug: every record is noted on `debug_out`.
    DataLines(Output& output, bool sonic, bool debug, std::ostream& debug_out);

    void GotGPSRecord(const DataRecord& record);
    void GotSonicRecord(const DataRecord& record);
    void GotCH4Record(const DataRecord& record);

    // A DATA line for every time later than the last line's that a GPS and
    // a methane record of the windows share, in time order (in sonic mode:
    // for the newest methane record when it is later than the last line).
    void WriteMergedRecord();
    // The date and time texts of `seconds` in local time, made again only when
    // the seconds change.
    void SetRecordTime(int32_t seconds);
    // After a change of the local time zone: the texts are made afresh for
    // the next record, even within the same second.
    void ForgetRecordTime() { _date.clear(); }

    // Newest record in front; the sizes never change.
    const std::deque<DataRecord>& GPSWindow() const { return _gps; }
    const std::deque<DataRecord>& SonicWindow() const { return _sonic; }
    const std::deque<DataRecord>& CH4Window() const { return _ch4; }

    int32_t LastSeconds() const { return _last_seconds; }
    int32_t LastNanoseconds() const { return _last_nanoseconds; }
    const std::string& Date() const { return _date; }
    const std::string& Time() const { return _time; }

    DataLines(const DataLines&) = delete;
    DataLines& operator=(const DataLines&) = delete;

private:
    static void Push(std::deque<DataRecord>& window, const DataRecord& record);
    void DebugTime(const char* label, const DataRecord& record);
    void WriteLine(const DataRecord& gps, const DataRecord& ch4);

    Output& _output;
    bool _sonic_mode;
    bool _debug;
    std::ostream& _debug_out;

    int32_t _last_seconds = 0;
    int32_t _last_nanoseconds = 0;
    std::string _date;
    std::string _time;
    int32_t _date_seconds = 0;

    std::deque<DataRecord> _gps;
    std::deque<DataRecord> _sonic;
    std::deque<DataRecord> _ch4;
};

#endif
