// The daemon's central object: it owns every driver and service object of
// the station, listens to all of them, applies configuration changes and
// runs the main loop.
#ifndef FIELDREC_FIELDREC_H
#define FIELDREC_FIELDREC_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bonjourclient.h"
#include "ch4device.h"
#include "clockdiscipline.h"
#include "configfiles.h"
#include "datalines.h"
#include "datarecord.h"
#include "dbusevent.h"
#include "devicelisteners.h"
#include "docfieldrec.h"
#include "fieldrecprotocol.h"
#include "gpsdevice.h"
#include "logger.h"
#include "networksettings.h"
#include "ppsdevice.h"
#include "ptpdcontrol.h"
#include "repeatedmessage.h"
#include "simulator.h"
#include "socketserver.h"
#include "sonicdevice.h"
#include "systemclock.h"
#include "usbbuttondevice.h"

// The board's fixed places. Only tests give other ones.
struct FieldRecPaths {
    std::string fieldrec_conf = "/etc/fieldrec.conf";
    std::string factory_conf = "/etc/factory.conf";
    std::string serialnumber = "/etc/serialnumber";
    std::string data_dir = "/home/nivar/data";
    std::string gps_port = "/dev/ttyO2";
    std::string usb_device = "/dev/sda1";
    std::string sonic_port = "/dev/ttyO4";
    std::string pps_device = "/dev/nivar-pps";
    std::string button_device = "/dev/usb_btn";
    std::string interface = "br0";
    // Where the daemon replaces the board's other settings files; with the
    // directories of the files above, they are cleared of the temporaries
    // that a daemon killed while writing left behind.
    std::vector<std::string> settings_dirs = {"/etc", "/etc/sysconfig"};
    int port = 50111;
    // The board's event service speaks on the system bus; unit tests outside
    // the sandbox have none.
    bool system_bus = true;
};

// None of the DNS-SD listener's operations is overridden: registration
// errors are quiet.
class FieldRec : public ConfigurableListener,
                 public BonjourClientListener,
                 public GPSDeviceListener,
                 public PPSDeviceListener,
                 public SonicDeviceListener,
                 public CH4DeviceListener,
                 public DBusEventWatcher::SignalListener,
                 public UsbButtonDeviceListener,
                 public DataLines::Output {
public:
    static constexpr const char* kListenerName = "00-FieldRec";
    // Announced in turbcalc mode for the flux computer, not served here.
    static constexpr int kTurbCalcPort = 50112;
    // The board's event service and the disk signals it sends.
    static constexpr const char* kEventInterface = "com.nivar.event";
    static constexpr const char* kDiskSignalPath = "/com/nivar/event/Disk";
    static constexpr const char* kMountSignalPath = "/com/nivar/event/Mount";
    static constexpr size_t kGPSWindow = DataLines::kGPSWindow;
    static constexpr size_t kSonicWindow = DataLines::kSonicWindow;
    static constexpr size_t kCH4Window = DataLines::kCH4Window;

    FieldRec(bool debug, bool sim, bool turbcalc, bool sonic, const FieldRecPaths& paths = FieldRecPaths());
    ~FieldRec() override;

    // The main loop until SIGINT or the reboot command. Never throws; the
    // result is the process's exit status: 0, or -1 after an error ended it.
    int Run();
    void ReadConfig();
    void Reboot();
    void SetTimezone(const std::string& name);

    void configurable_changed(const ConfigurableEvent& event) override;
    void GotGPSRecord(const DataRecord& record) override;
    void GotGPSTime(const struct timespec& gps) override;
    void GotPPS(const struct timespec& pulse) override;
    void GotSonicRecord(const DataRecord& record) override;
    void GotCH4Record(const DataRecord& record) override;
    void GotSignal(const std::string& path, const std::vector<boost::any>& arguments) override;
    // Back on the system bus: the disk is taken as it is now.
    void ConnectedAgain() override;
    void GotButtonDown() override;

    void WriteMergedRecord() { lines_.WriteMergedRecord(); }
    void SetRecordTime(int32_t seconds) { lines_.SetRecordTime(seconds); }
    void WriteDataHeader(std::ostream& out);
    void WriteDiagHeader(std::ostream& out);
    void WriteDataClockHeader(std::ostream& out);
    void WriteStatusHeader(std::ostream& out);

    // Where the data lines go: the clients within their limits, the clock
    // filter's and the data-file logger's figures, the simulator, the logger.
    void SendToAll(const std::string& line, size_t limit) override;
    void SendToStatusClients(const std::string& line) override;
    datalines::StatusFigures GetStatusFigures() override;
    void SetSimulatorTime(int32_t seconds, int32_t nanoseconds) override;
    void SetLogDateTime(const std::string& date, const std::string& time) override;
    void WriteLogRecord(const std::string& line, int32_t seconds) override;

    void UpdateSerialNumber();
    // Announces the daemon (and in turbcalc mode the flux computer) by
    // DNS-SD, dropping the earlier announcements.
    void RegisterServices();

    // The USB disk: each does nothing when the disk already is in that state
    // and throws ErrnoError on failure.
    void Mount(const std::string& device, const std::string& directory);
    void Unmount(const std::string& device, const std::string& directory);
    bool UsbMounted() const { return usb_mounted_; }
    static void MakeDirectory(const std::string& path);
    static void ChangeDirectory(const std::string& path);
    static std::string GetWorkingDirectory();
    Logger& DataLogger() { return logger_; }

    // The parts that unit tests reach.
    DocFieldRec& Document() { return doc_; }
    FieldRecProtocol& Protocol() { return protocol_; }
    SocketServer& Server() { return server_; }
    const DataLines& Lines() const { return lines_; }
    CH4Device& Methane() { return ch4_; }
    bool PulseSeen() const { return pulse_seen_; }
    const struct timespec& PulseTime() const { return pulse_time_; }
    bool QuitRequested() const { return quit_; }
    GPSDevice& GPS() { return gps_; }
    Simulator* GetSimulator() { return simulator_.get(); }

    // The USB disk's mount point test: a directory on another device than its
    // parent ("/" always is one).
    static bool IsMountPoint(const std::string& path);

private:
    void PresetFromSystem();
    void RemoveStaleTemporaries();
    // Sets the clock to the GPS time of the pulse seen last.
    void StepClock(const struct timespec& gps);
    // The data files and merged lines after a change of the time zone.
    void FollowZone();
    // At start: the disk as found, or a mount attempt.
    void CheckUsbDisk();
    // The logger found the disk gone behind our back (unmounted by someone
    // else): not ours any more, so that the next "add" mounts it again.
    void DiskLost();
    // Whether the disk's partition is there (its device node).
    bool DiskPlugged() const;
    // The eject button or command: the disk is let go on the operator's word.
    void Eject();
    // Checks what a change would give the system before anything is applied,
    // so that a value the station refuses fails the request with nothing done.
    void CheckChanges(NetworkSettings& network_after);
    void ApplyChanges(NetworkSettings& network_after, RequestUndo& undo);
    void RunCommands();
    // The file's bytes now (or its absence), put back should the request fail.
    static void KeepFileForUndo(const std::string& path, RequestUndo& undo);
    void StageNetwork(NetworkSettings& network);

    FieldRecPaths paths_;

    // Members in the order of construction; destruction runs backwards.
    BonjourClient bonjour_;
    SystemClock clock_;
    PtpdControl ptpd_;
    NetworkSettings network_;
    DocFieldRec doc_;
    ConfigFiles files_;
    SocketServer server_;
    FieldRecProtocol protocol_;
    bool quit_;
    bool debug_;
    bool turbcalc_;
    bool sonic_mode_;   // merged lines follow the methane record's time alone
    GPSDevice gps_;
    PPSDevice pps_;
    // Pulse state, kept for the clock discipline.
    bool pulse_seen_;
    struct timespec pulse_time_;
    ClockDiscipline discipline_;
    RepeatedMessage clock_failure_;
    SonicDevice sonic_;
    int sonic_baud_;   // the rate the sonic port was last given
    CH4Device ch4_;
    // Merge state and, in the same object, the record windows.
    DataLines lines_;
    UsbButtonDevice button_;
    Logger logger_;
    std::unique_ptr<DBusEventWatcher> dbus_;   // none only without a system bus
    bool usb_mounted_;
    // Ejected by the operator and not yet seen gone: a disk still plugged is
    // about to be pulled, and is not mounted again behind the operator's back.
    bool ejected_;
    // Garbage on the button's device reads as a flood of presses.
    RepeatedMessage button_presses_;
    std::unique_ptr<Simulator> simulator_;   // simulation mode only
    // The stored subscriptions are the protocol's.
    // The record windows are the data lines' (above).
};

#endif
