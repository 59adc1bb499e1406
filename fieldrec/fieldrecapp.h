// The logging daemon's application: command line, becoming the one running
// instance (detached, logging to syslog, at real-time priority on request),
// the pid file for the life of the process, and the exit status.
#ifndef FIELDREC_FIELDRECAPP_H
#define FIELDREC_FIELDRECAPP_H

#include "daemon.h"

#include <string>

class FieldRecApp : public DaemonApp {
public:
    static constexpr const char* kPidFile = "/var/run/fieldrec.pid";

    explicit FieldRecApp(const std::string& pid_path = kPidFile);

    // Start-up, main loop and tear-down; the result is the exit status.
    int Run(int argc, char** argv);

    // false: the process ends at once with `status`.
    bool ParseOptions(int argc, char** argv, int& status);
    bool StartDaemon(int& status);

    // Signal the running instance: stop, or read its configuration again.
    bool shutdown();
    bool readconfig();

    bool IsDaemon() const { return daemon_; }
    bool IsRealTime() const { return real_time_; }
    bool IsSysLog() const { return syslog_; }
    bool IsDebug() const { return debug_; }
    bool IsSim() const { return sim_; }
    bool IsTurbCalc() const { return turbcalc_; }
    bool IsSonic() const { return sonic_; }

private:
    int RunMainLoop();

    bool daemon_ = false;
    bool real_time_ = false;
    bool syslog_ = false;
    bool debug_ = false;
    bool sim_ = false;
    bool turbcalc_ = false;
    bool sonic_ = false;
};

// First-in-first-out scheduling at that policy's lowest priority, with every
// memory page locked.
void set_real_time_priority();

#endif
