/*
 * Drives a serial NMEA receiver of one of two types. Start sets the port rate and queues the
 * type's setup sentences. For one type, a timer then steps through 38400, 4800, 9600 and 19200
 * baud until a well-framed sentence ends the search, and the receiver is told to move to 38400.
 * Received bytes are cut into lines, and every sentence whose checksum holds marks the port as
 * delivering. RMC sentences store the date, speed and course; GGA sentences become DataRecords
 * only after a valid RMC, carrying that date and the last speed and course.
 */
#include "gpsdevice.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "nmeafields.h"
#include "timestamp.h"

namespace {

// Shorter lines are dropped before parsing, which keeps ParseSentence's fixed indexes, up to
// substr(7) and line[n - 3], inside the line.
const size_t kShortestSentence = 11;
// One knot is 1852 m per hour, so 10 knots become about 5.14 m/s.
const double kKnotsToMetresPerSecond = 0.514444444444444;

const char* const kGarminSetup[] = {
    "$PGRMO,GPRMC,1", "$PGRMO,GPGGA,1", "$PGRMO,GPGSA,0", "$PGRMO,GPGSV,0",
    "$PGRMO,GPVTG,0", "$PGRMO,PGRMT,0", "$PGRMC,,,,,,,,,,8,,2,0",
};
const char* const kGarminShow[] = {"$PGRMCE"};
const char* const kHemisphereSetup[] = {
    "$JASC,GPGGA,0,OTHER", "$JASC,GPVTG,0,OTHER", "$JASC,GPGSA,0,OTHER", "$JASC,GPZDA,0,OTHER",
    "$JASC,GPGGA,0,PORTC", "$JASC,GPGST,0,PORTC", "$JBIN,1,0,PORTC", "$JBIN,2,0,PORTC",
    "$JASC,GPGGA,10", "$JASC,GPRMC,1",
};
const char* const kHemisphereShow[] = {
    "$JSHOW", "$JSHOW,ASC", "$JSHOW,BIN", "$JSHOW,CONF", "$JSHOW,GP", "$JSHOW,THISPORT",
};

// Each sentence is sent with CR LF appended. N comes from the array, so adding a sentence to a
// table needs no count changed.
template <size_t N>
void Queue(DevicePort& port, const char* const (&sentences)[N])
{
    for (const char* sentence : sentences)
        port.Write(std::string(sentence) + "\r\n");
}

// The receiver's hhmmss.ss split up. The field comes from the device: a value
// that is no time of day is refused rather than converted out of range.
bool SplitTimeOfDay(double t, unsigned& hours, unsigned& minutes, unsigned& seconds,
                    unsigned& milliseconds)
{
    // The negated test also refuses NaN. Example: 123456.78 gives 12 h, 34 min, 56 s and 10 *
    // int(78.5) = 780 ms. Only hundredths are kept, so a fraction of .995 or more gives 1000 ms.
    // Minutes or seconds above 59 are not refused here and reach timegm as they are.
    if (!(t >= 0.0 && t < 240000.0))
        return false;
    const unsigned whole = static_cast<unsigned>(t);
    hours = whole / 10000;
    minutes = (whole % 10000) / 100;
    seconds = whole % 100;
    milliseconds = 10 * static_cast<unsigned>(0.5 + (t - whole) * 100);
    return true;
}

// ddmm.mmmm (or dddmm.mmmm) as signed degrees; false for a value beyond
// `limit` degrees, which no coordinate can have.
bool Degrees(double v, char hemisphere, double limit, double& degrees)
{
    if (!(std::fabs(v) < 1e9))
        return false;   // keeps the integer conversion in range
    const int i = static_cast<int>(v);
    // Example: 4807.038 with 'N' gives 48 + (0.038 + 7) / 60 = 48.1173 degrees; with 'S' it gives
    // -48.1173.
    degrees = i / 100 + ((v - i) + (i % 100)) / 60.0;
    if (hemisphere == 'S' || hemisphere == 'W')
        degrees = -degrees;
    return std::fabs(degrees) <= limit;
}

bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// A calendar date that exists: the receiver's date field is taken whole, and
// garbage in it must not be carried into the following months or years.
bool IsDate(int year, int month, int day)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1)
        return false;
    // February gets a 29th day only in leap years: 2000 counts as one, 1900 does not.
    return day <= kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

// '0' sets both flags, '1' only the no-DGPS flag, and any other quality character no flag.
uint32_t DiagFromFix(char quality)
{
    if (quality == '0')
        return kDiagGpsLocInvalid | kDiagGpsNoDgps;
    if (quality == '1')
        return kDiagGpsNoDgps;
    return 0;
}

}  // namespace

// The port gets a callback that runs Start again. Start runs once every member is set, so a
// SetBaud failure there throws out of the constructor.
GPSDevice::GPSDevice(const std::string& path, int type, bool verbose)
    : PollTimer(-1, true),
      _path(path),
      _type(type),
      _lines("GPSDevice", path, kMaxLine),
      _port("GPSDevice", path, true, this, [this] { Start(); }),
      _listener(nullptr),
      _date_known(false),
      _year(0),
      _month(0),
      _day(0),
      _time{0, 0},
      _speed(0.0),
      _course(0.0),
      _state(kSearching),
      _verbose(verbose)
{
    Start();
}

GPSDevice::~GPSDevice()
{
}

// With a closed port nothing is sent. One type starts searching at 38400 baud on the search timer;
// the other is set to 57600 baud and left idle, with no search.
void GPSDevice::Start()
{
    if (!_port.IsOpen()) {
        StartAt(nullptr);   // set up again once the port is back
        return;
    }
    if (_type == kGarmin) {
        _state = kSearching;
        SetBaud(38400);
        SendSetup();
        PollTimer::Start(kSearchPeriodMs);
    } else if (_type == kHemisphere) {
        _state = kIdle;
        SetBaud(57600);
        SendSetup();
        StartAt(nullptr);
    }
}

void GPSDevice::SetType(int type)
{
    _type = type;
    Start();
}

// A closed port is left alone; one that refuses the settings throws std::runtime_error naming the
// path.
void GPSDevice::SetBaud(int rate)
{
    LinuxTTYConfig config;   // 8 data bits, 1 stop bit, no parity, no flow control
    config.baud = rate;
    if (_port.IsOpen() && !_port.Control().SetConfig(config))
        throw std::runtime_error("Unable to configure GPS: " + _path);
}

int GPSDevice::GetBaud()
{
    return _port.IsOpen() ? _port.Control().GetConfig().baud : 0;
}

void GPSDevice::SendSetup()
{
    if (_type == kGarmin) {
        Queue(_port, kGarminSetup);
        if (_verbose)
            Queue(_port, kGarminShow);
    } else if (_type == kHemisphere) {
        Queue(_port, kHemisphereSetup);
        if (_verbose)
            Queue(_port, kHemisphereShow);
    }
}

// SetBaud inside NextRate may throw; the error becomes a port failure instead of leaving this
// handler.
void GPSDevice::HandleTimeout()
{
    if (!_port.IsOpen())
        return;
    // A port that no longer takes its settings is closed and opened again,
    // as one that hung up.
    try {
        NextRate();
    } catch (const std::exception& e) {
        _port.Fail(e.what());
    }
}

void GPSDevice::NextRate()
{
    // EndSearch has ordered the receiver to 38400 and the delay is over, so the port now follows
    // it.
    if (_state == kSwitching) {
        SetBaud(38400);
        return;
    }
    if (_state != kSearching)
        return;

    // Each timeout moves on one rate: 38400 to 4800, 4800 to 9600, 9600 to 19200, and 19200 back
    // to 38400 with the search given up. Any other rate goes to 38400 and the search continues
    // from there.
    int next = 38400;
    const char* message = nullptr;
    switch (GetBaud()) {
    case 38400: next = 4800; message = "GPS: trying 4800 baud"; break;
    case 4800: next = 9600; message = "GPS: trying 9600 baud"; break;
    case 9600: next = 19200; message = "GPS: trying 19200 baud"; break;
    case 19200:
        if (_verbose)
            std::cout << "GPS: baud search failed" << std::endl;
        _state = kIdle;
        message = "GPS: defaulting to 38400 baud";
        break;
    default: message = "GPS: defaulting to 38400 baud"; break;
    }
    if (_verbose)
        std::cout << message << std::endl;
    SetBaud(next);
    SendSetup();
    if (_state == kSearching)
        Continue(kSearchPeriodMs);
}

void GPSDevice::EndSearch()
{
    // If the rate cannot be read, baud keeps 38400 and no switch is ordered.
    _state = kIdle;
    StartAt(nullptr);
    int baud = 38400;
    try {
        baud = GetBaud();
    } catch (const std::exception&) {
        // A port that cannot tell its settings is reported by its reader.
    }
    if (_type == kGarmin && _port.IsOpen() && baud != 38400) {
        // Tell the receiver to move to 38400 baud, and follow it once it had
        // time to take the order in at the old rate.
        _port.Write("$PGRMI,,,,,,,R\r\n");
        _state = kSwitching;
        PollTimer::Start(kSwitchDelayMs);
    }
}

void GPSDevice::GotTTYData(LinuxTTYReader*, const char* bytes, int length)
{
    _lines.Feed(bytes, length, [this](const std::string& line) { EndLine(line); });
}

void GPSDevice::EndLine(const std::string& line)
{
    if (_verbose)
        std::cout << "GPS: " << line << std::endl;
    // Without a listener lines are only echoed: they do not end the baud search and no date is
    // learnt from them.
    if (_listener && line.size() >= kShortestSentence)
        ParseSentence(line);
}

void GPSDevice::ParseSentence(const std::string& line)
{
    const size_t n = line.size();
    if (line[0] != '$')
        return;
    // A line starting "$PGRMC" ends a search and is not parsed further.
    if (line.compare(1, 5, "PGRMC") == 0) {
        if (_state == kSearching)
            EndSearch();
        return;
    }
    if (line[1] != 'G' || line[2] != 'P' || line[n - 3] != '*')
        return;
    // Any well-framed sentence shows the rate is right, whatever its checksum.
    if (_state == kSearching)
        EndSearch();
    const char* text = line.data();
    // The sum is the XOR of every character between '$' and '*', compared with the two characters
    // after '*'.
    if (static_cast<int>(XorChecksum(text + 1, text + n - 3)) != ChecksumDigits(text[n - 2], text[n - 1]))
        return;
    // A sentence that passed its checksum: the receiver works, fix or not.
    _port.Delivered();
    // substr(7) skips the six-character sentence name and its comma, so the readers start at the
    // time field.
    if (line.compare(3, 3, "GGA") == 0)
        ParsePosition(line.substr(7));
    else if (line.compare(3, 3, "RMC") == 0)
        ParseTime(line.substr(7));
}

void GPSDevice::ParsePosition(const std::string& fields)
{
    std::istringstream in(fields);
    in.imbue(std::locale::classic());
    const double t = ReadNMEADouble(in);
    const double latitude = ReadNMEADouble(in);
    const char north_south = ReadNMEAChar(in);
    const double longitude = ReadNMEADouble(in);
    const char east_west = ReadNMEAChar(in);
    const char quality = ReadNMEAChar(in);
    DataRecord record;
    // After the quality, the fields fill values[3], [4], [2], [5], [8] and [9] in turn. Latitude
    // and longitude fill [0] and [1] below, and [6] and [7] take the last RMC speed and course.
    record.values[3] = ReadNMEADouble(in);
    record.values[4] = ReadNMEADouble(in);
    record.values[2] = ReadNMEADouble(in);
    const char altitude_unit = ReadNMEAChar(in);
    record.values[5] = ReadNMEADouble(in);
    const char separation_unit = ReadNMEAChar(in);
    record.values[8] = ReadNMEADouble(in);
    record.values[9] = ReadNMEAUnsigned(in);
    // Any failed read, or a unit other than 'M', drops the whole sentence.
    if (in.fail() || altitude_unit != 'M' || separation_unit != 'M')
        return;

    // Without a date no time can be given to the position.
    unsigned hours, minutes, seconds, milliseconds;
    if (!_date_known || !SplitTimeOfDay(t, hours, minutes, seconds, milliseconds) ||
        !Degrees(latitude, north_south, 90.0, record.values[0]) ||
        !Degrees(longitude, east_west, 180.0, record.values[1]) ||
        !MakeTime(_year, _month, _day, hours, minutes, seconds, milliseconds, _time))
        return;
    // MakeTime has kept the seconds within int32_t, so these casts stay in range.
    record.seconds = static_cast<int32_t>(_time.tv_sec);
    record.nanoseconds = static_cast<int32_t>(_time.tv_nsec);
    record.diag = DiagFromFix(quality);
    record.values[6] = _speed;
    record.values[7] = _course;
    _listener->GotGPSRecord(record);
}

void GPSDevice::ParseTime(const std::string& fields)
{
    std::istringstream in(fields);
    in.imbue(std::locale::classic());
    const double t = ReadNMEADouble(in);
    const char status = ReadNMEAChar(in);
    ReadNMEADouble(in);   // latitude
    ReadNMEAChar(in);
    ReadNMEADouble(in);   // longitude
    ReadNMEAChar(in);
    const double knots = ReadNMEADouble(in);
    const double course = ReadNMEADouble(in);
    const unsigned date = ReadNMEAUnsigned(in);
    ReadNMEADouble(in);   // magnetic variation
    ReadNMEAChar(in);
    ReadNMEAChar(in);     // mode

    // The date field is ddmmyy: 230394 gives day 23, month 3 and yy 94, so the year is 1994. yy
    // from 00 to 69 means 2000 to 2069.
    const unsigned yy = date % 100;
    const int year = yy >= 70 ? 1900 + yy : 2000 + yy;
    const int month = (date % 10000) / 100;
    const int day = date / 10000;
    unsigned hours, minutes, seconds, milliseconds;
    struct timespec utc;
    // On a failed read, a status other than 'A', or a bad time or date, the time is reported
    // invalid. The stored date, speed and course are kept, so later GGA sentences still use the
    // last good date.
    if (in.fail() || status != 'A' || !SplitTimeOfDay(t, hours, minutes, seconds, milliseconds) ||
        !IsDate(year, month, day) || !MakeTime(year, month, day, hours, minutes, seconds, milliseconds, utc)) {
        _listener->GotGPSTimeInvalid();
        return;
    }
    _date_known = true;
    _year = year;
    _month = month;
    _day = day;
    _course = course;
    _speed = knots * kKnotsToMetresPerSecond;
    _time = utc;
    _listener->GotGPSTime(_time);
}

bool GPSDevice::MakeTime(int year, int month, int day, unsigned hours, unsigned minutes, unsigned seconds,
                         unsigned milliseconds, struct timespec& utc)
{
    // The fields are zeroed first. timegm reads them as UTC and folds out-of-range minutes or
    // seconds into the next units.
    struct tm calendar;
    std::memset(&calendar, 0, sizeof calendar);
    calendar.tm_sec = static_cast<int>(seconds);
    calendar.tm_min = static_cast<int>(minutes);
    calendar.tm_hour = static_cast<int>(hours);
    calendar.tm_mday = day;
    calendar.tm_mon = month - 1;
    calendar.tm_year = year - 1900;
    struct timespec result;
    result.tv_sec = timegm(&calendar);
    result.tv_nsec = static_cast<long>(milliseconds) * 1000000L;
    TimespecNormalize(result);
    // Records and the clock carry 32-bit seconds.
    if (result.tv_sec < INT32_MIN || result.tv_sec > INT32_MAX)
        return false;
    utc = result;
    return true;
}
