// Bringing back a device that hung up or failed: the owner closes it and
// calls Lost, and it is opened again on the back-off of Recovery.
#ifndef INSTRUMENTS_DEVICERECOVERY_H
#define INSTRUMENTS_DEVICERECOVERY_H

#include <functional>
#include <string>
#include <utility>

#include "recovery.h"

class DeviceRecovery : public Recovery {
public:
    // name: the device in the reports ("GPSDevice: /dev/ttyO2"). reopen
    // opens and sets up the device again, and throws when that fails.
    DeviceRecovery(const std::string& name, std::function<void()> reopen)
        : Recovery(name, std::move(reopen), "closed, opened again in", "open again")
    {
    }
};

#endif
