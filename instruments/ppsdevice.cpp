/*
 * Reads pulse records from the device file into a fixed buffer and walks it one record at a time.
 * Each record that passes the nanosecond range check goes to the listener. Bad records and
 * exceptions from the read or the listener go to rate-limited messages.
 */
#include "ppsdevice.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

PPSDevice::PPSDevice(const std::string& path, bool /*verbose*/)
    : DeviceFile("PPSDevice", path, 0),
      _listener(nullptr),
      _buffer(kRecordSize * kBufferRecords, 0),
      _bad_record(std::cout),
      _failure(std::cout)
{
}

void PPSDevice::HandleRead()
{
    try {
        const int count = ReadSome(_buffer.data(), _buffer.size());
        // Without a listener the bytes read are discarded.
        if (count <= 0 || !_listener)
            return;
        // A partial record at the end is dropped, not kept for the next read.
        const char* position = _buffer.data();
        const char* end = position + count;
        while (position < end)
            position = HandleRecord(position, end);
    } catch (const std::exception& e) {
        _failure.Report(std::string("PPSDevice::HandleRead(): ERROR: ") + e.what());
    }
}

const char* PPSDevice::HandleRecord(const char* begin, const char* end)
{
    if (end - begin < static_cast<std::ptrdiff_t>(kRecordSize))
        return end;
    // The bytes need not be aligned for a 32-bit load.
    int32_t seconds = 0;
    int32_t nanoseconds = 0;
    // memcpy keeps the machine's byte order, so both fields are read as host-order integers.
    std::memcpy(&seconds, begin, sizeof seconds);
    std::memcpy(&nanoseconds, begin + sizeof seconds, sizeof nanoseconds);
    // The valid range is 0 to 999999999; a record outside it is still stepped over, so the walk
    // keeps its 8-byte stride.
    if (nanoseconds < 0 || nanoseconds > 999999999) {
        _bad_record.Report("PPSDevice: " + GetPath() + ": pulse record with nanoseconds " +
                           std::to_string(nanoseconds) + " dropped");
    } else if (_listener) {
        Delivered();
        struct timespec pulse = {};
        pulse.tv_sec = seconds;
        pulse.tv_nsec = nanoseconds;
        _listener->GotPPS(pulse);
    }
    return begin + kRecordSize;
}
