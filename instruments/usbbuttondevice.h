// The USB eject button: received bytes become button notifications, and
// one-byte commands set its lamp (mounted, unmounted, write activity).
#ifndef INSTRUMENTS_USBBUTTONDEVICE_H
#define INSTRUMENTS_USBBUTTONDEVICE_H

#include <string>
#include <utility>
#include <vector>

#include "devicefile.h"
#include "devicelisteners.h"
#include "repeatedmessage.h"

class UsbButtonDevice : public DeviceFile {
public:
    using Listener = UsbButtonDeviceListener;

    static constexpr size_t kBufferSize = 32;

    // Opened non-blocking: a device that does not drain its input never
    // stalls the caller of a Send operation.
    explicit UsbButtonDevice(const std::string& path = "/dev/usb_btn");

    void HandleRead() override;
    const char* GetName() override { return "UsbButtonDevice"; }

    Listener* SetListener(Listener* listener) { return std::exchange(_listener, listener); }

    // Each sends its byte at once; a failure is reported (once, then as a
    // count, until a send succeeds again) and false returned, never thrown.
    // The lamp's last state is sent again when the device comes back.
    bool SendMounted() { return Send('Y'); }
    bool SendUnmounted() { return Send('N'); }
    bool SendActivity() { return Send('A'); }
    bool SendE() { return Send('E'); }

protected:
    void Reopened() override;

private:
    bool Send(char command);

    Listener* _listener;
    std::vector<char> _buffer;
    char _lamp;   // 'Y' or 'N' once either was sent
    RepeatedMessage _send_failure;
    RepeatedMessage _failure;
};

#endif
