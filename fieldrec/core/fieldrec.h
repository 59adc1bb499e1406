// The daemon's central object: it owns every driver and service object of
// the station, listens to all of them, applies configuration changes and
// runs the main loop.
#ifndef FIELDREC_FIELDREC_H
#define FIELDREC_FIELDREC_H

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "configfiles.h"
#include "datarecord.h"
#include "devicelisteners.h"
#include "docfieldrec.h"
#include "fieldrecprotocol.h"
#include "networksettings.h"
#include "ppsdevice.h"
#include "ptpdcontrol.h"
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
    std::string sonic_port = "/dev/ttyO4";
    std::string pps_device = "/dev/nivar-pps";
    std::string button_device = "/dev/usb_btn";
    std::string interface = "br0";
    int port = 50111;
};

// The DNS-SD client's listener and the D-Bus signal listener join the bases
// with their Parts.
class FieldRec : public ConfigurableListener,
                 public GPSDeviceListener,
                 public PPSDeviceListener,
                 public SonicDeviceListener,
                 public CH4DeviceListener,
                 public UsbButtonDeviceListener {
public:
    static constexpr const char* kListenerName = "00-FieldRec";
    static constexpr size_t kGPSWindow = 10;
    static constexpr size_t kSonicWindow = 32;
    static constexpr size_t kCH4Window = 10;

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
    void GotPPS(const struct timespec& pulse) override;
    void GotSonicRecord(const DataRecord& record) override;
    void GotCH4Record(const DataRecord& record) override;

    void WriteMergedRecord();
    void SetRecordTime(int32_t seconds);
    void WriteDataHeader(std::ostream& out);
    void WriteDiagHeader(std::ostream& out);
    void WriteDataClockHeader(std::ostream& out);
    void WriteStatusHeader(std::ostream& out);

    void UpdateSerialNumber();

    // The parts that unit tests reach.
    DocFieldRec& Document() { return doc_; }
    FieldRecProtocol& Protocol() { return protocol_; }
    SocketServer& Server() { return server_; }
    bool QuitRequested() const { return quit_; }

    // The USB disk's mount point test: a directory on another device than its
    // parent ("/" always is one).
    static bool IsMountPoint(const std::string& path);

private:
    void PresetFromSystem();
    // Checks what a change would give the system before anything is applied,
    // so that a value the station refuses fails the request with nothing done.
    void CheckChanges(NetworkSettings& network_after);
    void ApplyChanges(NetworkSettings& network_after, std::vector<std::function<void()>>& undo);
    void RunCommands();
    void StageNetwork(NetworkSettings& network);

    FieldRecPaths paths_;

    // Members in the order of construction; destruction runs backwards.
    // The DNS-SD client (service registration) joins here.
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
    // The GPS receiver driver on "/dev/ttyO2" joins here.
    PPSDevice pps_;
    // Pulse state, kept for the clock discipline.
    bool pulse_seen_;
    struct timespec pulse_time_;
    // The clock discipline filter joins here.
    SonicDevice sonic_;
    int sonic_baud_;   // the rate the sonic port was last given
    // The methane analyzer head driver joins here.
    // Merge state: the time of the last DATA line, the date and time texts of
    // the current second and the seconds they were made from.
    int32_t last_line_seconds_;
    int32_t last_line_nanoseconds_;
    std::string record_date_;
    std::string record_time_;
    int32_t record_seconds_;
    UsbButtonDevice button_;
    // The data-file logger joins here.
    // The D-Bus watcher on the system bus joins here.
    bool usb_mounted_;
    // The simulator (simulation mode only) joins here.
    // The stored subscriptions are the protocol's.
    // Record windows, newest in front; their sizes never change.
    std::deque<DataRecord> gps_records_;
    std::deque<DataRecord> sonic_records_;
    std::deque<DataRecord> ch4_records_;
};

#endif
