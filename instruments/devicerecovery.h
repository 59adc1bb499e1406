// Bringing back a device that hung up or failed: the owner closes it and
// calls Lost; the device is opened again 1 s later, and after every failed
// try the wait doubles, up to 30 s. What happens is reported as repeated
// messages, so that a device that keeps failing cannot flood the log.
#ifndef INSTRUMENTS_DEVICERECOVERY_H
#define INSTRUMENTS_DEVICERECOVERY_H

#include <functional>
#include <string>

#include "pollprocessor.h"
#include "repeatedmessage.h"

class DeviceRecovery : public PollTimer {
public:
    static constexpr int kFirstDelayMs = 1000;
    static constexpr int kLongestDelayMs = 30000;

    // name: the device in the reports ("GPSDevice: /dev/ttyO2"). reopen
    // opens and sets up the device again, and throws when that fails.
    DeviceRecovery(const std::string& name, std::function<void()> reopen);

    // The owner has closed the device for the reason given.
    void Lost(const std::string& why);
    bool Waiting() const { return IsArmed(); }
    // The wait before the next try.
    int Delay() const { return _delay; }

    void HandleTimeout() override;

private:
    std::string _name;
    std::function<void()> _reopen;
    int _delay;
    RepeatedMessage _lost;
    RepeatedMessage _failed;
    RepeatedMessage _back;
};

#endif
