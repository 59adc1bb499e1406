// The pulse-per-second device: one 8-byte record per pulse, the system time
// at which the pulse was seen, handed to the listener as a timespec.
#ifndef INSTRUMENTS_PPSDEVICE_H
#define INSTRUMENTS_PPSDEVICE_H

#include <string>
#include <utility>
#include <vector>

#include "devicefile.h"
#include "devicelisteners.h"
#include "repeatedmessage.h"

class PPSDevice : public DeviceFile {
public:
    using Listener = PPSDeviceListener;

    static constexpr size_t kRecordSize = 8;      // seconds, nanoseconds: 32-bit each
    static constexpr size_t kBufferRecords = 2048;

    // verbose has no effect on this device.
    explicit PPSDevice(const std::string& path = "/dev/nivar-pps", bool verbose = false);

    void HandleRead() override;
    const char* GetName() override { return "PPSDevice"; }

    Listener* SetListener(Listener* listener) { return std::exchange(_listener, listener); }
    Listener* GetListener() const { return _listener; }

    // Hands the first record of [begin, end) to the listener and returns the
    // position after it; with less than a record left returns end.
    const char* HandleRecord(const char* begin, const char* end);

private:
    Listener* _listener;
    std::vector<char> _buffer;
    // Garbage on the device or a failing listener would print a line a record.
    RepeatedMessage _bad_record;
    RepeatedMessage _failure;
};

#endif
