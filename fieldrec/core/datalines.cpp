#include "datalines.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <utility>

#include "fieldrecprotocol.h"
#include "timestamp.h"

namespace datalines {

const char* const kDataHeader =
    "DATAH\tDATE\tTIME\tSECONDS\tNANOSECONDS\tDIAG\t"
    "GPS_LAT\tGPS_LONG\tGPS_ELEV\tGPS_NUMSAT\tGPS_HORIZDILUTION\tGPS_GEOIDALHEIGHT\tGPS_VELOCITY\t"
    "GPS_DIRECTION\t"
    "SONIC_U\tSONIC_V\tSONIC_W\tSONIC_SOS\tSONIC_TEMP\tSONIC_AIN1\tSONIC_AIN2\tSONIC_AIN3\t"
    "SONIC_AIN4\tSONIC_PRT\t"
    "CH4D\tCH4\tCH4_TEMP\tCH4_PRESSURE\tCH4_RSSI\tCH4_DROPRATE\tCH4_AUX1\tCH4_AUX2\tCH4_AUX3\t"
    "CH4_AUX4\t"
    "CHK\n";
const char* const kDiagHeader =
    "DATADIAGH\tNO_GPS\tNO_SONIC\tNO_METHANE\tNO_USB_STORAGE\tGPS_LOC_INVALID\t"
    "SONIC_FAIL\tMETHANE_FAIL\tNOOP100\t"
    "GPS_NO_DGPS\tSONIC_WARN\tMETHANE_WARN\t"
    "NOOP10\tNOOP8\tNOOP4\tNOOP2\tNOOP1\n";
const char* const kGPSHeader =
    "DATAGPSH\tSECONDS\tNANOSECONDS\tDIAG\tLAT\tLONG\tELEV\tNUMSAT\tHORIZDILUTION\t"
    "GEOIDALHEIGHT\tVELOCITY\tDIRECTION\tCHK\n";
const char* const kSonicHeader =
    "DATASONICH\tDIAG\tU\tV\tW\tSOS\tTEMP\tAIN1\tAIN2\tAIN3\tAIN4\tPRT\tCHK\n";
const char* const kCH4Header =
    "DATACH4H\tSECONDS\tNANOSECONDS\tDIAG\t"
    "CH4D\tCH4\tTEMP\tPRESSURE\tRSSI\tDROPRATE\tAUX1\tAUX2\tAUX3\tAUX4\tCHK\n";
const char* const kStatusHeader =
    "DATASTATH\tSECONDS\tNANOSECONDS\tDIAG\tDRIFT\tLASTMINDRIFT\tUSB\tUSBCAPACITY\tUSBFREESPACE\t"
    "CHK\n";
const char* const kDataClockHeader = "DATACLOCKH\tSECONDS\tNANOSECONDS\tDATE\tTIME\tCHK\n";

const DiagBitName kDiagBitNames[16] = {
    {0x8000, "NO_GPS"},      {0x4000, "NO_SONIC"},   {0x2000, "NO_METHANE"},
    {0x1000, "NO_USB_STORAGE"}, {0x0800, "GPS_LOC_INVALID"}, {0x0400, "SONIC_FAIL"},
    {0x0200, "METHANE_FAIL"}, {0x0100, "NOOP100"},   {0x0080, "GPS_NO_DGPS"},
    {0x0040, "SONIC_WARN"},  {0x0020, "METHANE_WARN"}, {0x0010, "NOOP10"},
    {0x0008, "NOOP8"},       {0x0004, "NOOP4"},      {0x0002, "NOOP2"},
    {0x0001, "NOOP1"},
};

unsigned ChecksumValue(const char* bytes, size_t length)
{
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum += static_cast<unsigned char>(bytes[i]);
    return sum % 256;
}

std::string Checksum(const std::string& line)
{
    const unsigned sum = ChecksumValue(line.data(), line.size());
    const char digits[] = {char('0' + sum / 100), char('0' + sum / 10 % 10), char('0' + sum % 10)};
    return std::string(digits, sizeof digits);
}

void FinishLine(std::string& line)
{
    line += Checksum(line);
    line += '\n';
}

bool LocalDateTime(int32_t seconds, std::string& date, std::string& time)
{
    const time_t t = seconds;
    // localtime() rather than localtime_r(): it takes up a changed time zone.
    const struct tm* local = std::localtime(&t);
    if (local == nullptr)
        return false;
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local->tm_year + 1900, local->tm_mon + 1,
                  local->tm_mday);
    date = text;
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local->tm_hour, local->tm_min,
                  local->tm_sec);
    time = text;
    return true;
}

namespace {

// Significant digits of the GPS position and of every other value.
constexpr int kPositionDigits = 12;
constexpr int kValueDigits = 6;

// Writes the fields of one line, each after a tab. The number forms are the
// "C" locale's whatever the process has set, as clients parse them.
class LineBuilder {
public:
    explicit LineBuilder(const char* keyword)
    {
        _line.reserve(512);
        _line = keyword;
    }

    void Text(const std::string& text)
    {
        _line += '\t';
        _line += text;
    }

    void Int(int32_t value) { Whole(value); }
    void Unsigned(uint32_t value) { Whole(value); }

    // General notation with `digits` significant digits, as "%.*g" writes it.
    void Number(double value, int digits = kValueDigits)
    {
        char buffer[64];
        const auto result =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
        _line += '\t';
        _line.append(buffer, result.ptr);
    }

    // Values [first, first + count) of a record; a value the record lacks
    // is written as 0 so that the columns stay in place.
    void Values(const DataRecord& record, size_t first, size_t count)
    {
        for (size_t i = first; i < first + count; ++i)
            Number(i < record.values.size() ? record.values[i] : 0.0);
    }

    // The GPS values 0 to 7, the position with its own precision.
    void GPSValues(const DataRecord& gps)
    {
        for (size_t i = 0; i < 2; ++i)
            Number(i < gps.values.size() ? gps.values[i] : 0.0, kPositionDigits);
        Values(gps, 2, 6);
    }

    std::string Finish()
    {
        _line += '\t';
        FinishLine(_line);
        return std::move(_line);
    }

private:
    template <typename Integer>
    void Whole(Integer value)
    {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        _line += '\t';
        _line.append(buffer, result.ptr);
    }

    std::string _line;
};

}  // namespace

std::string GPSLine(const DataRecord& gps)
{
    LineBuilder line("DATAGPS");
    line.Int(gps.seconds);
    line.Int(gps.nanoseconds);
    line.Unsigned(gps.diag);
    line.GPSValues(gps);
    return line.Finish();
}

std::string SonicLine(const DataRecord& sonic)
{
    LineBuilder line("DATASONIC");
    line.Unsigned(sonic.diag);
    line.Values(sonic, 0, 10);
    return line.Finish();
}

std::string CH4Line(const DataRecord& ch4)
{
    LineBuilder line("DATACH4");
    line.Int(ch4.seconds);
    line.Int(ch4.nanoseconds);
    line.Unsigned(ch4.diag);
    line.Values(ch4, 0, 10);
    return line.Finish();
}

std::string StatusLine(const DataRecord& gps, const StatusFigures& figures)
{
    LineBuilder line("DATASTAT");
    line.Int(gps.seconds);
    line.Int(0);
    line.Unsigned(gps.diag);
    // Microseconds, the fraction dropped toward zero.
    line.Int(figures.last_sample_ns / 1000);
    line.Int(figures.pair_minimum_ns / 1000);
    line.Int(figures.usb_state);
    line.Number(figures.capacity);
    line.Number(figures.freespace);
    return line.Finish();
}

std::string MergedLine(const std::string& date, const std::string& time, int32_t seconds,
                         int32_t nanoseconds, const DataRecord& gps, const DataRecord& sonic,
                         const DataRecord& ch4)
{
    LineBuilder line("DATA");
    line.Text(date);
    line.Text(time);
    line.Int(seconds);
    line.Int(nanoseconds);
    line.Unsigned(sonic.diag | gps.diag | ch4.diag);
    line.GPSValues(gps);
    line.Values(sonic, 0, 10);
    line.Values(ch4, 0, 10);
    return line.Finish();
}

DataLineFormatter::DataLineFormatter()
    : seconds_column_(-1),
      nanoseconds_column_(-1),
      with_date_(false),
      with_time_(false),
      date_("1970-01-01"),
      time_("00:00:00")
{
}

void DataLineFormatter::Select()
{
    selected_.clear();
    seconds_column_ = -1;
    nanoseconds_column_ = -1;
    auto chosen = [this](const std::string& name) { return first_.count(name) || second_.count(name); };
    with_date_ = chosen("DATE");
    with_time_ = chosen("TIME");
    for (size_t i = 0; i < columns_.size(); ++i) {
        const std::string& name = columns_[i];
        if (name == "CHK" || name == "MSEC")
            continue;
        if (name == "SECONDS")
            seconds_column_ = static_cast<int>(i);
        else if (name == "NANOSECONDS")
            nanoseconds_column_ = static_cast<int>(i);
        else if (!chosen(name))
            continue;
        selected_.push_back(i);
    }
}

std::string DataLineFormatter::SetFirstSet(const std::set<std::string>& names)
{
    first_ = names;
    Select();
    return FormatHeaderLine();
}

std::string DataLineFormatter::SetSecondSet(const std::set<std::string>& names)
{
    second_ = names;
    Select();
    return FormatHeaderLine();
}

std::string DataLineFormatter::SetColumnNames(const std::vector<std::string>& names)
{
    columns_ = names;
    Select();
    return FormatHeaderLine();
}

void DataLineFormatter::SetDateTime(const std::string& date, const std::string& time)
{
    date_ = date;
    time_ = time;
}

std::string DataLineFormatter::FormatHeaderLine() const
{
    std::string line = "DATAH";
    if (with_date_)
        line += "\tDATE";
    if (with_time_)
        line += "\tTIME";
    for (size_t column : selected_)
        line += "\t" + columns_[column];
    return line + "\tCHK\n";
}

std::string DataLineFormatter::FormatDataLine(const std::vector<std::string>& values) const
{
    std::string line = "DATA";
    if (with_date_)
        line += "\t" + date_;
    if (with_time_)
        line += "\t" + time_;
    for (size_t column : selected_)
        line += "\t" + (column < values.size() ? values[column] : std::string());
    line += '\t';
    // This formatter pads its checksum with blanks, not zeros.
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%3u", ChecksumValue(line.data(), line.size()));
    return line + checksum + "\n";
}

}  // namespace datalines

using namespace datalines;

DataLines::DataLines(Output& output, bool sonic, bool debug, std::ostream& debug_out)
    : _output(output),
      _sonic_mode(sonic),
      _debug(debug),
      _debug_out(debug_out),
      _gps(kGPSWindow),
      _sonic(kSonicWindow),
      _ch4(kCH4Window)
{
}

// The oldest record's storage is reused for the copy of the new one, so a
// full window takes no allocation per record.
void DataLines::Push(std::deque<DataRecord>& window, const DataRecord& record)
{
    DataRecord slot = std::move(window.back());
    window.pop_back();
    slot = record;
    window.push_front(std::move(slot));
}

void DataLines::DebugTime(const char* label, const DataRecord& record)
{
    timespec ts{};
    ts.tv_sec = record.seconds;
    ts.tv_nsec = record.nanoseconds;
    _debug_out << label;
    TimespecPrint(_debug_out, ts);
    _debug_out << std::endl;
}

void DataLines::GotGPSRecord(const DataRecord& record)
{
    Push(_gps, record);
    if (_debug)
        DebugTime("GPS: ", record);
    _output.SendToAll(GPSLine(record), FieldRecProtocol::kDataLimit);
    // A receiver that reports once a second gives one status line a second.
    if (record.nanoseconds == 0)
        _output.SendToStatusClients(StatusLine(record, _output.GetStatusFigures()));
}

void DataLines::GotSonicRecord(const DataRecord& record)
{
    Push(_sonic, record);
    if (_debug)
        _debug_out << "SONIC" << std::endl;
    _output.SendToAll(SonicLine(record), FieldRecProtocol::kDataLimit);
    WriteMergedRecord();
}

void DataLines::GotCH4Record(const DataRecord& record)
{
    Push(_ch4, record);
    if (_debug)
        DebugTime("CH4: ", record);
    _output.SetSimulatorTime(record.seconds, record.nanoseconds);
    _output.SendToAll(CH4Line(record), FieldRecProtocol::kDataLimit);
}

namespace {

bool Later(const DataRecord& record, int32_t seconds, int32_t nanoseconds)
{
    return record.seconds > seconds ||
           (record.seconds == seconds && record.nanoseconds > nanoseconds);
}

// A record of a window that is later than the last line, and its distance
// from the front (0 for the newest).
struct Candidate {
    const DataRecord* record;
    size_t position;
};

// The window's records later than the given time, oldest time first and,
// of equal times, the newest record first. The arrays live on the stack and
// std::sort takes no memory, so a sonic frame costs no allocation here.
template <size_t N>
size_t LaterRecords(const std::deque<DataRecord>& window, int32_t seconds, int32_t nanoseconds,
                    std::array<Candidate, N>& found)
{
    size_t count = 0;
    for (size_t i = 0; i < window.size() && count < N; ++i)
        if (Later(window[i], seconds, nanoseconds))
            found[count++] = {&window[i], i};
    std::sort(found.begin(), found.begin() + count, [](const Candidate& a, const Candidate& b) {
        if (a.record->seconds != b.record->seconds)
            return a.record->seconds < b.record->seconds;
        if (a.record->nanoseconds != b.record->nanoseconds)
            return a.record->nanoseconds < b.record->nanoseconds;
        return a.position < b.position;
    });
    return count;
}

bool SameTime(const DataRecord& a, const DataRecord& b)
{
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

}  // namespace

// Lines are written at sonic frames only, each with the newest sonic record.
// The receiver may report a second well after the head has sent that
// second's record and several later ones (RMC and GGA take some 300 ms at
// 4800 baud), so the GPS and methane records of one time are looked for in
// the whole windows rather than among the newest: a line is written for
// every time that both windows hold and that is later than the last line.
// When several are pending (the sonic frames stalled) they are all written
// now, oldest first, so the lines stay in time order and none is passed
// over; a time older than the last line is never written. Of two records
// with the same time, the newer counts.
void DataLines::WriteMergedRecord()
{
    if (_sonic_mode) {
        // The newest methane record alone sets the time, beside the newest
        // GPS values whatever their time.
        const DataRecord& ch4 = _ch4.front();
        if (Later(ch4, _last_seconds, _last_nanoseconds))
            WriteLine(_gps.front(), ch4);
        return;
    }

    std::array<Candidate, kGPSWindow> gps;
    std::array<Candidate, kCH4Window> ch4;
    const size_t gps_count = LaterRecords(_gps, _last_seconds, _last_nanoseconds, gps);
    if (gps_count == 0)
        return;
    const size_t ch4_count = LaterRecords(_ch4, _last_seconds, _last_nanoseconds, ch4);
    // Both lists in time order: one pass finds the common times.
    size_t g = 0, c = 0;
    while (g < gps_count && c < ch4_count) {
        const DataRecord& gps_record = *gps[g].record;
        const DataRecord& ch4_record = *ch4[c].record;
        if (SameTime(gps_record, ch4_record)) {
            WriteLine(gps_record, ch4_record);
            while (g < gps_count && SameTime(*gps[g].record, ch4_record))
                ++g;
            while (c < ch4_count && SameTime(*ch4[c].record, ch4_record))
                ++c;
        } else if (Later(ch4_record, gps_record.seconds, gps_record.nanoseconds)) {
            ++g;
        } else {
            ++c;
        }
    }
}

// One DATA line at the methane record's time, with the newest sonic record.
void DataLines::WriteLine(const DataRecord& gps, const DataRecord& ch4)
{
    const int32_t seconds = ch4.seconds;
    const int32_t nanoseconds = ch4.nanoseconds;
    SetRecordTime(seconds);
    const std::string line =
        MergedLine(_date, _time, seconds, nanoseconds, gps, _sonic.front(), ch4);
    _output.SendToAll(line, FieldRecProtocol::kDataLimit);
    _output.WriteLogRecord(line, seconds);
    _last_seconds = seconds;
    _last_nanoseconds = nanoseconds;
}

void DataLines::SetRecordTime(int32_t seconds)
{
    // The texts start empty beside seconds 0, so the first call always makes them.
    if (!_date.empty() && seconds == _date_seconds)
        return;
    if (!LocalDateTime(seconds, _date, _time))
        return;
    _date_seconds = seconds;
    _output.SetLogDateTime(_date, _time);
}
