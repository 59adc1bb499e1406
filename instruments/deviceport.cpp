#include "deviceport.h"

#include <utility>

DevicePort::DevicePort(const std::string& owner, const std::string& path, bool with_writer,
                       LinuxTTYReader::Listener* listener, std::function<void()> set_up)
    : _path(path),
      _with_writer(with_writer),
      _listener(listener),
      _set_up(std::move(set_up)),
      _recovery(owner + ": " + path, [this] { Reopen(); })
{
    Open();
}

DevicePort::~DevicePort()
{
    Close();
}

void DevicePort::Open()
{
    // The driver's order: the settings first, so the port is raw before
    // anything is read or written.
    try {
        _control = std::make_unique<LinuxTTYControl>(_path);
        if (_with_writer)
            _writer = std::make_unique<LinuxTTYWriter>(_path);
        _reader = std::make_unique<LinuxTTYReader>(_path);
    } catch (...) {
        Close();
        throw;
    }
    const auto lost = [this](const std::string& why) { Fail(why); };
    if (_writer)
        _writer->SetLostHandler(lost);
    _reader->SetLostHandler(lost);
    _reader->SetListener(_listener);
}

void DevicePort::Close()
{
    // The reader first, so nothing more reaches the listener; the settings
    // last, so that the old ones come back once the others are gone.
    _reader.reset();
    _writer.reset();
    _control.reset();
}

void DevicePort::Reopen()
{
    Open();
    try {
        _set_up();
    } catch (...) {
        Close();
        throw;
    }
}

int DevicePort::Write(const std::string& text)
{
    return _writer ? _writer->Write(text) : 0;
}

void DevicePort::Fail(const std::string& why)
{
    if (!IsOpen())
        return;
    Close();
    _recovery.Lost(why);
}
