/*
 * Turns offsets between the PPS pulse and the GPS second into kernel frequency corrections, and
 * acts on the system clock. Update() collects nanosecond offsets in pairs. At the end of each pair
 * it feeds the pair's smallest offset to a clamped proportional-integral filter. StopNtpd() and
 * SetClockFrequency() each take super-user rights for their one call.
 */
#include "clockdiscipline.h"

#include <algorithm>
#include <iostream>
#include <sys/timex.h>
#include <unistd.h>

#include "runprogram.h"
#include "superuser.h"
#include "timestamp.h"

ClockDiscipline::ClockDiscipline(bool verbose, int integral_divisor, int proportional_divisor)
    : _integral_divisor(integral_divisor),
      _proportional_divisor(proportional_divisor),
      _minimum(0),
      _drift(0),
      _integral(0),
      _last(0),
      _count(0),
      _verbose(verbose)
{
}

bool ClockDiscipline::Update(const struct timespec& pulse, const struct timespec& gps, long& frequency)
{
    struct timespec offset = pulse;
    TimespecSubtract(offset, gps);
    // An offset of a whole second or more cannot be slewed away. The filter is emptied and
    // frequency 0 is handed back at once.
    if (offset.tv_sec != 0) {
        _minimum = _drift = _integral = _last = _count = 0;
        frequency = 0;
        return true;
    }
    const int sample = static_cast<int>(offset.tv_nsec);
    if (_minimum > sample)
        _minimum = sample;
    _last = sample;
    // The first sample of a pair only updates the minimum; no frequency is given yet.
    if (++_count <= 1)
        return false;

    // The smaller sample of a pair is the one least delayed on its way in.
    const int minimum = _minimum;
    // The current sample starts the next pair's minimum.
    _minimum = sample;
    _drift = minimum;
    _integral = std::clamp(_integral + minimum, -kIntegralLimit, kIntegralLimit);
    const int p = minimum / _proportional_divisor;
    const int i = _integral / _integral_divisor;
    // With divisors 4 and 8, minimum 2000 and integral 2000: p = 500, i = 250, adjust = 750 and
    // frequency = 750 * -65 = -48750.
    const int adjust = std::clamp(p + i, -kAdjustLimit, kAdjustLimit);
    frequency = static_cast<long>(adjust) * kFrequencyPerNs;
    if (_verbose) {
        std::cout << " count=" << _count << " drift=" << _drift << " adj=" << adjust << " p=" << p
                  << " i=" << i << " adj=" << adjust << " freq=" << frequency << std::endl;
    }
    _count = 0;
    return true;
}

void StopNtpd()
{
    SuperUser root;
    // The service manager reports its own failures.
    try {
        RunProgramAndWait({"/usr/bin/systemctl", "stop", "ntpd"}, STDOUT_FILENO);
    } catch (const std::exception& e) {
        std::cout << "StopNtpd: " << e.what() << std::endl;
    }
}

void SetClockFrequency(long frequency)
{
    SuperUser root;
    struct timex settings = {};
    settings.modes = ADJ_FREQUENCY;
    settings.freq = frequency;
    (void)adjtimex(&settings);   // a refused correction leaves the old one
}
