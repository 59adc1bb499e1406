// The serial port of an instrument: its line settings, its reader and, for a
// device that is sent set-up sentences, its writer, each on a descriptor of
// its own. A port that hangs up or fails is closed at once and opened again
// on a back-off timer; the owner sets it up again each time it is back.
#ifndef INSTRUMENTS_DEVICEPORT_H
#define INSTRUMENTS_DEVICEPORT_H

#include <functional>
#include <memory>
#include <string>

#include "devicerecovery.h"
#include "linuxtty.h"

class DevicePort {
public:
    // Opens the port: control, writer (with_writer), reader, whose listener
    // is `listener`. An open failure here throws to the creator. set_up runs
    // after every later open; when it throws, that open counts as failed.
    DevicePort(const std::string& owner, const std::string& path, bool with_writer,
               LinuxTTYReader::Listener* listener, std::function<void()> set_up);
    ~DevicePort();

    // False while the port is closed, waiting to be opened again.
    bool IsOpen() const { return _control != nullptr; }
    // The line settings: only while open.
    LinuxTTYControl& Control() { return *_control; }
    // Queues bytes for the device; 0 while the port is closed.
    int Write(const std::string& text);

    // Closes the port and has it opened again later: for a failure that the
    // owner met (a rate the port refused).
    void Fail(const std::string& why);
    // The device sent a valid record: after its next hang-up the port is
    // opened again as soon as after the first.
    void Delivered() { _recovery.Delivered(); }
    DeviceRecovery& Recovery() { return _recovery; }

    DevicePort(const DevicePort&) = delete;
    DevicePort& operator=(const DevicePort&) = delete;

private:
    void Open();
    void Close();
    void Reopen();

    std::string _path;
    bool _with_writer;
    LinuxTTYReader::Listener* _listener;
    std::function<void()> _set_up;
    std::unique_ptr<LinuxTTYControl> _control;
    std::unique_ptr<LinuxTTYWriter> _writer;
    std::unique_ptr<LinuxTTYReader> _reader;
    DeviceRecovery _recovery;
};

#endif
