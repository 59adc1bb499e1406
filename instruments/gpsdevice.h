// The GPS receiver on one serial port: set-up sentences for its make, the
// search for a Garmin receiver's line rate, and NMEA sentences checked and
// handed over as position records (GGA) and UTC times (RMC).
#ifndef INSTRUMENTS_GPSDEVICE_H
#define INSTRUMENTS_GPSDEVICE_H

#include <ctime>
#include <string>
#include <utility>

#include "devicelisteners.h"
#include "deviceport.h"
#include "lineassembler.h"
#include "linuxtty.h"
#include "pollprocessor.h"

class GPSDevice : public LinuxTTYReader::Listener, public PollTimer {
public:
    using Listener = GPSDeviceListener;

    enum Type { kHemisphere = 0, kGarmin = 1 };
    enum SearchState { kIdle = 0, kSearching = 1, kSwitching = 2 };

    // A line that grows past this without a carriage return is dropped.
    static constexpr size_t kMaxLine = 1024;
    static constexpr int kSearchPeriodMs = 5000;
    static constexpr int kSwitchDelayMs = 2000;

    // verbose: print every received line and the rate search's progress, and
    // ask the receiver to show its settings after the set-up.
    GPSDevice(const std::string& path = "/dev/ttyO2", int type = kGarmin, bool verbose = false);
    ~GPSDevice() override;

    // Sends the set-up of the receiver's make (and starts the rate search for
    // a Garmin receiver); a type other than 0 or 1 does nothing. While the
    // port is closed after a hang-up or failure, nothing happens until it is
    // open again, when the receiver is set up afresh.
    void Start();
    void SetType(int type);
    int GetType() const { return _type; }
    // Both do nothing (0) while the port is closed.
    void SetBaud(int rate);
    int GetBaud();
    DevicePort& Port() { return _port; }
    Listener* SetListener(Listener* listener) { return std::exchange(_listener, listener); }

    void GotTTYData(LinuxTTYReader* reader, const char* bytes, int length) override;
    void HandleTimeout() override;

    int GetSearchState() const { return _state; }
    // The time of the last sentence that carried one, as handed over.
    const struct timespec& GetTime() const { return _time; }

    GPSDevice(const GPSDevice&) = delete;
    GPSDevice& operator=(const GPSDevice&) = delete;

private:
    void SendSetup();
    void EndSearch();
    void EndLine(const std::string& line);
    void ParseSentence(const std::string& line);
    void ParsePosition(const std::string& fields);
    void ParseTime(const std::string& fields);
    void NextRate();
    // The UTC time of a date and time of day; false when it does not fit
    // 32-bit seconds.
    static bool MakeTime(int year, int month, int day, unsigned hours, unsigned minutes, unsigned seconds,
                         unsigned milliseconds, struct timespec& utc);

    std::string _path;
    int _type;
    LineAssembler _lines;
    DevicePort _port;
    Listener* _listener;
    bool _date_known;   // a valid RMC sentence gave the date below
    int _year;
    int _month;
    int _day;
    struct timespec _time;
    double _speed;    // m/s over ground, from the last valid RMC sentence
    double _course;   // degrees
    int _state;
    bool _verbose;
};

#endif
