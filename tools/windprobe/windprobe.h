// Prints the records of a sonic anemometer, and unless quiet its raw frames.
#ifndef WINDPROBE_WINDPROBE_H
#define WINDPROBE_WINDPROBE_H

#include <string>

#include "sonicdevice.h"

class WindProbe : public SonicDevice::Listener {
public:
    WindProbe(const std::string& path, bool quiet);
    ~WindProbe() override;

    void GotSonicRecord(const DataRecord& record) override;

private:
    SonicDevice _device;
    bool _quiet;
};

// The program: arguments as main() has them; returns the exit status.
int WindProbeMain(int argc, char** argv);

#endif
