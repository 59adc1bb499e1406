// Keeps the board's clock on GPS time: a proportional-integral filter turns
// the offsets between the PPS pulse and the GPS second into a frequency
// correction for the kernel, and the calls that act on the clock.
#ifndef FIELDREC_CLOCKDISCIPLINE_H
#define FIELDREC_CLOCKDISCIPLINE_H

#include <ctime>

class ClockDiscipline {
public:
    static constexpr int kIntegralLimit = 1000000000;   // ns
    static constexpr int kAdjustLimit = 516222;         // ns per second
    static constexpr int kFrequencyPerNs = -65;         // kernel units (2^-16 ppm)

    ClockDiscipline(bool verbose, int integral_divisor, int proportional_divisor);

    // One offset sample, pulse - gps. True when `frequency` holds a new value:
    // after every second sample, and at once (with 0, meaning "step the
    // clock") when the offset is a whole second or more, which also resets
    // the filter.
    bool Update(const struct timespec& pulse, const struct timespec& gps, long& frequency);

    int Last() const { return _last; }     // the last sample, ns
    int Drift() const { return _drift; }   // the minimum of the last pair, ns
    int Integral() const { return _integral; }
    int Count() const { return _count; }

private:
    int _integral_divisor;
    int _proportional_divisor;
    int _minimum;
    int _drift;
    int _integral;
    int _last;
    int _count;
    bool _verbose;
};

// Stops the NTP service before the daemon disciplines the clock itself.
void StopNtpd();
// Gives the kernel its clock frequency correction, with super-user rights.
void SetClockFrequency(long frequency);

#endif
