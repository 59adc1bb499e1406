// The central object's places for in-process tests: ptys for the GPS and
// sonic ports and the button, a FIFO for the PPS device and the configuration files in a
// temporary directory, an ephemeral port for the server, no system bus.
#ifndef FIELDREC_CORE_TESTS_STANDINPATHS_H
#define FIELDREC_CORE_TESTS_STANDINPATHS_H

#include <string>
#include <sys/stat.h>

#include "fieldrec.h"

inline FieldRecPaths StandInPaths(const std::string& dir, const std::string& gps_port,
                                  const std::string& sonic_port, const std::string& button_device)
{
    FieldRecPaths paths;
    mkfifo((dir + "/pps").c_str(), 0600);
    paths.gps_port = gps_port;
    paths.sonic_port = sonic_port;
    paths.button_device = button_device;
    paths.pps_device = dir + "/pps";
    paths.fieldrec_conf = dir + "/fieldrec.conf";
    paths.factory_conf = dir + "/factory.conf";
    paths.serialnumber = dir + "/serialnumber";
    paths.settings_dirs.clear();   // never the machine's own /etc
    paths.port = 0;
    paths.system_bus = false;
    return paths;
}

#endif
