// The USB disk on the sandbox board: the shim turns the mount of "/dev/sda1"
// into a bind of a prepared directory and records every mount and unmount;
// the board's event service is a peer on the private system bus; the eject
// button is the pty behind "/dev/usb_btn", whose master reads the lamp bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datalines.h"
#include "devices.h"
#include "fieldrec.h"
#include "harness_util.h"
#include "lineclient.h"
#include "program.h"
#include "records.h"
#include "support/daemonside.h"

#include "../../../common-c++/tests/support/coutcapture.h"
#include "../../../common-c++/tests/support/helddbuspeer.h"
#include "../../../common-c++/tests/support/systembus.h"
#include "../../core/tests/loopclient.h"

namespace {

namespace fs = std::filesystem;

const char kProgram[] = STATION_BINARY_DIR "/fieldrec/fieldrec";
const std::string kDataDir = "/home/nivar/data";
const std::vector<std::string> kAsRoot = {};
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
constexpr int kPort = 50111;

// 2023-11-14 12:00:00 UTC; the sandbox's local zone is UTC.
constexpr int32_t kNoon = 1699963200;

DataRecord Record(int32_t seconds, double first)
{
    DataRecord record;
    record.seconds = seconds;
    record.values[0] = first;
    return record;
}

// Calls of `call` to the disk in the shim's record, by the given process.
size_t DiskCalls(const std::string& call, pid_t pid)
{
    size_t count = 0;
    for (const harness::ShimCall& c : harness::ReadShimCalls())
        count += c.call == call && c.Get("pid") == std::to_string(pid) &&
                 (call != "mount" || c.Get("source") == "/dev/sda1");
    return count;
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

size_t OpenDescriptors(pid_t pid)
{
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

class UsbDisk : public ::testing::Test {
protected:
    UsbDisk() : lamp(harness::PtyMaster::Attach("/dev/usb_btn")), disk(harness::SandboxSetting(harness::kUsbDiskDirEnv))
    {
        // A fresh, empty disk, not mounted; a configuration file, so that the
        // station knows its name and writes data files.
        if (FieldRec::IsMountPoint(kDataDir))
            umount(kDataDir.c_str());
        fs::remove_all(disk);
        fs::create_directories(disk);
        std::ofstream("/etc/fieldrec.conf") << "<nivar><fieldrec></fieldrec></nivar>\n";
        unlink("/etc/factory.conf");
        lamp.Flush();
    }

    std::vector<std::string> DataFiles()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(disk))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    harness::PtyMaster lamp;
    std::string disk;
};

TEST_F(UsbDisk, DaemonMountsAtStartAndObeysRootsSignalsAndTheButton)
{
    harness::Program daemon(kProgram, {});
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
    auto mounted = harness::WaitForShimCall("mount", [&](const harness::ShimCall& c) {
        return c.Get("pid") == std::to_string(daemon.pid());
    });
    ASSERT_TRUE(mounted) << daemon.Output();
    EXPECT_EQ("/dev/sda1", mounted->Get("source"));
    EXPECT_EQ(kDataDir, mounted->Get("target"));
    EXPECT_EQ("vfat", mounted->Get("type"));
    EXPECT_EQ("uid=0,gid=0,fmask=0133,dmask=0022", mounted->Get("data"));
    EXPECT_EQ("0", mounted->Get("result"));
    EXPECT_TRUE(daemon.WaitForOutput("fieldrec: successfully mounted USB disk.\n")) << daemon.Output();
    EXPECT_TRUE(lamp.ReadThrough("NY")) << "unmounted at construction, then mounted";

    // Another user's signal never reaches the daemon; root's do: the disk
    // goes and comes back.
    {
        HeldDBusPeer nobody(DBUS_PEER, kAsNobody, "Disk", "remove");
    }
    {
        HeldDBusPeer root(DBUS_PEER, kAsRoot, "Disk", "remove");
        ASSERT_TRUE(harness::WaitUntil([&] { return DiskCalls("umount", daemon.pid()) == 1; })) << daemon.Output();
        EXPECT_TRUE(lamp.ReadThrough("N"));
    }
    EXPECT_EQ("GotSignal: path=/com/nivar/event/Disk\npath=/com/nivar/event/Disk action=remove device=sda\n",
              daemon.Output().substr(daemon.Output().find("GotSignal")));
    EXPECT_FALSE(FieldRec::IsMountPoint(kDataDir));
    {
        HeldDBusPeer root(DBUS_PEER, kAsRoot, "Disk", "add");
        ASSERT_TRUE(harness::WaitUntil([&] { return DiskCalls("mount", daemon.pid()) == 2; })) << daemon.Output();
        EXPECT_TRUE(lamp.ReadThrough("Y"));
    }
    EXPECT_TRUE(FieldRec::IsMountPoint(kDataDir));

    // Mount signals move only the lamp (and the logger's directory).
    {
        HeldDBusPeer root(DBUS_PEER, kAsRoot, "Mount", "umount");
        EXPECT_TRUE(lamp.ReadThrough("N"));
    }
    {
        HeldDBusPeer root(DBUS_PEER, kAsRoot, "Mount", "mount");
        EXPECT_TRUE(lamp.ReadThrough("Y"));
    }
    EXPECT_EQ(1u, DiskCalls("umount", daemon.pid()));

    // The eject button.
    lamp.Write("D");
    ASSERT_TRUE(harness::WaitUntil([&] { return DiskCalls("umount", daemon.pid()) == 2; })) << daemon.Output();
    EXPECT_TRUE(lamp.ReadThrough("N"));
    EXPECT_TRUE(daemon.WaitForOutput("Got USB eject button press.\n"));
    EXPECT_FALSE(FieldRec::IsMountPoint(kDataDir));

    daemon.Signal(SIGINT);
    auto status = daemon.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString() << daemon.Output();
}

// The disk and mount signals come from one-shot senders (the board's hot-plug
// scripts): the bus checks the sender as it sends, so that every one of
// root's signals is acted on and no other user's reaches the daemon.
TEST_F(UsbDisk, EveryOneShotSignalFromRootIsObeyedAndNoneFromAnotherUser)
{
    harness::Program daemon(kProgram, {});
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
    ASSERT_TRUE(harness::WaitUntil([&] { return DiskCalls("mount", daemon.pid()) == 1; })) << daemon.Output();
    // It joins the bus on a thread of its own, maybe after the mount.
    ASSERT_TRUE(systembus::WaitUntilHeld(daemon.pid())) << daemon.Output();
    auto send = [](std::vector<std::string> launcher, const std::string& action) {
        launcher.insert(launcher.end(), {"dbus-send", "--system", "--type=signal", "/com/nivar/event/Disk",
                                         "com.nivar.event.Disk", "string:" + action, "string:sda"});
        std::string output;
        const harness::ExitStatus status = harness::Run(
            launcher.front(), std::vector<std::string>(launcher.begin() + 1, launcher.end()), &output);
        EXPECT_TRUE(status.Success()) << status.ToString() << output;
    };
    for (int i = 0; i < 10; ++i)
        send(kAsNobody, i % 2 == 0 ? "remove" : "add");
    ASSERT_TRUE(daemonside::WaitUntilStarted());
    const size_t descriptors = OpenDescriptors(daemon.pid());

    for (size_t i = 1; i <= 10; ++i) {
        send(kAsRoot, "remove");
        ASSERT_TRUE(harness::WaitUntil([&] { return DiskCalls("umount", daemon.pid()) == i; })) << daemon.Output();
        send(kAsRoot, "add");
        ASSERT_TRUE(harness::WaitUntil([&] { return DiskCalls("mount", daemon.pid()) == i + 1; })) << daemon.Output();
    }
    EXPECT_TRUE(FieldRec::IsMountPoint(kDataDir));
    const std::string printed = daemon.Output();
    EXPECT_EQ(20u, Count(printed, "GotSignal: path=/com/nivar/event/Disk\n")) << printed;
    EXPECT_EQ(10u, Count(printed, " action=remove device=sda\n")) << printed;
    EXPECT_EQ(descriptors, OpenDescriptors(daemon.pid()));

    daemon.Signal(SIGINT);
    auto status = daemon.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString() << daemon.Output();
}

// The system bus restarts while the station runs: the daemon says once that
// it lost the bus and once that it is back, and root's one-shot signals are
// obeyed again: the disk goes and comes back.
TEST_F(UsbDisk, DaemonTakesTheSystemBusBackAfterItRestarts)
{
    harness::Program daemon(kProgram, {});
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
    ASSERT_TRUE(harness::WaitUntil([&] { return DiskCalls("mount", daemon.pid()) == 1; })) << daemon.Output();
    // It joins the bus on a thread of its own, maybe after the mount.
    ASSERT_TRUE(systembus::WaitUntilHeld(daemon.pid())) << daemon.Output();
    const std::string lost = "DBusEventWatcher: system bus: disconnected; connecting again in 1 s\n";
    const std::string back = "DBusEventWatcher: system bus: connected again\n";

    ASSERT_TRUE(systembus::Stop());
    ASSERT_TRUE(daemon.WaitForOutput(lost)) << daemon.Output();
    ASSERT_TRUE(systembus::Start());
    ASSERT_TRUE(daemon.WaitForOutput(back, std::chrono::seconds(40))) << daemon.Output();

    auto send = [](const std::string& action) {
        std::string output;
        const harness::ExitStatus status = harness::Run(
            "dbus-send", {"--system", "--type=signal", "/com/nivar/event/Disk", "com.nivar.event.Disk",
                          "string:" + action, "string:sda"},
            &output);
        EXPECT_TRUE(status.Success()) << status.ToString() << output;
    };
    send("remove");
    ASSERT_TRUE(harness::WaitUntil([&] { return DiskCalls("umount", daemon.pid()) == 1; })) << daemon.Output();
    EXPECT_TRUE(lamp.ReadThrough("N"));
    send("add");
    ASSERT_TRUE(harness::WaitUntil([&] { return DiskCalls("mount", daemon.pid()) == 2; })) << daemon.Output();
    EXPECT_TRUE(lamp.ReadThrough("Y"));

    daemon.Signal(SIGINT);
    auto status = daemon.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString() << daemon.Output();
    const std::string printed = daemon.Output();
    EXPECT_EQ(1u, Count(printed, lost)) << printed;
    EXPECT_EQ(1u, Count(printed, back)) << printed;
    EXPECT_EQ("GotSignal: path=/com/nivar/event/Disk\npath=/com/nivar/event/Disk action=remove device=sda\n"
              "GotSignal: path=/com/nivar/event/Disk\npath=/com/nivar/event/Disk action=add device=sda\n"
              "Exiting...\n",
              printed.substr(printed.find("GotSignal")))
        << printed;
}

namespace {

// Sends root's one-shot Disk signal until the daemon has made the disk call
// it asks for the `count`th time: signals sent before the daemon is back on
// the bus are not heard.
::testing::AssertionResult Obeyed(const std::string& action, const std::string& call, size_t count, pid_t daemon)
{
    const harness::Deadline deadline(std::chrono::seconds(40));
    while (!deadline.Expired()) {
        std::string output;
        const harness::ExitStatus status =
            harness::Run("dbus-send", {"--system", "--type=signal", "/com/nivar/event/Disk", "com.nivar.event.Disk",
                                       "string:" + action, "string:sda"},
                         &output);
        if (!status.Success())
            return ::testing::AssertionFailure() << "dbus-send: " << status.ToString() << output;
        if (harness::WaitUntil([&] { return DiskCalls(call, daemon) == count; }, std::chrono::milliseconds(500)))
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << call << " not made " << count << " times";
}

}  // namespace

// The system bus restarts three times within a minute: after each restart
// root's one-shot signals are obeyed again, and the log's counts, printed as
// the daemon ends, end on the state the bus is in: connected.
TEST_F(UsbDisk, DaemonTellsTheBusStateAsItIsAfterRestarts)
{
    harness::Program daemon(kProgram, {});
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
    ASSERT_TRUE(harness::WaitUntil([&] { return DiskCalls("mount", daemon.pid()) == 1; })) << daemon.Output();
    // It joins the bus on a thread of its own, maybe after the mount.
    ASSERT_TRUE(systembus::WaitUntilHeld(daemon.pid())) << daemon.Output();
    const std::string lost = "DBusEventWatcher: system bus: disconnected; connecting again in 1 s\n";
    const std::string back = "DBusEventWatcher: system bus: connected again\n";

    // The signal sent after each restart, and the disk call it makes the
    // daemon's so-manyth of its kind.
    const struct {
        const char* action;
        const char* call;
        size_t count;
    } restarts[] = {{"remove", "umount", 1}, {"add", "mount", 2}, {"remove", "umount", 2}};
    for (const auto& restart : restarts) {
        SCOPED_TRACE(restart.action);
        ASSERT_TRUE(systembus::Stop());
        ASSERT_TRUE(systembus::Start());
        ASSERT_TRUE(Obeyed(restart.action, restart.call, restart.count, daemon.pid())) << daemon.Output();
    }

    daemon.Signal(SIGINT);
    auto status = daemon.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString() << daemon.Output();
    const std::string printed = daemon.Output();
    std::vector<std::string> said;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("DBusEventWatcher: ", 0) == 0)
            said.push_back(line + "\n");
    }
    ASSERT_GE(said.size(), 4u) << printed;
    EXPECT_EQ(lost, said[0]) << printed;
    EXPECT_EQ(back, said[1]) << printed;
    EXPECT_EQ("DBusEventWatcher: system bus: connected again (repeated 2 more times)\n", said.back()) << printed;
}

namespace {

// Root's one-shot Disk signal, as the board's hot-plug script sends it.
void SendDisk(const std::string& action)
{
    std::string output;
    const harness::ExitStatus status =
        harness::Run("dbus-send", {"--system", "--type=signal", "/com/nivar/event/Disk", "com.nivar.event.Disk",
                                   "string:" + action, "string:sda"},
                     &output);
    EXPECT_TRUE(status.Success()) << status.ToString() << output;
}

}  // namespace

// The system bus restarts several times in a row, each time before the
// daemon had been back on it long enough for its wait to start afresh. While
// the bus is away the disk is pulled or plugged (or left), and the board's
// event service tells nobody. Each time the daemon is back on the bus within
// about a second of its return and takes the disk as it is then: one plugged
// meanwhile is mounted and one pulled is let go, whether or not a signal is
// heard; a signal sent 3 s after the return is heard.
TEST_F(UsbDisk, BackOnTheBusTheDaemonTakesTheDiskAsItIs)
{
    const std::string away = disk + ".away";
    fs::remove_all(away);
    harness::Program daemon(kProgram, {});
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
    ASSERT_TRUE(harness::WaitUntil([&] { return DiskCalls("mount", daemon.pid()) == 1; })) << daemon.Output();
    // It joins the bus on a thread of its own, maybe after the mount.
    ASSERT_TRUE(systembus::WaitUntilHeld(daemon.pid())) << daemon.Output();
    EXPECT_TRUE(lamp.ReadThrough("NY"));

    const struct {
        const char* meanwhile;   // what becomes of the disk while the bus is away
        const char* signal;      // the Disk signal sent once the bus is back
        int signal_after_s;      // how long after
        size_t mounts, unmounts; // the daemon's disk calls so far, after it
        const char* lamp;
    } outages[] = {
        {"pulled", "remove", 0, 1, 1, "N"},
        {"plugged", "add", 3, 2, 1, "Y"},
        {"pulled", "remove", 3, 2, 2, "N"},
        {"plugged", "add", 0, 3, 2, "Y"},
        {"left", "add", 3, 3, 2, ""},
    };
    for (const auto& outage : outages) {
        SCOPED_TRACE(std::string(outage.meanwhile) + ", then " + outage.signal + " " +
                     std::to_string(outage.signal_after_s) + " s after the bus's return");
        const std::string heard = "path=/com/nivar/event/Disk action=" + std::string(outage.signal) + " device=sda\n";
        const size_t heard_before = Count(daemon.Output(), heard);
        ASSERT_TRUE(systembus::Stop());
        if (outage.meanwhile == std::string("pulled"))
            fs::rename(disk, away);
        else if (outage.meanwhile == std::string("plugged"))
            fs::rename(away, disk);
        ASSERT_TRUE(systembus::Start());
        const auto back = std::chrono::steady_clock::now();
        if (outage.signal_after_s == 0)
            SendDisk(outage.signal);
        EXPECT_TRUE(harness::WaitUntil([&] {
            return DiskCalls("mount", daemon.pid()) == outage.mounts &&
                   DiskCalls("umount", daemon.pid()) == outage.unmounts;
        })) << DiskCalls("mount", daemon.pid()) << " mounts, " << DiskCalls("umount", daemon.pid())
            << " unmounts\n" << daemon.Output();
        const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - back;
        // About a second alone; a busy machine may add a few. Waits that
        // doubled with each outage would reach 16 s by the fifth.
        EXPECT_LT(taken.count(), 12.0);
        EXPECT_TRUE(lamp.ReadThrough(outage.lamp));
        std::cout << outage.meanwhile << ": disk taken as it is " << taken.count() << " s after the bus's return"
                  << std::endl;
        if (outage.signal_after_s > 0) {
            std::this_thread::sleep_until(back + std::chrono::seconds(outage.signal_after_s));
            SendDisk(outage.signal);
            EXPECT_TRUE(harness::WaitUntil([&] { return Count(daemon.Output(), heard) == heard_before + 1; }))
                << "not heard\n" << daemon.Output();
        }
    }
    EXPECT_TRUE(FieldRec::IsMountPoint(kDataDir));

    daemon.Signal(SIGINT);
    auto status = daemon.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString() << daemon.Output();
    EXPECT_EQ(3u, DiskCalls("mount", daemon.pid()));
    EXPECT_EQ(2u, DiskCalls("umount", daemon.pid()));
}

// The central object built in this process on the sandbox's board, with GPS
// and methane records handed to it directly and sonic frames on the port.
TEST_F(UsbDisk, MergedLinesFillDataFilesThatAreClosedBeforeReboot)
{
    harness::PtyMaster sonic_port = harness::PtyMaster::Attach("/dev/ttyO4");
    sonic_port.Flush();
    FieldRec station(false, false, false, false);
    station.ReadConfig();
    station.Mount("/dev/sda1", kDataDir);
    ASSERT_TRUE(FieldRec::IsMountPoint(kDataDir));

    LoopClient client(kPort);
    ASSERT_TRUE(client.WaitFor(datalines::kCH4Header));
    client.Send("<nivar><fieldrec><output><status>true</status></output></fieldrec></nivar>\n");
    ASSERT_TRUE(client.WaitFor(datalines::kStatusHeader));

    const DataRecord gps = Record(kNoon, 47.5);
    const DataRecord ch4 = Record(kNoon, 1.9);
    station.GotGPSRecord(gps);
    station.GotCH4Record(ch4);
    sonic_port.Write("\x02Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00,\x03" "11\r\n");
    ASSERT_TRUE(client.WaitFor("DATA\t2023-11-14\t12:00:00\t"));
    const std::string line = "DATA\t2023-11-14\t12:00:00\t" + client.NextLine();

    // Written through the mount onto the disk.
    const std::string base = "stn-sandbox-2023-11-14T120000";
    ASSERT_EQ(std::vector<std::string>{base + ".txt.part"}, DataFiles());
    const std::string content = harness::ReadFile(disk + "/" + base + ".txt.part");
    EXPECT_EQ(0u, content.find("Model:\tGPS Logger\nFile Type:\t2\nInstrument:\tstn-sandbox\nSerial Number:\tFR-XXXX\n"
                               "Software Version:\t1.0.0\nTimestamp:\t2023-11-14 12:00:00\nTimezone:\tUTC\n"))
        << content;
    EXPECT_EQ(std::string(datalines::kDataHeader) + datalines::kDiagHeader + line,
              content.substr(content.find("DATAH\t")));
    // Constructed, mounted, then a flash for each write: header block,
    // column headers, the line.
    EXPECT_TRUE(lamp.ReadThrough("NYAAA"));

    // The status line shows a file being written on a disk of some size.
    station.GotGPSRecord(Record(kNoon + 1, 47.5));
    ASSERT_TRUE(client.WaitFor("DATASTAT\t"));
    std::vector<std::string> fields;
    std::string status_line = client.NextLine();
    for (size_t at = 0, tab; (tab = status_line.find('\t', at)) != std::string::npos; at = tab + 1)
        fields.push_back(status_line.substr(at, tab - at));
    ASSERT_GE(fields.size(), 7u) << status_line;
    EXPECT_EQ("1", fields[5]) << status_line;   // after SECONDS, NANOSECONDS, DIAG, DRIFT, LASTMINDRIFT
    EXPECT_NE("0", fields[6]) << status_line;

    // The reboot command: the data file is finished before the board restarts.
    client.Send("<nivar><fieldrec><cmd><reboot>true</reboot></cmd></fieldrec></nivar>\n");
    ASSERT_TRUE(TurnLoopUntil([&] { return station.QuitRequested(); }));
    EXPECT_TRUE(harness::WaitForShimCall("reboot"));
    EXPECT_EQ(std::vector<std::string>{base + ".txt"}, DataFiles());

    // Root's signal that the disk went away unmounts it, once the station
    // is on the bus.
    ASSERT_TRUE(TurnLoopUntil([&] { return systembus::Holds(getpid()); }));
    {
        HeldDBusPeer root(DBUS_PEER, kAsRoot, "Disk", "remove");
        ASSERT_TRUE(TurnLoopUntil([&] { return !station.UsbMounted(); }));
    }
    EXPECT_FALSE(FieldRec::IsMountPoint(kDataDir));
    EXPECT_TRUE(lamp.ReadThrough("N"));
}

// A disk that fills up: the failure is told once, the status shows it, and
// the station goes on serving its clients.
TEST_F(UsbDisk, FullDiskIsReportedAndTheStationGoesOn)
{
    ASSERT_EQ(0, mount("tiny-disk", disk.c_str(), "tmpfs", 0, "size=8k")) << strerror(errno);
    {
        FieldRec station(false, false, false, false);
        station.ReadConfig();
        station.Mount("/dev/sda1", kDataDir);
        LoopClient client(kPort);
        ASSERT_TRUE(client.WaitFor(datalines::kCH4Header));

        std::string printed;
        {
            CoutCapture capture;
            for (int32_t second = 0; second < 200 && station.GetStatusFigures().usb_state != Logger::kFailed; ++second) {
                station.GotGPSRecord(Record(kNoon + second, 47.5));
                station.GotCH4Record(Record(kNoon + second, 1.9));
                station.GotSonicRecord(Record(0, 0.25));
            }
            for (int32_t second = 200; second < 210; ++second) {
                station.GotGPSRecord(Record(kNoon + second, 47.5));
                station.GotCH4Record(Record(kNoon + second, 1.9));
                station.GotSonicRecord(Record(0, 0.25));
            }
            printed = capture.str();
        }
        EXPECT_EQ(Logger::kFailed, station.GetStatusFigures().usb_state);
        const std::string report = "Unable to write data file: " + kDataDir +
                                   "/stn-sandbox-2023-11-14T120000.txt.part: No space left on device\n";
        const size_t at = printed.find(report);
        ASSERT_NE(std::string::npos, at) << printed;
        EXPECT_EQ(std::string::npos, printed.find(report, at + 1)) << "told once";

        // Clients still get their lines and answers.
        client.Send("<nivar><fieldrec><ver/></fieldrec></nivar>\n");
        ASSERT_TRUE(client.WaitFor("<ack>true</ack>"));
        station.Unmount("/dev/sda1", kDataDir);
    }
    ASSERT_EQ(0, umount(disk.c_str())) << strerror(errno);
}

}  // namespace
