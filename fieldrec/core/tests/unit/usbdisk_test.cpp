// The central object's USB disk handling against faked mount calls: mount and
// unmount, the disk and mount signals, the eject button and the commands, and
// the data files written from merged lines onto the disk.
#include "fieldrec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../../common-c++/tests/support/coutcapture.h"
#include "../../../../common-c++/tests/support/devicetest.h"
// The central object announces and browses; never on this machine's network.
#include "../../../../instruments/tests/support/fakednssd.h"
#include "../loopclient.h"
#include "../support/fakemount.h"
#include "../support/localzone.h"
#include "../support/standinpaths.h"
#include "datalines.h"
#include "networkinterface.h"

namespace {

namespace fs = std::filesystem;

// GotSignal takes its arguments as boost::any values, so the strings are wrapped one by one.
std::vector<boost::any> Arguments(std::vector<std::string> texts)
{
    return std::vector<boost::any>(texts.begin(), texts.end());
}

// Each test gets a FieldRec built over pseudo-terminal pairs for the GPS, sonic and button devices
// and a fresh temporary directory. The data directory sits inside that directory, and the loopback
// interface is used. The button terminal carries the lamp letters: "Y" while a disk is mounted and
// "N" otherwise.
class UsbDiskTest : public ::testing::Test {
protected:
    UsbDiskTest() : zone("UTC0")
    {
        // The fake is one shared instance, so its recorded calls and planned failure are reset
        // here to keep them from leaking across tests.
        FakeMount::Instance() = FakeMount();
        button.MakeRaw();
        char pattern[] = "/tmp/fieldrec-usbdisk-XXXXXX";
        // mkdtemp replaces the Xs in place, which is why the pattern is a writable array rather
        // than a literal.
        dir = mkdtemp(pattern);
        FieldRecPaths paths = StandInPaths(dir, gps.SlavePath(), sonic.SlavePath(), button.SlavePath());
        paths.data_dir = data = dir + "/data";
        paths.interface = "lo";
        station = std::make_unique<FieldRec>(false, false, false, false, paths);
        // Building the object sends one lamp-off letter. Reading it here keeps it out of the
        // tests' own expectations.
        EXPECT_EQ("N", button.Received());
    }
    ~UsbDiskTest() override
    {
        // The station is destroyed before the directory is removed, so its files there are closed
        // first.
        station.reset();
        fs::remove_all(dir);
    }

    const std::vector<FakeMountCall>& Calls() { return FakeMount::Instance().calls; }

    LocalZone zone;
    devicetest::PtyPair gps;
    devicetest::PtyPair sonic;
    devicetest::PtyPair button;
    std::string dir;
    std::string data;
    std::unique_ptr<FieldRec> station;
};

TEST_F(UsbDiskTest, MountCreatesTheDirectoryAndUnmountClosesTheFile)
{
    station->Mount("/dev/sda1", data);
    ASSERT_EQ(1u, Calls().size());
    EXPECT_EQ("/dev/sda1", Calls()[0].source);
    EXPECT_EQ(data, Calls()[0].target);
    EXPECT_EQ("vfat", Calls()[0].type);
    // The disk is mounted as the test's own effective user and group. fmask 0133 leaves files at
    // 0644 and dmask 0022 leaves directories at 0755.
    EXPECT_EQ("uid=" + std::to_string(geteuid()) + ",gid=" + std::to_string(getegid()) + ",fmask=0133,dmask=0022",
              Calls()[0].data);
    struct stat info;
    ASSERT_EQ(0, stat(data.c_str(), &info));
    // The data directory is created with mode 0744 when it does not exist yet.
    EXPECT_EQ(0744u, info.st_mode & 07777);
    EXPECT_TRUE(station->UsbMounted());
    EXPECT_EQ(data, station->DataLogger().GetDirectory());
    EXPECT_EQ("Y", button.Received());

    station->Mount("/dev/sda1", data);   // already mounted: nothing
    EXPECT_EQ(1u, Calls().size());

    // An open data file is closed and finished; our working directory on
    // the disk moves away so that it does not keep the disk busy.
    Logger& logger = station->DataLogger();
    logger.SetInstrument("stn");
    logger.SetDateTime("2024-06-15", "12:00:00");
    logger.WriteRecord("DATA\tone\n", 1);
    // Drains any lamp output from opening the record file, so the next letter read is the one from
    // the unmount.
    button.Received();
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // Standing inside the mount point makes the unmount move the working directory, and the test
    // expects it to move to "/".
    ASSERT_EQ(0, chdir(data.c_str()));
    station->Unmount("/dev/sda1", data);
    EXPECT_EQ("/", FieldRec::GetWorkingDirectory());
    ASSERT_EQ(0, chdir(cwd));
    ASSERT_EQ(2u, Calls().size());
    EXPECT_EQ("umount", Calls()[1].call);
    EXPECT_EQ(data, Calls()[1].target);
    // The file is closed and finished on unmount. The finished name has no .part suffix, which the
    // open file carries.
    EXPECT_TRUE(fs::exists(data + "/stn-2024-06-15T120000.txt"));
    EXPECT_FALSE(station->UsbMounted());
    EXPECT_EQ(Logger::kNoDirectory, logger.GetState());
    EXPECT_EQ("N", button.Received());

    station->Unmount("/dev/sda1", data);   // not mounted: nothing
    EXPECT_EQ(2u, Calls().size());
}

TEST_F(UsbDiskTest, FailuresLeaveTheStateTheyFound)
{
    // A regular file at the data path makes Mount fail before any mount call is made.
    std::ofstream(data) << "a file";
    try {
        station->Mount("/dev/sda1", data);
        ADD_FAILURE() << "mounted on a file";
    } catch (const ErrnoError& e) {
        EXPECT_EQ("File exists and is not a directory: \"" + data + "\": File exists", std::string(e.what()));
    }
    fs::remove(data);

    // The fake's next call fails with this errno, and the message ends with its strerror text.
    FakeMount::Instance().fail_with = ENODEV;
    try {
        station->Mount("/dev/sda1", data);
        ADD_FAILURE() << "a failed mount succeeded";
    } catch (const ErrnoError& e) {
        EXPECT_EQ("Unable to mount device: \"/dev/sda1\" to: \"" + data + "\": No such device", std::string(e.what()));
    }
    EXPECT_FALSE(station->UsbMounted());
    EXPECT_EQ(Logger::kNoDirectory, station->DataLogger().GetState());
    // A failed mount sends no lamp letter.
    EXPECT_EQ("", button.Received());

    // A failed unmount: the logger, the lamp and our flag follow what the
    // mount table says afterwards. "/proc" stands for a disk still mounted;
    // nothing is mounted on the data directory, as after a disk that went.
    struct Case {
        std::string directory;
        bool mounted;
        std::string lamp;
    } cases[] = {{"/proc", true, "Y"}, {data, false, "N"}};
    for (const Case& c : cases) {
        FakeMount::Instance().fail_with = 0;
        station->Mount("/dev/sda1", c.directory);
        button.Received();
        FakeMount::Instance().fail_with = EBUSY;
        try {
            station->Unmount("/dev/sda1", c.directory);
            ADD_FAILURE() << "a failed unmount succeeded";
        } catch (const ErrnoError& e) {
            EXPECT_EQ("Unable to unmount device: \"/dev/sda1\" from: \"" + c.directory +
                          "\": Device or resource busy",
                      std::string(e.what()));
        }
        EXPECT_EQ(c.mounted, station->UsbMounted()) << c.directory;
        EXPECT_EQ(c.mounted ? c.directory : "", station->DataLogger().GetDirectory()) << c.directory;
        EXPECT_EQ(c.lamp, button.Received()) << c.directory;
        // Only the still-mounted case needs a clean unmount, so that the next case starts
        // unmounted.
        if (c.mounted) {
            FakeMount::Instance().fail_with = 0;
            station->Unmount("/dev/sda1", c.directory);
            button.Received();
        }
    }
    // No longer mounted: a disk signal mounts it again.
    FakeMount::Instance().fail_with = 0;
    // The add signal names "sda", and the mount uses /dev/sda1, as the error message in the next
    // test shows.
    station->GotSignal(FieldRec::kDiskSignalPath, Arguments({"add", "sda"}));
    EXPECT_TRUE(station->UsbMounted());
    EXPECT_EQ("Y", button.Received());
}

TEST_F(UsbDiskTest, DiskAndMountSignals)
{
    // The rows run in order, and each one starts from the state the row before it left.
    struct Case {
        std::string path;
        std::vector<boost::any> arguments;
        std::string printed;
        std::string lamp;
        bool mounted;        // the flag of our own mount afterwards
        bool logging;        // the logger has a directory afterwards
        size_t calls;        // mount calls so far
    };
    const std::string disk = FieldRec::kDiskSignalPath;
    const std::string mount = FieldRec::kMountSignalPath;
    auto lines = [](const std::string& path, const std::string& action, const std::string& device) {
        return "GotSignal: path=" + path + "\npath=" + path + " action=" + action + " device=" + device + "\n";
    };
    const std::string not_mounted = "Mount signal ignored: \"" + data + "\" is not a mount point\n";
    // The rows show that only "sda" is acted on. A missing argument or a non-string one is printed
    // and changes nothing. A second add while mounted does nothing. The mount signal "umount"
    // takes the logger's directory and turns the lamp off but keeps the own-mount flag. A disk
    // "remove" unmounts. An unknown path is only printed.
    const Case cases[] = {
        {disk, Arguments({"add", "sdb"}), lines(disk, "add", "sdb"), "", false, false, 0},
        {disk, Arguments({"add"}), "GotSignal: path=" + disk + "\n", "", false, false, 0},
        {disk, {boost::any(7), boost::any(std::string("sda"))},
         "GotSignal: path=" + disk + "\nERROR: Got bad_any_cast exception: boost::bad_any_cast: failed conversion using boost::any_cast\n",
         "", false, false, 0},
        {disk, Arguments({"remove", "sda"}), lines(disk, "remove", "sda"), "", false, false, 0},
        {disk, Arguments({"add", "sda"}), lines(disk, "add", "sda"), "Y", true, true, 1},
        {disk, Arguments({"add", "sda"}), lines(disk, "add", "sda"), "", true, true, 1},
        {mount, Arguments({"umount", "sda"}), lines(mount, "umount", "sda"), "N", true, false, 1},
        // The data directory is no mount point here (the mount is a fake):
        // the board's own file system gets no data files.
        {mount, Arguments({"mount", "sda"}), lines(mount, "mount", "sda") + not_mounted, "", true, false, 1},
        {disk, Arguments({"remove", "sda"}), lines(disk, "remove", "sda"), "N", false, false, 2},
        {mount, Arguments({"eject", "sda"}), lines(mount, "eject", "sda"), "", false, false, 2},
        {"/com/nivar/event/Other", Arguments({"add", "sda"}), lines("/com/nivar/event/Other", "add", "sda"), "", false,
         false, 2},
    };
    for (const Case& c : cases) {
        CoutCapture printed;
        station->GotSignal(c.path, c.arguments);
        const std::string where = c.path + " " + c.printed;
        EXPECT_EQ(c.printed, printed.str()) << where;
        EXPECT_EQ(c.lamp, button.Received()) << where;
        EXPECT_EQ(c.mounted, station->UsbMounted()) << where;
        EXPECT_EQ(c.logging, !station->DataLogger().GetDirectory().empty()) << where;
        EXPECT_EQ(c.calls, Calls().size()) << where;
    }

    // A failed mount is printed and the signal is done.
    station->DataLogger().ClearDirectory();
    // A failing mount during a signal is printed with an ERROR prefix instead of being thrown out
    // of GotSignal.
    FakeMount::Instance().fail_with = ENXIO;
    CoutCapture printed;
    station->GotSignal(disk, Arguments({"add", "sda"}));
    EXPECT_EQ(lines(disk, "add", "sda") + "ERROR: Unable to mount device: \"/dev/sda1\" to: \"" + data +
                  "\": No such device or address\n",
              printed.str());
}

// The disk's partition is a file here: it is there while the disk is plugged.
class UsbDiskBackOnTheBusTest : public UsbDiskTest {
protected:
    // The station is rebuilt with usb_device set to a path inside the temporary directory. Whether
    // a file is at that path decides whether the disk counts as plugged.
    UsbDiskBackOnTheBusTest()
    {
        station.reset();
        // The old station's lamp-off letter is drained so that only the new one is checked.
        button.Received();
        FieldRecPaths paths = StandInPaths(dir, gps.SlavePath(), sonic.SlavePath(), button.SlavePath());
        paths.data_dir = data;
        paths.interface = "lo";
        paths.usb_device = partition = dir + "/sda1";
        station = std::make_unique<FieldRec>(false, false, false, false, paths);
        EXPECT_EQ("N", button.Received());
    }

    std::string partition;
};

// Back on the system bus, the daemon takes the disk as it is: a disk plugged
// while the bus was away is mounted, one pulled is let go. A disk the
// operator ejected stays unmounted while it is still plugged: it is about to
// be pulled.
TEST_F(UsbDiskBackOnTheBusTest, TheDiskIsTakenAsItIs)
{
    const std::string attempt = "fieldrec: attempting to mount USB disk.\n";
    const std::string mounted = attempt + "fieldrec: successfully mounted USB disk.\n";
    const std::string removed = "fieldrec: USB disk removed while the system bus was away.\n";
    const struct {
        const char* what;
        std::function<void()> meanwhile;
        std::string printed;
        std::string lamp;
        bool now_mounted;
        std::vector<std::string> calls;   // made by the return to the bus
    } steps[] = {
        {"no disk", [] {}, "", "", false, {}},
        {"plugged", [&] { std::ofstream(partition).flush(); }, mounted, "Y", true, {"mount"}},
        {"still plugged", [] {}, "", "", true, {}},
        {"pulled", [&] { fs::remove(partition); }, removed, "N", false, {"umount"}},
        {"plugged, then ejected", [&] {
             std::ofstream(partition).flush();
             // The mount is made and ejected at once, and its lamp letters are drained here, so
             // the step itself expects no lamp change and no call.
             station->Mount(partition, data);
             station->GotButtonDown();
             button.Received();
         }, "Got USB eject button press.\n", "", false, {}},
        {"the ejected one pulled", [&] { fs::remove(partition); }, "", "", false, {}},
        {"plugged again", [&] { std::ofstream(partition).flush(); }, mounted, "Y", true, {"mount"}},
        // The data directory is no mount point here (the mount is a fake):
        // the disk it kept is taken as gone.
        {"pulled, and its unmount refused", [&] {
             fs::remove(partition);
             // The refused unmount is printed, but the disk is still taken as gone because the
             // data directory is no mount point.
             FakeMount::Instance().fail_with = EBUSY;
         }, removed + "ERROR: Unable to unmount device: \"" + partition + "\" from: \"" + data +
                "\": Device or resource busy\n", "N", false, {"umount"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        FakeMount::Instance().fail_with = 0;
        CoutCapture printed;
        step.meanwhile();
        // The count is taken after the step's own actions, so that only the calls made by
        // ConnectedAgain are compared.
        const size_t before = Calls().size();
        station->ConnectedAgain();
        EXPECT_EQ(step.printed, printed.str());
        EXPECT_EQ(step.lamp, button.Received());
        EXPECT_EQ(step.now_mounted, station->UsbMounted());
        std::vector<std::string> calls;
        for (size_t i = before; i < Calls().size(); ++i)
            calls.push_back(Calls()[i].call);
        EXPECT_EQ(step.calls, calls);
    }
}

TEST_F(UsbDiskTest, EjectButtonUnmountsTheDisk)
{
    station->Mount("/dev/sda1", data);
    EXPECT_EQ("Y", button.Received());
    CoutCapture printed;
    // "D" is the press from the button device. It is handled in the event loop, which must be
    // turned until the unmount lands.
    button.Send("D");
    ASSERT_TRUE(TurnLoopUntil([&] { return !station->UsbMounted(); }));
    EXPECT_EQ("Got USB eject button press.\n", printed.str());
    EXPECT_EQ("umount", Calls().back().call);
    EXPECT_EQ("N", button.Received());

    // Pressed again: no disk of ours, nothing to do.
    button.Send("D");
    // A few turns give a second press the chance to act, and the count shows that it made no call.
    devicetest::TurnLoop(5);
    EXPECT_EQ(2u, Calls().size());
}

TEST_F(UsbDiskTest, CommandsStopStartAndEject)
{
    auto client = std::make_unique<LoopClient>(BoundPort(station->Server().GetFd()));
    // Waiting for the header means the connection is serving before any command is sent.
    ASSERT_TRUE(client->WaitFor(datalines::kCH4Header));
    auto command = [&](const std::string& name) {
        client->Send("<nivar><fieldrec><cmd><" + name + ">true</" + name + "></cmd></fieldrec></nivar>\n");
        ASSERT_TRUE(client->WaitFor("<ack>true</ack>")) << client->Unread();
    };
    station->Mount("/dev/sda1", data);
    command("logusbstop");
    EXPECT_FALSE(station->DataLogger().IsEnabled());
    command("logusbstart");
    EXPECT_TRUE(station->DataLogger().IsEnabled());

    FakeMount::Instance().fail_with = EBUSY;
    CoutCapture printed;
    command("ejectusb");
    // A failed eject is printed, not acknowledged as an error, and it still turns logging off.
    EXPECT_NE(std::string::npos, printed.str().find("Got command to eject USB\nERROR: Unable to unmount disk: "
                                                    "Unable to unmount device: "))
        << printed.str();
    EXPECT_FALSE(station->DataLogger().IsEnabled());
    FakeMount::Instance().fail_with = 0;
    command("ejectusb");
    EXPECT_FALSE(station->UsbMounted());
}

TEST_F(UsbDiskTest, MergedLinesGoIntoTheDataFileAndItsFiguresIntoTheStatus)
{
    // A configuration file names the instrument after the host.
    std::ofstream(dir + "/fieldrec.conf") << "<nivar><fieldrec></fieldrec></nivar>\n";
    std::ofstream(dir + "/factory.conf") << "<nivar><fieldrec><factory><serialnumber>FR-0042</serialnumber>"
                                            "</factory></fieldrec></nivar>\n";
    station->ReadConfig();
    station->Mount("/dev/sda1", data);
    datalines::StatusFigures figures = station->GetStatusFigures();
    // Once mounted, the logger has a directory but no file until a record arrives.
    EXPECT_EQ(Logger::kNoFile, figures.usb_state);
    EXPECT_GT(figures.capacity, 0.0f);

    const int32_t noon = 1718452800;   // 2024-06-15 12:00:00 UTC
    DataRecord gps, ch4, sonic_record;
    // The GPS and CH4 records share one second, and together with the empty sonic record they make
    // a single merged line.
    gps.seconds = ch4.seconds = noon;
    gps.values[0] = 47.5;
    ch4.values[0] = 1.9;
    station->GotGPSRecord(gps);
    station->GotCH4Record(ch4);
    station->GotSonicRecord(sonic_record);
    EXPECT_EQ(Logger::kWriting, station->GetStatusFigures().usb_state);

    const std::string base = data + "/" + GetHostName() + "-2024-06-15T120000";
    // The open file carries a .part suffix until it is finished.
    EXPECT_EQ(base + ".txt.part", station->DataLogger().CurrentFile());
    const std::string content = devicetest::ReadFile(base + ".txt.part");
    const std::string line = datalines::MergedLine("2024-06-15", "12:00:00", noon, 0, gps, sonic_record, ch4);
    // The file holds the header fields, with the serial number taken from the factory config and
    // the zone from the clock settings, then the two column headers, then the merged line.
    EXPECT_EQ("Model:\tGPS Logger\nFile Type:\t2\nInstrument:\t" + GetHostName() +
                  "\nSerial Number:\tFR-0042\nSoftware Version:\t1.0.0\nTimestamp:\t2024-06-15 12:00:00\nTimezone:\t" +
                  station->Document().fieldrec.cfg.clock._zone.zone() + "\n" + datalines::kDataHeader +
                  datalines::kDiagHeader + line,
              content);

    // A new factory serial number archives the file.
    auto client = std::make_unique<LoopClient>(BoundPort(station->Server().GetFd()));
    // A new serial number through the server closes the current file at once. The archive step
    // then leaves a zip in place of the finished text file.
    client->Send("<nivar><fieldrec><factory><serialnumber>FR-0043</serialnumber></factory></fieldrec></nivar>\n");
    ASSERT_TRUE(client->WaitFor("<ack>true</ack>")) << client->Unread();
    EXPECT_TRUE(station->DataLogger().CurrentFile().empty());
    ASSERT_TRUE(devicetest::PollUntil([&] { return fs::exists(base + ".zip") && !fs::exists(base + ".txt"); },
                                      20000));
}

}  // namespace
