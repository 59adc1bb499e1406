/*
 * Builds the sentences a GPS receiver would send and the frame an anemometer would send, for a
 * record time set with SetTime. It feeds them through the drivers' serial-data entry points when
 * the timer fires. SetTime stores the time, sends a pulse straight to the PPS listener on whole
 * seconds and starts the timer; HandleTimeout then reads the stored time.
 */
#include "simulator.h"

#include <cstdio>
#include <ctime>

#include "nmeafields.h"

namespace {

// The receiver's texts with "*" and the checksum of everything between '$'
// and it, then the line end.
std::string Sentence(const std::string& body)
{
    char checksum[4];
    // The sum runs from just after '$' to the end of body and is written as two lowercase hex
    // digits.
    std::snprintf(checksum, sizeof checksum, "%02x", XorChecksum(body.data() + 1, body.data() + body.size()));
    return body + "*" + checksum + "\r\n";
}

struct tm Calendar(int32_t seconds)
{
    const time_t when = seconds;
    struct tm fields;
    gmtime_r(&when, &fields);
    return fields;
}

// hhmmss.cc
std::string TimeOfDay(const struct tm& fields, int32_t nanoseconds)
{
    char text[32];
    // Hundredths of a second: 123456789 ns gives 12, so the field ends ".12".
    std::snprintf(text, sizeof text, "%02d%02d%02d.%02d", fields.tm_hour, fields.tm_min, fields.tm_sec,
                  static_cast<int>(nanoseconds / 10000000));
    return text;
}

bool WholeSecond(int32_t nanoseconds)
{
    // True during the first 10 ms of a second, where the hundredths digit is 0.
    return nanoseconds / 10000000 == 0;
}

void Feed(LinuxTTYReader::Listener& device, const std::string& bytes)
{
    // A null reader is passed; the driver's data handler is called directly.
    device.GotTTYData(nullptr, bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

Simulator::Simulator(GPSDevice& gps, PPSDevice& pps, SonicDevice& sonic)
    : PollTimer(-1, true), _seconds(0), _nanoseconds(0), _gps(gps), _pps(pps), _sonic(sonic)
{
}

void Simulator::SetTime(int32_t seconds, int32_t nanoseconds)
{
    _seconds = seconds;
    _nanoseconds = nanoseconds;
    if (nanoseconds == 0 && _pps.GetListener()) {
        const struct timespec pulse = {seconds, nanoseconds};
        _pps.GetListener()->GotPPS(pulse);
    }
    Start(kDelayMs);
}

std::string Simulator::PositionSentence(int32_t seconds, int32_t nanoseconds)
{
    return Sentence("$GPGGA," + TimeOfDay(Calendar(seconds), nanoseconds) +
                    ",1929.439,S,02410.387,E,1,04,2.8,100.00,M,-33.9,M,,0000");
}

std::string Simulator::TimeSentence(int32_t seconds, int32_t nanoseconds)
{
    const struct tm fields = Calendar(seconds);
    char date[48];
    // Day, month and two-digit year: 2024 has tm_year 124, giving 24.
    std::snprintf(date, sizeof date, "%02d%02d%02d", fields.tm_mday, fields.tm_mon + 1,
                  fields.tm_year + 1900 - 2000);
    return Sentence("$GPRMC," + TimeOfDay(fields, nanoseconds) +
                    ",A,1929.459,S,02410.381,E,74.00,16.78," + date + ",0.0,E,A");
}

const std::string& Simulator::AnemometerFrame()
{
    static const std::string frame =
        "\x02Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00,\x03" "11\r\n";
    return frame;
}

void Simulator::HandleTimeout()
{
    Feed(_gps, PositionSentence(_seconds, _nanoseconds));
    if (WholeSecond(_nanoseconds))
        Feed(_gps, TimeSentence(_seconds, _nanoseconds));
    Feed(_sonic, AnemometerFrame());
}
