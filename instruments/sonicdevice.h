// The sonic anemometer on one serial port: frames split at carriage return,
// checked (STX/ETX envelope, XOR checksum, units) and handed over as records.
#ifndef INSTRUMENTS_SONICDEVICE_H
#define INSTRUMENTS_SONICDEVICE_H

#include <string>
#include <utility>

#include "devicelisteners.h"
#include "lineassembler.h"
#include "linuxtty.h"

class SonicDevice : public LinuxTTYReader::Listener {
public:
    using Listener = SonicDeviceListener;

    // A line that grows past this without a carriage return is dropped.
    static constexpr size_t kMaxLine = 1024;

    // echo: print every received line on standard output.
    SonicDevice(const std::string& path, int baud, bool echo);
    ~SonicDevice() override;

    void SetBaud(int baud);
    Listener* SetListener(Listener* listener) { return std::exchange(_listener, listener); }

    void GotTTYData(LinuxTTYReader* reader, const char* bytes, int length) override;

    SonicDevice(const SonicDevice&) = delete;
    SonicDevice& operator=(const SonicDevice&) = delete;

private:
    void EndLine(const std::string& line);
    void ParseFrame(const std::string& line);

    std::string _path;
    LineAssembler _lines;
    LinuxTTYControl _control;
    LinuxTTYReader _reader;
    bool _echo;
    Listener* _listener;
};

#endif
