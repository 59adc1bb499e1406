#include "usbbuttondevice.h"

#include <fcntl.h>
#include <iostream>

UsbButtonDevice::UsbButtonDevice(const std::string& path)
    : DeviceFile("UsbButtonDevice", path, O_NONBLOCK),
      _listener(nullptr),
      _buffer(kBufferSize, 0),
      _lamp(0),
      _send_failure(std::cout),
      _failure(std::cout)
{
}

void UsbButtonDevice::HandleRead()
{
    try {
        const int count = ReadSome(_buffer.data(), _buffer.size());
        for (int i = 0; i < count && _listener; ++i) {
            const char byte = _buffer[i];
            if (byte == 'D' || byte == 'U' || byte == 'L')
                Delivered();
            switch (byte) {
            case 'D': _listener->GotButtonDown(); break;
            case 'U': _listener->GotButtonUp(); break;
            case 'L': _listener->GotButtonLong(); break;
            default: break;
            }
        }
    } catch (const std::exception& e) {
        _failure.Report(std::string("UsbButtonDevice::HandleRead(): ERROR: ") + e.what());
    }
}

bool UsbButtonDevice::Send(char command)
{
    if (command == 'Y' || command == 'N')
        _lamp = command;
    std::string failure;
    try {
        if (_file.Write(&command, 1) == 1) {
            _send_failure.Clear();
            return true;
        }
        failure = "nothing written";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A lamp that cannot be lit is not worth ending the daemon for, nor a
    // message at every data write.
    _send_failure.Report("UsbButtonDevice: " + GetPath() + ": unable to send '" + command + "': " + failure);
    return false;
}

void UsbButtonDevice::Reopened()
{
    // The device may have been reset: it shows the disk's state again.
    if (_lamp)
        Send(_lamp);
}
