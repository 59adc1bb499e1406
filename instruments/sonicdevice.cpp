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
    if (status == 0)
        return 0;
    if (status < 10)
        return kDiagSonicFail | kDiagSonicWarn;
    return kDiagSonicWarn;
}
}  // namespace

SonicDevice::SonicDevice(const std::string& path, int baud, bool echo)
    : _path(path), _overlong(false), _control(path), _reader(path), _echo(echo), _listener(nullptr)
{
    _line.reserve(256);
    SetBaud(baud);
    _reader.SetListener(this);
}

SonicDevice::~SonicDevice()
{
    _reader.SetListener(nullptr);
}

void SonicDevice::SetBaud(int baud)
{
    LinuxTTYConfig config;
    config.baud = baud;
    config.stop_bits = 1;
    config.parity = 0;
    config.data_bits = 8;
    config.xon_xoff = false;
    config.rts_cts = false;
    if (!_control.SetConfig(config))
        throw std::runtime_error("Unable to configure Sonic: " + _path);
}

void SonicDevice::GotTTYData(LinuxTTYReader*, const char* bytes, int length)
{
    for (int i = 0; i < length; ++i) {
        const char byte = bytes[i];
        if (byte == '\r') {
            EndLine();
        } else if (byte == '\n') {
            continue;
        } else if (_overlong) {
            continue;
        } else if (_line.size() >= kMaxLine) {
            // A device that never sends a carriage return must not grow the
            // line without end; the rest of it up to the next one goes too.
            std::cout << "SonicDevice: " << _path << ": line longer than " << kMaxLine
                      << " bytes dropped" << std::endl;
            _overlong = true;
            _line.clear();
        } else {
            _line.push_back(byte);
        }
    }
}

void SonicDevice::EndLine()
{
    // The next line starts empty even when the listener throws.
    struct ClearAtEnd {
        std::string& line;
        ~ClearAtEnd() { line.clear(); }
    } clear_at_end{_line};

    if (_overlong) {
        _overlong = false;
        return;
    }
    if (_echo) {
        std::cout << "Sonic: ";
        for (char c : _line) {
            if (c == kSTX)
                std::cout << "<STX>";
            else if (c == kETX)
                std::cout << "<ETX>";
            else
                std::cout << c;
        }
        std::cout << std::endl;
    }
    if (_listener && _line.size() >= kShortestFrame)
        ParseFrame();
}

void SonicDevice::ParseFrame()
{
    const size_t n = _line.size();
    const char* text = _line.data();
    if (text[0] != kSTX || text[n - 3] != kETX)
        return;
    if (static_cast<int>(XorChecksum(text + 1, text + n - 3)) != ChecksumDigits(text[n - 2], text[n - 1]))
        return;

    std::istringstream in(_line.substr(1));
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
    if (in.fail() || units != 'M')
        return;
    // Absent optional values meet ETX, which fails the stream: they stay 0.
    for (int i = 5; i < DataRecord::kValueCount; ++i)
        record.values[i] = ReadNMEADouble(in);
    record.diag = DiagFromStatus(status);
    _listener->GotSonicRecord(record);
}
