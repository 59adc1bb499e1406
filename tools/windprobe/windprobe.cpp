/*
 * Opens a sonic device at the given path at 57600 baud and prints each record it delivers unless
 * quiet. WindProbeMain catches SIGINT before building the probe, then polls without timeout until
 * TestAndClear reports the signal. Destroying the probe detaches it as the device's listener.
 */
#include "windprobe.h"

#include <csignal>
#include <iostream>
#include <locale>
#include <memory>

#include "pollprocessor.h"
#include "signalset.h"

namespace {
const int kBaud = 57600;
// One label per value slot, each printed just before its value.
const char* const kLabels[DataRecord::kValueCount] = {
    " u=", " v=", " w=", " sos=", " temp=", " ain1=", " ain2=", " ain3=", " ain4=", " prt=",
};
}  // namespace

WindProbe::WindProbe(const std::string& path, bool quiet)
    : _device(path, kBaud, !quiet), _quiet(quiet)
{
    _device.SetListener(this);
}

WindProbe::~WindProbe()
{
    _device.SetListener(nullptr);
}

void WindProbe::GotSonicRecord(const DataRecord& record)
{
    if (_quiet)
        return;
    std::cout << "Sonic:" << " diag=" << record.diag;
    // Prints no more values than there are labels, even if the record reports more.
    for (int i = 0; i < DataRecord::kValueCount && i < record.ValueCount(); ++i)
        std::cout << kLabels[i] << record.values[i];
    std::cout << std::endl;
}

int WindProbeMain(int argc, char** argv)
{
    if (argc < 2) {
        std::cout << "Usage: windprobe [-q] [/dev/ttyXXX]" << std::endl;
        // Returned as the exit status, -1 becomes 255.
        return -1;
    }
    try {
        // Classic locale, so numbers print with a '.' decimal point and no digit grouping whatever
        // the environment.
        std::cout.imbue(std::locale::classic());
        SignalSet::Instance()->Catch(SIGINT);
        std::string path;
        bool quiet = false;
        // Any argument other than "-q" is a path, and the last one wins; with none the path stays
        // empty.
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            if (argument == "-q")
                quiet = true;
            else
                path = argument;
        }
        std::unique_ptr<WindProbe> probe(new WindProbe(path, quiet));
        while (!SignalSet::Instance()->TestAndClear(SIGINT))
            PollProcessor::Instance()->Poll(-1);
        std::cout << "Exiting..." << std::endl;
        // The probe is destroyed before returning, after "Exiting..." has been printed.
        probe.reset();
        return 0;
    } catch (const std::exception& e) {
        std::cout << "Error: " << e.what() << std::endl;
    } catch (...) {
        std::cout << "Error" << std::endl;
    }
    return -1;
}
