#include "fieldrec.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon.h"
#include "datalines.h"
#include "errors.h"
#include "networkinterface.h"
#include "pollprocessor.h"
#include "signalset.h"
#include "superuser.h"
#include "systemfile.h"
#include "timestamp.h"
#include "xml_writer.h"

FieldRec::FieldRec(bool debug, bool sim, bool turbcalc, bool sonic, const FieldRecPaths& paths)
    : paths_(paths),
      bonjour_(this),
      doc_(),
      files_(doc_, paths.fieldrec_conf, paths.factory_conf, paths.serialnumber),
      server_("\n", AF_INET6),
      protocol_(doc_, server_, debug, paths.interface),
      quit_(false),
      debug_(debug),
      turbcalc_(turbcalc),
      sonic_mode_(sonic),
      gps_(paths.gps_port, GPSDevice::kGarmin, debug),
      pps_(paths.pps_device, debug),
      pulse_seen_(false),
      pulse_time_{0, 0},
      discipline_(debug, 200, 10),
      clock_failure_(std::cout),
      sonic_(paths.sonic_port, 57600, debug),
      sonic_baud_(57600),
      ch4_(debug),
      lines_(*this, sonic, debug, std::cout),
      button_(paths.button_device),
      logger_(&button_, clock_.GetTimezone(), debug),
      dbus_(paths.system_bus ? std::make_unique<DBusEventWatcher>(1) : nullptr),
      usb_mounted_(false),
      ejected_(false),
      button_presses_(std::cout),
      simulator_(sim ? std::make_unique<Simulator>(gps_, pps_, sonic_) : nullptr)
{
    button_.SendUnmounted();
    doc_.set_throw_errors(true);
    doc_.AddListener(kListenerName, this);
    gps_.SetListener(this);
    pps_.SetListener(this);
    sonic_.SetListener(this);
    ch4_.SetListener(this);
    if (dbus_) {
        dbus_->AddMatch("type='signal',interface='com.nivar.event',member='Disk'");
        dbus_->AddMatch("type='signal',interface='com.nivar.event',member='Mount'");
        // The system bus lets only root send on that interface (the policy in
        // dbus/com.nivar.event.conf).
        dbus_->AddSignalListener(this, kDiskSignalPath, kEventInterface);
        dbus_->AddSignalListener(this, kMountSignalPath, kEventInterface);
    }
    button_.SetListener(this);
    server_.AddListener(&protocol_);
    // Data lines and replies are small and must not wait for earlier ones' acks.
    server_.SetNoDelay(true);
    // A client that does not take its output waits in the kernel with its
    // next request, instead of having replies built that it cannot take.
    server_.SetReadLimit(FieldRecProtocol::kReadLimit);
    server_.SetSendBuffer(FieldRecProtocol::kSendBuffer);
    // Clients take at most a share of the descriptors the process may open,
    // so that its own files and devices always find one.
    server_.SetClientBounds(FieldRecProtocol::ClientBoundsFor(RaiseDescriptorLimit()));
    server_.Listen(paths_.port);
    logger_.SetHeader(std::string(datalines::kDataHeader) + datalines::kDiagHeader);
    logger_.SetVersion(FieldRecProtocol::kVersion);
    logger_.SetDiskLostHandler([this] { DiskLost(); });
}

FieldRec::~FieldRec()
{
    // The data file is finished before anything else is let go, the bus too.
    logger_.Stop();
    server_.RemoveListener(&protocol_);
    doc_.RemoveListener(kListenerName);
    button_.SendUnmounted();
    button_.SetListener(nullptr);
    simulator_.reset();
    sonic_.SetListener(nullptr);
    pps_.SetListener(nullptr);
    gps_.SetListener(nullptr);
    ch4_.SetListener(nullptr);
}

int FieldRec::Run()
{
    int status = 0;
    try {
        SignalSet* signals = SignalSet::Instance();
        // A stop asked for while the station was being built (the program
        // caught SIGINT before) must survive catching it again. A service
        // manager stops the daemon with SIGTERM.
        const bool interrupted = signals->TestAndClear(SIGINT);
        const bool terminated = signals->TestAndClear(SIGTERM);
        signals->Catch(SIGINT);
        signals->Catch(SIGTERM);
        signals->Catch(SIGUSR1);
        if (interrupted)
            raise(SIGINT);
        if (terminated)
            raise(SIGTERM);
        RemoveStaleTemporaries();
        ReadConfig();

        CheckUsbDisk();

        if (debug_) {
            // A file that cannot be written is no reason to stop the station.
            for (auto save : {&ConfigFiles::SaveFactoryFile, &ConfigFiles::SaveConfigFile}) {
                try {
                    (files_.*save)();
                } catch (const std::exception& e) {
                    std::cout << "Unable to save the configuration: " << e.what() << std::endl;
                }
            }
            std::cout << xml_indent(true);
            doc_.WriteError(std::cout, "Test error message");
            std::cout << "\n**********" << std::endl;
            doc_.WriteDocument(std::cout);
            std::cout << "\n**********" << std::endl;
            doc_.write_query(std::cout);
            std::cout << "\n**********" << std::endl;
            doc_.write_doctype(std::cout);
            std::cout << "\n**********" << std::endl;
        }

        while (!quit_) {
            const bool interrupted = signals->TestAndClear(SIGINT);
            if (signals->TestAndClear(SIGTERM) || interrupted)
                break;
            PollProcessor::Instance()->Poll(2000);
            if (signals->TestAndClear(SIGUSR1))
                ReadConfig();
        }
        std::cout << "Exiting..." << std::endl;
    } catch (const std::exception& e) {
        std::cout << "ERROR: " << e.what() << std::endl;
        status = -1;
    } catch (const char* text) {
        std::cout << "ERROR: " << text << std::endl;
        status = -1;
    } catch (...) {
        std::cout << "ERROR" << std::endl;
        status = -1;
    }
    logger_.Stop();
    return status;
}

void FieldRec::RemoveStaleTemporaries()
{
    std::vector<std::string> dirs = paths_.settings_dirs;
    for (const std::string* file : {&paths_.fieldrec_conf, &paths_.factory_conf, &paths_.serialnumber})
        dirs.push_back(std::filesystem::path(*file).parent_path().string());
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    for (const std::string& dir : dirs) {
        if (size_t removed = ::RemoveStaleTemporaries(dir))
            std::cout << "fieldrec: removed " << removed << " unfinished settings file(s) in " << dir << std::endl;
    }
}

void FieldRec::PresetFromSystem()
{
    ConfigFieldRec& fieldrec = doc_.fieldrec;
    ConfigCfgNetwork& network = fieldrec.cfg.network;

    fieldrec.cfg.clock._zone.set_zone(clock_.GetTimezone());
    fieldrec.cfg.clock._zone.set_changed(false);
    logger_.SetTimezone(clock_.GetTimezone());
    fieldrec.ver.set_value(FieldRecProtocol::kVersion);
    fieldrec.ver.set_changed(false);
    fieldrec.ver.set_read_only();
    fieldrec.ipaddress.set_value(NetworkInterface(paths_.interface).address.ToString());
    fieldrec.ipaddress.set_changed(false);
    fieldrec.ipaddress.set_read_only();
    const std::string host_name = GetHostName();
    fieldrec.name.set_value(host_name);
    fieldrec.name.set_changed(false);
    fieldrec.name.set_read_only();
    network._name.set_value(network_.GetHostName());
    network._configuration.set_selection(network_.IsDHCP() ? 0 : 1);
    network._ipaddress.set_value(network_.GetAddress());
    network._netmask.set_value(network_.GetNetmask());
    network._gateway.set_value(network_.GetGateway());
    network.set_changed(false);
    fieldrec.serialnumber.set_read_only();
}

void FieldRec::ReadConfig()
{
    std::vector<std::string>& zones = ConfigTimezone::zone_list();
    if (zones.size() < 2)
        zones = clock_.GetZones();
    // A file that cannot be read, or a value in it that is refused, is
    // reported; the station goes on with defaults for the rest.
    try {
        files_.ReadFactoryFile();
        files_.ReadConfigFile([this] { PresetFromSystem(); });
    } catch (const std::exception& e) {
        std::cout << "Unable to apply the configuration: " << e.what() << std::endl;
    }
    // Data files are named after the board, with or without a configuration
    // file: a fresh board logs as soon as it has its disk.
    logger_.SetInstrument(GetHostName());
    UpdateSerialNumber();
    protocol_.NotifyChanges();
    RegisterServices();
    ch4_.Connect(doc_.fieldrec.cfg.head.value());
}

void FieldRec::RegisterServices()
{
    BonjourTxtMap txt;
    txt["model"] = "FieldRec";
    txt["type"] = "GPS Data Logger";
    txt["company"] = "NIVAR Instruments";
    txt["ver"] = FieldRecProtocol::kVersion;
    txt["macaddress"] = NetworkInterface(paths_.interface).mac;
    txt["sn"] = doc_.fieldrec.factory.serialnumber.value();
    bonjour_.Reset();
    const std::string host = GetHostName();
    bonjour_.Register(host, "_nivar-fieldrec._tcp", "local", paths_.port, txt);
    if (turbcalc_) {
        txt["model"] = "TurbCalc";
        txt["type"] = "TurbCalc Flux Computer";
        bonjour_.Register(host, "_nivar-turbcalc._tcp", "local", kTurbCalcPort, txt);
    }
}

void FieldRec::UpdateSerialNumber()
{
    logger_.SetSerialNumber(doc_.fieldrec.factory.serialnumber.value());
}

void FieldRec::SetTimezone(const std::string& name)
{
    const std::string before = clock_.GetTimezone();
    clock_.SetTimezone(name);
    if (clock_.GetTimezone() != before)
        FollowZone();
}

void FieldRec::Reboot()
{
    ch4_.GetHead().Close();
    // The open data file is closed before the disk is synced, so that it
    // survives the restart whole.
    logger_.Stop();
    {
        SuperUser root;
        sync();
        if (reboot(RB_AUTOBOOT) < 0)
            std::cout << "Unable to reboot: " << strerror(errno) << std::endl;
    }
    quit_ = true;
}

void FieldRec::StageNetwork(NetworkSettings& network)
{
    ConfigCfgNetwork& branch = doc_.fieldrec.cfg.network;
    network.SetHostName(branch._name.value());
    network.SetDHCP(branch._configuration.selection() == 0);
    network.SetAddress(branch._ipaddress.value());
    network.SetNetmask(branch._netmask.value());
    network.SetGateway(branch._gateway.value());
}

void FieldRec::CheckChanges(NetworkSettings& network_after)
{
    ConfigCfgFieldRec& cfg = doc_.fieldrec.cfg;
    if (!cfg.has_changed())
        return;
    if (cfg.clock._zone.has_changed()) {
        std::string zone = cfg.clock._zone.zone();
        if (!clock_.ZoneExists(zone))
            throw std::runtime_error("Unknown time zone: " + zone);
    }
    if (cfg.network.has_changed())
        StageNetwork(network_after);
}

void FieldRec::ApplyChanges(NetworkSettings& network_after, RequestUndo& undo)
{
    ConfigCfgFieldRec& cfg = doc_.fieldrec.cfg;
    bool save = false;
    if (cfg.has_changed()) {
        if (cfg.head.has_changed()) {
            const std::string old_head = ch4_.GetHead().GetHost();
            ch4_.Connect(cfg.head.value());
            undo.Add([this, old_head] { ch4_.Connect(old_head); });
            save = true;
        }
        if (cfg.sonicbaud.has_changed() && cfg.sonicbaud.value() != sonic_baud_) {
            int old_baud = sonic_baud_;
            sonic_.SetBaud(cfg.sonicbaud.value());
            sonic_baud_ = cfg.sonicbaud.value();
            undo.Add([this, old_baud] {
                sonic_.SetBaud(old_baud);
                sonic_baud_ = old_baud;
            });
            save = true;
        } else if (cfg.sonicbaud.has_changed()) {
            save = true;
        }
        if (cfg.gpstype.has_changed()) {
            const int old_type = gps_.GetType();
            if (cfg.gpstype.selection() != old_type) {
                gps_.SetType(cfg.gpstype.selection());
                undo.Add([this, old_type] { gps_.SetType(old_type); });
            }
            save = true;
        }
        if (cfg.clock._zone.has_changed()) {
            std::string old_zone = clock_.GetTimezone();
            clock_.SetTimezone(cfg.clock._zone.zone());
            undo.Add([this, old_zone] { clock_.SetTimezone(old_zone); });
        }
        if (cfg.network.has_changed()) {
            NetworkSettings before = network_;
            network_ = network_after;
            undo.Add([this, before] {
                // Back to what the files held: whatever Apply wrote is written again.
                network_.ReadHostName();
                network_.SetHostName(before.GetHostName());
                network_.SetDHCP(before.IsDHCP());
                network_.SetAddress(before.GetAddress());
                network_.SetNetmask(before.GetNetmask());
                network_.SetGateway(before.GetGateway());
                network_.Apply();
            });
            network_.Apply();
        }
    }
    if (doc_.fieldrec.factory.has_changed()) {
        const std::string old_serial = logger_.GetSerialNumber();
        UpdateSerialNumber();
        undo.Add([this, old_serial] { logger_.SetSerialNumber(old_serial); });
        KeepFileForUndo(paths_.factory_conf, undo);
        KeepFileForUndo(paths_.serialnumber, undo);
        files_.SaveFactoryFile();
    }
    if (save) {
        KeepFileForUndo(paths_.fieldrec_conf, undo);
        files_.SaveConfigFile();
    }
}

void FieldRec::KeepFileForUndo(const std::string& path, RequestUndo& undo)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        if (!error)
            undo.Add([path] { unlink(path.c_str()); });
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad())
        return;   // what cannot be read cannot be put back; the save may still go ahead
    undo.Add([path, text] { WriteFileAtomically(path, text); });
}

void FieldRec::RunCommands()
{
    ConfigCmdFieldRec& cmd = doc_.fieldrec.cmd;
    if (!cmd.has_changed())
        return;
    if (cmd.ejectusb.value()) {
        logger_.Stop();
        std::cout << "Got command to eject USB" << std::endl;
        try {
            Eject();
        } catch (const std::exception& e) {
            std::cout << "ERROR: Unable to unmount disk: " << e.what() << std::endl;
        }
    } else if (cmd.logusbstop.value()) {
        logger_.Stop();
    } else if (cmd.logusbstart.value()) {
        logger_.Start();
    }
    if (cmd.reboot.value())
        Reboot();
}

void FieldRec::configurable_changed(const ConfigurableEvent&)
{
    NetworkSettings network_after = network_;
    CheckChanges(network_after);
    const std::string zone_before = clock_.GetTimezone();
    // Should anything below fail, the request's undo puts the station back
    // with the document, step by step as they were added.
    ApplyChanges(network_after, *doc_.CurrentUndo());
    // Commands run last: when anything before them fails, none runs.
    RunCommands();
    if (clock_.GetTimezone() != zone_before)
        FollowZone();
}

void FieldRec::FollowZone()
{
    // A data file keeps to one zone: the open one is closed and the next is
    // written in the new zone, its DATE and TIME columns too.
    lines_.ForgetRecordTime();
    logger_.SetTimezone(clock_.GetTimezone());
}

bool FieldRec::IsMountPoint(const std::string& path)
{
    std::string full = path;
    if (full.empty() || full[0] != '/')
        full = GetWorkingDirectory() + "/" + full;
    if (full.size() > 1 && full.back() == '/')
        full.pop_back();
    if (full == "/")
        return true;
    size_t slash = full.rfind('/');
    std::string parent = slash == 0 ? "/" : full.substr(0, slash);

    struct stat self, above;
    auto look = [](const std::string& name, struct stat& info) {
        if (lstat(name.c_str(), &info) == 0)
            return true;
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        throw ErrnoError("Unable to stat directory: " + name);
    };
    if (!look(full, self) || !S_ISDIR(self.st_mode))
        return false;
    if (!look(parent, above) || !S_ISDIR(above.st_mode))
        return false;
    return self.st_dev != above.st_dev;
}

void FieldRec::GotPPS(const struct timespec& pulse)
{
    pulse_time_ = pulse;
    pulse_seen_ = true;
    if (debug_) {
        std::cout << "PPS: ";
        TimespecPrint(std::cout, pulse);
        std::cout << std::endl;
    }
}

void FieldRec::GotGPSRecord(const DataRecord& record)
{
    lines_.GotGPSRecord(record);
}

void FieldRec::GotGPSTime(const struct timespec& gps)
{
    if (!pulse_seen_)
        return;
    // Another clock master is configured: the clock is not ours to steer.
    if (ptpd_.GetMode() != 0)
        return;
    if (!ptpd_.IsGPSStarted()) {
        // Simulated pulses never steer the clock, so no service is touched.
        if (!simulator_) {
            StopNtpd();
            ptpd_.RestartGPS();
        }
        pulse_seen_ = false;
        return;
    }
    // Only the sentence of the pulse's own second is paired with it.
    if (gps.tv_nsec != 0)
        return;
    long frequency = 0;
    if (!discipline_.Update(pulse_time_, gps, frequency)) {
        pulse_seen_ = false;
        return;
    }
    if (frequency == 0)
        StepClock(gps);
    SetClockFrequency(frequency);
    pulse_seen_ = false;
}

void FieldRec::StepClock(const struct timespec& gps)
{
    // A clock that cannot be set is no reason to stop measuring: the failure
    // is reported, once until a step works again, and the filter goes on.
    try {
        // The GPS second plus the time that passed since its pulse.
        int32_t seconds, nanoseconds;
        clock_.GetTime(seconds, nanoseconds);
        struct timespec now = {seconds, nanoseconds};
        TimespecSubtract(now, pulse_time_);
        struct timespec target = gps;
        TimespecAdd(target, now);
        clock_.SetTime(static_cast<int32_t>(target.tv_sec), static_cast<int32_t>(target.tv_nsec));
        clock_failure_.Clear();
    } catch (const std::exception& e) {
        clock_failure_.Report(std::string("Unable to step the clock: ") + e.what());
    }
}

void FieldRec::GotSonicRecord(const DataRecord& record)
{
    lines_.GotSonicRecord(record);
}

void FieldRec::GotCH4Record(const DataRecord& record)
{
    lines_.GotCH4Record(record);
}

void FieldRec::SendToAll(const std::string& line, size_t limit)
{
    protocol_.SendToAll(line, limit);
}

void FieldRec::SendToStatusClients(const std::string& line)
{
    protocol_.SendToStatusClients(line);
}

datalines::StatusFigures FieldRec::GetStatusFigures()
{
    datalines::StatusFigures figures;
    figures.last_sample_ns = discipline_.Last();
    figures.pair_minimum_ns = discipline_.Drift();
    figures.usb_state = logger_.GetState();
    figures.capacity = logger_.GetCapacity();
    figures.freespace = logger_.GetFreeSpace();
    return figures;
}

void FieldRec::SetSimulatorTime(int32_t seconds, int32_t nanoseconds)
{
    if (simulator_)
        simulator_->SetTime(seconds, nanoseconds);
}

void FieldRec::SetLogDateTime(const std::string& date, const std::string& time)
{
    logger_.SetDateTime(date, time);
}

void FieldRec::WriteLogRecord(const std::string& line, int32_t seconds)
{
    logger_.WriteRecord(line, seconds);
}

void FieldRec::WriteDataHeader(std::ostream& out)
{
    out << datalines::kDataHeader;
}

void FieldRec::WriteDiagHeader(std::ostream& out)
{
    out << datalines::kDiagHeader;
}

void FieldRec::WriteDataClockHeader(std::ostream& out)
{
    out << datalines::kDataClockHeader;
}

void FieldRec::WriteStatusHeader(std::ostream& out)
{
    out << datalines::kStatusHeader;
}
