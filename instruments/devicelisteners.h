// The listener interfaces of the device drivers. Each driver reports to at
// most one listener and names its interface as a nested type
// (GPSDevice::Listener is GPSDeviceListener, and so on).
#ifndef INSTRUMENTS_DEVICELISTENERS_H
#define INSTRUMENTS_DEVICELISTENERS_H

#include <ctime>
#include <string>

#include "datarecord.h"

class GPSDeviceListener {
public:
    virtual ~GPSDeviceListener() {}
    virtual void GotGPSRecord(const DataRecord& /*record*/) {}
    virtual void GotGPSTime(const struct timespec& /*utc*/) {}
    virtual void GotGPSTimeInvalid() {}
};

class PPSDeviceListener {
public:
    virtual ~PPSDeviceListener() {}
    virtual void GotPPS(const struct timespec& pulse) = 0;
};

class SonicDeviceListener {
public:
    virtual ~SonicDeviceListener() {}
    virtual void GotSonicRecord(const DataRecord& /*record*/) {}
};

class CH4DeviceListener {
public:
    virtual ~CH4DeviceListener() {}
    virtual void GotCH4Record(const DataRecord& /*record*/) {}
};

class UsbButtonDeviceListener {
public:
    virtual ~UsbButtonDeviceListener() {}
    virtual void GotButtonDown() {}
    virtual void GotButtonUp() {}
    virtual void GotButtonLong() {}
};

class HeadListener {
public:
    virtual ~HeadListener() {}
    virtual void GotConnecting() {}
    virtual void GotDisconnected() {}
    virtual void GotConnected(const std::string& /*head_name*/) {}
    // One line with its final "\n".
    virtual void GotLine(const std::string& /*line*/) {}
};

#endif
