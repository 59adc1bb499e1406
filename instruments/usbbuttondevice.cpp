#include "usbbuttondevice.h"

#include <fcntl.h>
#include <iostream>

UsbButtonDevice::UsbButtonDevice(const std::string& path)
    : DeviceFile(path, O_NONBLOCK), _listener(nullptr), _buffer(kBufferSize, 0), _send_failing(false)
{
}

void UsbButtonDevice::HandleRead()
{
    try {
        const int count = ReadSome(_buffer.data(), _buffer.size());
        for (int i = 0; i < count && _listener; ++i) {
            switch (_buffer[i]) {
            case 'D': _listener->GotButtonDown(); break;
            case 'U': _listener->GotButtonUp(); break;
            case 'L': _listener->GotButtonLong(); break;
            default: break;
            }
        }
    } catch (const std::exception& e) {
        std::cout << "UsbButtonDevice::HandleRead(): ERROR: " << e.what() << std::endl;
    }
}

bool UsbButtonDevice::Send(char command)
{
    std::string failure;
    try {
        if (_file.Write(&command, 1) == 1) {
            _send_failing = false;
            return true;
        }
        failure = "nothing written";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A lamp that cannot be lit is not worth ending the daemon for, nor a
    // message at every data write.
    if (!_send_failing)
        std::cout << "UsbButtonDevice: " << GetPath() << ": unable to send '" << command << "': " << failure
                  << std::endl;
    _send_failing = true;
    return false;
}
