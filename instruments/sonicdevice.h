// The sonic anemometer on one serial port: frames split at carriage return,
// checked (STX/ETX envelope, XOR checksum, units) and handed over as records.
#ifndef INSTRUMENTS_SONICDEVICE_H
#define INSTRUMENTS_SONICDEVICE_H

#include <string>
#include <utility>

#include "devicelisteners.h"
#include "deviceport.h"
#include "lineassembler.h"
#include "linuxtty.h"

class SonicDevice : public LinuxTTYReader::Listener {
public:
    using Listener = SonicDeviceListener;

    // A line that grows past this without a carriage return is dropped.
    static constexpr size_t kMaxLine = 1024;

    // echo: print every received line on standard output. A port that hangs
    // up or fails is closed and opened again, at the rate last set.
    SonicDevice(const std::string& path, int baud, bool echo);

    // Refused rates throw and leave the old one; while the port is closed
    // the rate is kept for when it is open again.
    void SetBaud(int baud);
    int GetBaud() const { return _baud; }
    DevicePort& Port() { return _port; }
    Listener* SetListener(Listener* listener) { return std::exchange(_listener, listener); }

    void GotTTYData(LinuxTTYReader* reader, const char* bytes, int length) override;

    SonicDevice(const SonicDevice&) = delete;
    SonicDevice& operator=(const SonicDevice&) = delete;

private:
    void ApplyBaud(int baud);
    void EndLine(const std::string& line);
    void ParseFrame(const std::string& line);

    std::string _path;
    LineAssembler _lines;
    DevicePort _port;
    int _baud;   // the rate last set
    bool _echo;
    Listener* _listener;
};

#endif
