// Stands in for the GPS receiver, the PPS device and the anemometer when the
// station runs without them: from the time of each methane record it makes a
// pulse on whole seconds, a position sentence, once a second a time sentence,
// and a fixed anemometer frame, and feeds them to the real drivers.
#ifndef INSTRUMENTS_SIMULATOR_H
#define INSTRUMENTS_SIMULATOR_H

#include <cstdint>
#include <string>

#include "gpsdevice.h"
#include "pollprocessor.h"
#include "ppsdevice.h"
#include "sonicdevice.h"

class Simulator : public PollTimer {
public:
    static constexpr int kDelayMs = 10;

    // The devices are fed, not owned.
    Simulator(GPSDevice& gps, PPSDevice& pps, SonicDevice& sonic);

    void SetTime(int32_t seconds, int32_t nanoseconds);
    void HandleTimeout() override;

    // The texts for a record time, as they are fed.
    static std::string PositionSentence(int32_t seconds, int32_t nanoseconds);
    static std::string TimeSentence(int32_t seconds, int32_t nanoseconds);
    static const std::string& AnemometerFrame();

private:
    int32_t _seconds;
    int32_t _nanoseconds;
    GPSDevice& _gps;
    PPSDevice& _pps;
    SonicDevice& _sonic;
};

#endif
