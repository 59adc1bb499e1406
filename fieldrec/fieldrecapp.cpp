#include "fieldrecapp.h"

#include "errors.h"
#include "fieldrec.h"
#include "pollprocessor.h"
#include "signalset.h"
#include "systemlog.h"

#include <csignal>
#include <getopt.h>
#include <iostream>
#include <sched.h>
#include <sys/mman.h>

namespace {

void PrintUsage()
{
    std::cout << "fieldrec 1.0.0" << std::endl;
    std::cout << "usage: fieldrec [options]\n\n"
              << "  -h   Show this help\n"
              << "  -b   Run in the background (as a daemon)\n"
              << "  -t   Run as a real-time process (superuser only)\n"
              << "  -s   Reroute stdout to syslog (daemon does this too)\n"
              << "  -k   Kill fieldrec\n"
              << "  -r   Reread configuration file\n"
              << "  -d   Debug mode: output lots of debug info\n"
              << "  -x (--sim)      Run in GPS/Sonic simulated mode\n"
              << "  -e (--turbcalc)  Run in turbcalc mode (GPS clock only)\n"
              << "  -z (--sonic)    Run in Sonic test mode\n"
              << std::endl;
}

// The buffers are never deleted: the standard streams may be written to until
// the process ends.
void RouteStandardStreamsToSysLog()
{
    std::cout.rdbuf(new syslogbuf);
    std::cerr.rdbuf(new syslogbuf);
    std::clog.rdbuf(new syslogbuf);
}

bool SignalRunningInstance(FieldRecApp& app, int sig, const char* caller)
{
    try {
        app.SignalRunning(sig);
        return true;
    } catch (const std::exception& e) {
        std::cout << caller << ": Got exception: " << e.what() << std::endl;
        return false;
    }
}

} // namespace

FieldRecApp::FieldRecApp(const std::string& pid_path)
    : DaemonApp(pid_path)
{
}

int FieldRecApp::Run(int argc, char** argv)
{
    // Caught before anything else, and SIGTERM and SIGUSR1 with it: a "-k",
    // a service manager's stop or a "-r" that arrives while the daemon starts
    // is kept for the main loop instead of being lost or ending the process.
    SignalSet::Instance()->Catch(SIGINT);
    SignalSet::Instance()->Catch(SIGTERM);
    SignalSet::Instance()->Catch(SIGUSR1);
    // A limit on the size of a file ends a data file (the write fails with
    // EFBIG and the next file takes the line), not the daemon.
    SignalSet::Instance()->Ignore(SIGXFSZ);

    int status = 0;
    if (!ParseOptions(argc, argv, status))
        return status;
    if (!StartDaemon(status))
        return status;
    if (syslog_)
        RouteStandardStreamsToSysLog();
    CreatePidFile();
    if (real_time_)
        set_real_time_priority();
    return RunMainLoop();
}

bool FieldRecApp::ParseOptions(int argc, char** argv, int& status)
{
    static const struct option kLongOptions[] = {
        {"sim", no_argument, nullptr, 'x'},
        {"turbcalc", no_argument, nullptr, 'e'},
        {"sonic", no_argument, nullptr, 'z'},
        {nullptr, 0, nullptr, 0},
    };
    status = 0;
    optind = 0;   // a fresh scan, also when called again
    int option;
    while ((option = getopt_long(argc, argv, "tkrsbdhxez", kLongOptions, nullptr)) != -1) {
        switch (option) {
        case 'b':
            daemon_ = true;
            syslog_ = true;
            break;
        case 't':
            real_time_ = true;
            break;
        case 's':
            syslog_ = true;
            break;
        case 'd':
            debug_ = true;
            break;
        case 'x':
            sim_ = true;
            break;
        case 'e':
            turbcalc_ = true;
            break;
        case 'z':
            sonic_ = true;
            break;
        case 'k':
            status = shutdown() ? 0 : -1;
            return false;
        case 'r':
            status = readconfig() ? 0 : -1;
            return false;
        default:   // -h, or an option getopt_long has already complained about
            PrintUsage();
            return false;
        }
    }
    return true;
}

bool FieldRecApp::StartDaemon(int& status)
{
    status = 0;
    if (!daemon_)
        return true;
    try {
        return daemon_init();
    } catch (const std::exception& e) {
        std::cout << "Got daemon_init exception: " << e.what() << std::endl;
        status = -1;
        return false;
    }
}

bool FieldRecApp::shutdown()
{
    return SignalRunningInstance(*this, SIGINT, "shutdown");
}

bool FieldRecApp::readconfig()
{
    return SignalRunningInstance(*this, SIGUSR1, "readconfig");
}

// The central object runs the main loop; its construction failing is a
// start-up error that leaves Run to main.
int FieldRecApp::RunMainLoop()
{
    FieldRec station(debug_, sim_, turbcalc_, sonic_);
    return station.Run();
}

void set_real_time_priority()
{
    struct sched_param param = {};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (sched_setscheduler(0, SCHED_FIFO, &param) < 0)
        throw ErrnoError("set_real_time_priority: Unable to set real-time priority");
    if (mlockall(MCL_CURRENT | MCL_FUTURE) < 0)
        throw ErrnoError("set_real_time_priority: Unable to lock memory pages");
}
