// The daemon's usage text, as its users see it.
#ifndef FIELDREC_TESTS_SUPPORT_USAGE_H
#define FIELDREC_TESTS_SUPPORT_USAGE_H

// Must match PrintUsage's output byte for byte, so edit both together. The closing "\n" stands for
// the std::endl after the option list. Both "-h" and any unknown option print this text and stop
// start-up.
const char* const kUsage =
    "fieldrec 1.0.0\n"
    "usage: fieldrec [options]\n\n"
    "  -h   Show this help\n"
    "  -b   Run in the background (as a daemon)\n"
    "  -t   Run as a real-time process (superuser only)\n"
    "  -s   Reroute stdout to syslog (daemon does this too)\n"
    "  -k   Kill fieldrec\n"
    "  -r   Reread configuration file\n"
    "  -d   Debug mode: output lots of debug info\n"
    "  -x (--sim)      Run in GPS/Sonic simulated mode\n"
    "  -e (--turbcalc)  Run in turbcalc mode (GPS clock only)\n"
    "  -z (--sonic)    Run in Sonic test mode\n"
    "\n";

#endif
