#include "datalines.h"

#include <cstdio>
#include <ctime>

namespace datalines {

const char* const kDataHeader =
    "DATAH\tDATE\tTIME\tSECONDS\tNANOSECONDS\tDIAG\t"
    "GPS_LAT\tGPS_LONG\tGPS_ELEV\tGPS_NUMSAT\tGPS_HORIZDILUTION\tGPS_GEOIDALHEIGHT\tGPS_VELOCITY\tGPS_DIRECTION\t"
    "SONIC_U\tSONIC_V\tSONIC_W\tSONIC_SOS\tSONIC_TEMP\tSONIC_AIN1\tSONIC_AIN2\tSONIC_AIN3\tSONIC_AIN4\tSONIC_PRT\t"
    "CH4D\tCH4\tCH4_TEMP\tCH4_PRESSURE\tCH4_RSSI\tCH4_DROPRATE\tCH4_AUX1\tCH4_AUX2\tCH4_AUX3\tCH4_AUX4\t"
    "CHK\n";

const char* const kDiagHeader =
    "DATADIAGH\tNO_GPS\tNO_SONIC\tNO_METHANE\tNO_USB_STORAGE\tGPS_LOC_INVALID\t"
    "SONIC_FAIL\tMETHANE_FAIL\tNOOP100\t"
    "GPS_NO_DGPS\tSONIC_WARN\tMETHANE_WARN\t"
    "NOOP10\tNOOP8\tNOOP4\tNOOP2\tNOOP1\n";

const char* const kGPSHeader =
    "DATAGPSH\tSECONDS\tNANOSECONDS\tDIAG\tLAT\tLONG\tELEV\tNUMSAT\tHORIZDILUTION\t"
    "GEOIDALHEIGHT\tVELOCITY\tDIRECTION\tCHK\n";

const char* const kSonicHeader = "DATASONICH\tDIAG\tU\tV\tW\tSOS\tTEMP\tAIN1\tAIN2\tAIN3\tAIN4\tPRT\tCHK\n";

const char* const kCH4Header =
    "DATACH4H\tSECONDS\tNANOSECONDS\tDIAG\t"
    "CH4D\tCH4\tTEMP\tPRESSURE\tRSSI\tDROPRATE\tAUX1\tAUX2\tAUX3\tAUX4\tCHK\n";

const char* const kStatusHeader =
    "DATASTATH\tSECONDS\tNANOSECONDS\tDIAG\tDRIFT\tLASTMINDRIFT\tUSB\tUSBCAPACITY\tUSBFREESPACE\tCHK\n";

const char* const kDataClockHeader = "DATACLOCKH\tSECONDS\tNANOSECONDS\tDATE\tTIME\tCHK\n";

namespace {

unsigned ChecksumValue(const std::string& line)
{
    unsigned sum = 0;
    for (unsigned char byte : line)
        sum += byte;
    return sum % 256;
}

}  // namespace

std::string Checksum(const std::string& line)
{
    char text[8];
    std::snprintf(text, sizeof text, "%03u", ChecksumValue(line));
    return text;
}

void FinishLine(std::string& line)
{
    line += Checksum(line);
    line += '\n';
}

namespace {

// A record with fewer values than its line needs writes 0 for the rest.
double Value(const DataRecord& record, size_t index)
{
    return index < record.values.size() ? record.values[index] : 0.0;
}

// Numbers as the C locale's stream writes them: general notation.
void AddNumber(std::string& line, double value, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "\t%.*g", digits, value);
    line += text;
}

void AddInteger(std::string& line, long long value)
{
    line += '\t';
    line += std::to_string(value);
}

// Latitude and longitude keep twelve significant digits, the rest six.
void AddGPSValues(std::string& line, const DataRecord& gps)
{
    for (size_t i = 0; i < 8; ++i)
        AddNumber(line, Value(gps, i), i < 2 ? 12 : 6);
}

void AddTenValues(std::string& line, const DataRecord& record)
{
    for (size_t i = 0; i < 10; ++i)
        AddNumber(line, Value(record, i), 6);
}

std::string Finished(std::string line)
{
    line += '\t';
    FinishLine(line);
    return line;
}

// The keyword, then the record's time and DIAG word.
std::string TimedStart(const char* keyword, const DataRecord& record)
{
    std::string line = keyword;
    AddInteger(line, record.seconds);
    AddInteger(line, record.nanoseconds);
    AddInteger(line, record.diag);
    return line;
}

}  // namespace

std::string GPSLine(const DataRecord& gps)
{
    std::string line = TimedStart("DATAGPS", gps);
    AddGPSValues(line, gps);
    return Finished(std::move(line));
}

std::string SonicLine(const DataRecord& sonic)
{
    std::string line = "DATASONIC";
    AddInteger(line, sonic.diag);
    AddTenValues(line, sonic);
    return Finished(std::move(line));
}

std::string CH4Line(const DataRecord& ch4)
{
    std::string line = TimedStart("DATACH4", ch4);
    AddTenValues(line, ch4);
    return Finished(std::move(line));
}

std::string MergedLine(const std::string& date, const std::string& time, int32_t seconds,
                       int32_t nanoseconds, const DataRecord& gps, const DataRecord& sonic,
                       const DataRecord& ch4)
{
    std::string line = "DATA\t" + date + "\t" + time;
    AddInteger(line, seconds);
    AddInteger(line, nanoseconds);
    AddInteger(line, sonic.diag | gps.diag | ch4.diag);
    AddGPSValues(line, gps);
    AddTenValues(line, sonic);
    AddTenValues(line, ch4);
    return Finished(std::move(line));
}

std::string StatusLine(const DataRecord& gps, int32_t drift, int32_t last_min_drift, int usb,
                       float capacity, float free_space)
{
    std::string line = "DATASTAT";
    AddInteger(line, gps.seconds);
    AddInteger(line, 0);
    AddInteger(line, gps.diag);
    AddInteger(line, drift);
    AddInteger(line, last_min_drift);
    AddInteger(line, usb);
    AddNumber(line, capacity, 6);
    AddNumber(line, free_space, 6);
    return Finished(std::move(line));
}

void LocalDateTime(int32_t seconds, std::string& date, std::string& time)
{
    time_t when = seconds;
    struct tm local = {};
    localtime_r(&when, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    date = text;
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    time = text;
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
    std::snprintf(checksum, sizeof checksum, "%3u", ChecksumValue(line));
    return line + checksum + "\n";
}

}  // namespace datalines
