/*
 * Drives the anemometer's serial port. Received bytes go through the line assembler, and each
 * finished line is optionally echoed, then checked and parsed into a DataRecord for the listener.
 * The port is configured at construction, and again through the callback given to the port, at the
 * last rate set.
 */
#include "sonicdevice.h"

#include <iostream>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "nmeafields.h"

namespace {
const char kSTX = 0x02;
const char kETX = 0x03;
const size_t kShortestFrame = 7;

uint32_t DiagFromStatus(unsigned status)
{
    // Status 0 gives no flags, 1 to 9 give fail and warn, and 10 or more give warn only; status is
    // read in hex, so "0A" is 10.
    if (status == 0)
        return 0;
    if (status < 10)
        return kDiagSonicFail | kDiagSonicWarn;
    return kDiagSonicWarn;
}
}  // namespace

SonicDevice::SonicDevice(const std::string& path, int baud, bool echo)
    : _path(path),
      _lines("SonicDevice", path, kMaxLine),
      _port("SonicDevice", path, false, this, [this] { ApplyBaud(_baud); }),
      _baud(baud),
      _echo(echo),
      _listener(nullptr)
{
    // A rate the port refuses throws out of the constructor.
    ApplyBaud(baud);
}

void SonicDevice::SetBaud(int baud)
{
    // A closed port gets the rate when it is open again.
    if (_port.IsOpen())
        ApplyBaud(baud);
    _baud = baud;
}

void SonicDevice::ApplyBaud(int baud)
{
    LinuxTTYConfig config;
    config.baud = baud;
    config.stop_bits = 1;
    config.parity = 0;
    config.data_bits = 8;
    config.xon_xoff = false;
    config.rts_cts = false;
    if (!_port.Control().SetConfig(config))
        throw std::runtime_error("Unable to configure Sonic: " + _path);
}

void SonicDevice::GotTTYData(LinuxTTYReader*, const char* bytes, int length)
{
    _lines.Feed(bytes, length, [this](const std::string& line) { EndLine(line); });
}

void SonicDevice::EndLine(const std::string& line)
{
    if (_echo) {
        std::cout << "Sonic: ";
        for (char c : line) {
            if (c == kSTX)
                std::cout << "<STX>";
            else if (c == kETX)
                std::cout << "<ETX>";
            else
                std::cout << c;
        }
        std::cout << std::endl;
    }
    if (_listener && line.size() >= kShortestFrame)
        ParseFrame(line);
}

void SonicDevice::ParseFrame(const std::string& line)
{
    const size_t n = line.size();
    const char* text = line.data();
    // ETX sits three bytes from the end, just before the two checksum characters.
    if (text[0] != kSTX || text[n - 3] != kETX)
        return;
    // The XOR covers the bytes between STX and ETX, with both excluded.
    if (static_cast<int>(XorChecksum(text + 1, text + n - 3)) != ChecksumDigits(text[n - 2], text[n - 1]))
        return;

    std::istringstream in(line.substr(1));
    // The classic locale keeps '.' as the decimal point whatever the global locale is.
    in.imbue(std::locale::classic());
    DataRecord record;
    ReadNMEAChar(in);   // node address
    record.values[0] = ReadNMEADouble(in);
    record.values[1] = ReadNMEADouble(in);
    record.values[2] = ReadNMEADouble(in);
    const char units = ReadNMEAChar(in);
    record.values[3] = ReadNMEADouble(in);
    record.values[4] = ReadNMEADouble(in);
    in >> std::hex;
    const unsigned status = ReadNMEAUnsigned(in);
    // An empty required field reads as 0 without failing; only a malformed value, or reaching ETX
    // before the status, fails the stream here.
    if (in.fail() || units != 'M')
        return;
    // Absent optional values meet ETX, which fails the stream: they stay 0.
    for (int i = 5; i < DataRecord::kValueCount; ++i)
        record.values[i] = ReadNMEADouble(in);
    record.diag = DiagFromStatus(status);
    _port.Delivered();
    _listener->GotSonicRecord(record);
}
