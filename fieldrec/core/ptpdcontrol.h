// How the board's PTP service is configured, and its control script: the
// daemon restarts it in GPS mode when it takes over the clock.
#ifndef FIELDREC_PTPDCONTROL_H
#define FIELDREC_PTPDCONTROL_H

#include <string>

class PtpdControl {
public:
    PtpdControl(const std::string& options_path = "/etc/sysconfig/ptpd",
                const std::string& script_path = "/etc/rc.d/init.d/ptpd");

    // Mode from the PTPD_OPTS line of the options file.
    void ReadOptions();
    // 0: neither "-g" nor "-p"; 1: "-g" (slave only); 2: "-p" (preferred).
    int GetMode() const { return mode_; }
    bool IsGPSStarted() const { return gps_started_; }

    // Each runs the control script with super-user rights and waits for it.
    void Start();
    void Stop();
    void Restart();
    void StartGPS();
    void RestartGPS();

    // Rewrites the options file for the mode (1 or 2; anything else drops the
    // options); the service is not restarted.
    void SetMode(int mode);

private:
    void RunScript(const char* action);

    std::string options_path_;
    std::string script_path_;
    int mode_;
    bool gps_started_;
};

#endif
