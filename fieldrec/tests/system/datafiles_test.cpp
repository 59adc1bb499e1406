// The daemon's data files on the sandbox's USB disk, fed by a methane head on
// the LAN. In simulation mode each head record brings its own GPS sentences
// and sonic frame, so the head's records alone set the times of the merged
// lines and so of the files. The files expected are kept in tests/data as
// "datafile_*.txt".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "devices.h"
#include "fieldrec.h"
#include "harness_util.h"
#include "lineclient.h"
#include "program.h"

#include "../../../common-c++/tests/support/devicetest.h"
#include "../../../common-c++/tests/support/systembus.h"
#include "support/headonthelan.h"
#include "support/lanhosts.h"

namespace {

namespace fs = std::filesystem;

const char kProgram[] = STATION_BINARY_DIR "/fieldrec/fieldrec";
const std::string kDataDir = "/home/nivar/data";
constexpr uint16_t kPort = 50111;

// 2023-11-14 12:00:00 UTC.
constexpr int32_t kNoon = 1699963200;

// What the head sends once asked for its data: the reply to the request and
// its column header lines.
const std::string kHeadPreamble =
    "<nivar><nv5630><ack>true</ack></nv5630></nivar>\n"
    "DATAH\tSECONDS\tNANOSECONDS\tDIAG\tCH4D\tCH4\tTEMP\tPRESSURE\tRSSI\tDROPRATE\tAUX1\tAUX2\tAUX3\tAUX4\tCHK\n"
    "DATADIAGH\tBADTEMP\tSPARE\tNOSIGNAL\tMOTORSPINNING\n";

// One head record `tenths` tenths of a second after `seconds`, always with
// the same values.
std::string HeadRecord(int32_t seconds, int tenths)
{
    return fakehead::WithChecksum("DATA\t" + std::to_string(seconds) + "\t" + std::to_string(tenths * 100000000) +
                                  "\t0\t1.98765\t2.01234\t23.5\t1013.25\t-42.5\t0.125\t1\t2\t3\t4\t");
}

std::string Expected(const std::string& name)
{
    return devicetest::ReadFile(STATION_TEST_DIR "/data/datafile_" + name + ".txt");
}

std::string Request(const std::string& inside)
{
    return "<nivar><fieldrec>" + inside + "</fieldrec></nivar>";
}

class DataFiles : public HeadOnTheLan {
protected:
    DataFiles() : lamp(harness::PtyMaster::Attach("/dev/usb_btn")), disk(harness::SandboxSetting(harness::kUsbDiskDirEnv))
    {
        // An empty disk, not yet mounted, on a board in UTC.
        for (const std::string& point : {kDataDir, disk}) {
            while (FieldRec::IsMountPoint(point) && umount(point.c_str()) == 0) {
            }
        }
        fs::remove_all(disk);
        fs::create_directories(disk);
        fs::copy_file("/usr/share/zoneinfo/UTC", "/etc/localtime", fs::copy_options::overwrite_existing);
        std::ofstream("/etc/timezone") << "UTC\n";
        lamp.Flush();
        // A name of its own for each case's head: the board's DNS-SD
        // resolver may still know the port of an earlier case's head.
        static int cases = 0;
        head_name = "NV5630 Disk " + std::to_string(++cases);
        announcer.Register(head_name, Head::kServiceType, "local", head.port, {{"model", "nv5630"}});
        std::ofstream("/etc/fieldrec.conf") << Request("<cfg><head>" + head_name + "</head></cfg>") << "\n";
    }
    ~DataFiles() override
    {
        if (busy >= 0)
            close(busy);
        if (daemon) {
            daemon->Signal(SIGINT);
            const auto status = daemon->Wait();
            EXPECT_TRUE(status && status->Success()) << (status ? status->ToString() : "still running") << Output();
        }
    }

    // The daemon in simulation mode, its client connected. With a head in
    // its configuration it is connected to the head as well. A launcher is
    // shell text that ends in the command which runs the program.
    void StartDaemon(bool with_head = true, const std::string& launcher = "")
    {
        harness::ProgramOptions options;
        options.env = {"AVAHI_COMPAT_NOWARN=1"};
        if (launcher.empty())
            daemon = std::make_unique<harness::Program>(kProgram, std::vector<std::string>{"-x"}, options);
        else
            daemon = std::make_unique<harness::Program>(
                "/bin/sh", std::vector<std::string>{"-c", launcher + " " + kProgram + " -x"}, options);
        ASSERT_TRUE(harness::WaitForListen(kPort)) << Output();
        // It joins the bus on a thread of its own: signals sent before that
        // would reach nobody.
        if (launcher.empty()) {
            ASSERT_TRUE(systembus::WaitUntilHeld(daemon->pid())) << Output();
        }
        client = std::make_unique<harness::LineClient>("::1", kPort);
        ASSERT_TRUE(client->ReadLineStartingWith("DATACH4H")) << Output();
        if (with_head) {
            ASSERT_NO_FATAL_FAILURE(ConnectHead());
        }
    }

    void ConnectHead()
    {
        ASSERT_TRUE(head.WaitForConnections(1)) << Output();
        ASSERT_TRUE(RequestOnNewestConnection()) << Output();
        ASSERT_TRUE(head.Send(kHeadPreamble));
    }

    // One head record, once the daemon has made its lines: the merged line,
    // when there is one, follows the sonic line at once.
    void Feed(int32_t seconds, int tenths)
    {
        ASSERT_TRUE(head.Send(HeadRecord(seconds, tenths)));
        ASSERT_TRUE(LineStartingWith(*client, "DATASONIC\t")) << Output();
    }

    // One merged line a second, as a station makes them: the daemon has
    // handled the record before the next one leaves, a second later.
    void FeedAfterASecond(int32_t seconds)
    {
        ASSERT_NO_FATAL_FAILURE(Feed(seconds, 0));
        sleep(1);
    }

    // The records (seconds and nanoseconds) whose DATA lines the files in
    // the directory hold.
    std::set<std::string> RecordsOnDisk(const std::string& dir) const
    {
        std::set<std::string> records;
        for (const auto& entry : fs::directory_iterator(dir)) {
            std::istringstream lines(harness::ReadFile(entry.path()));
            for (std::string line; std::getline(lines, line);) {
                std::istringstream fields(line);
                std::string keyword, date, time, seconds, nanoseconds;
                fields >> keyword >> date >> time >> seconds >> nanoseconds;
                if (keyword == "DATA")
                    records.insert(seconds + " " + nanoseconds);
            }
        }
        return records;
    }

    // Of the whole-second records from `first` up to before `end`, those
    // whose lines are in no file of the directory.
    int LinesLost(const std::string& dir, int32_t first, int32_t end) const
    {
        const std::set<std::string> kept = RecordsOnDisk(dir);
        int lost = 0;
        for (int32_t seconds = first; seconds < end; ++seconds)
            lost += kept.count(std::to_string(seconds) + " 0") == 0;
        return lost;
    }

    // Root's signal from the board's event service ("Disk" or "Mount"), once
    // the daemon has taken it.
    void EventSignal(const std::string& kind, const std::string& action)
    {
        std::string sent;
        ASSERT_TRUE(harness::Run("dbus-send", {"--system", "--type=signal", "/com/nivar/event/" + kind,
                                               "com.nivar.event." + kind, "string:" + action, "string:sda"},
                                 &sent)
                        .Success())
            << sent;
        ASSERT_TRUE(daemon->WaitForOutput("path=/com/nivar/event/" + kind + " action=" + action + " device=sda\n"))
            << Output();
    }

    // The operator removes a file from the disk; then come five merged lines,
    // one a second: how many of them no file holds.
    int LinesLostAfterRemoving(const std::string& path, int32_t& second)
    {
        std::string said;
        EXPECT_TRUE(harness::Run("/bin/rm", {path}, &said).Success()) << said;
        const int32_t first = second;
        for (int i = 0; i < 5 && !HasFatalFailure(); ++i)
            FeedAfterASecond(second++);
        return LinesLost(kDataDir, first, second);
    }

    // The reply line to a request: the ack or the error.
    std::string Ask(const std::string& request)
    {
        client->SendLine(request);
        return LineStartingWith(*client, "<nivar><fieldrec><").value_or("(no reply)");
    }

    std::vector<std::string> DiskFiles(const std::string& dir) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Whether the file comes to hold exactly `content`.
    bool Holds(const std::string& path, const std::string& content) const
    {
        return harness::WaitUntil([&] { return harness::ReadFile(path) == content; });
    }

    // Whether the lamp's last state, 'Y' or 'N', is `state` once its bytes
    // stopped coming; the activity flashes ('A') in between are passed over.
    // A daemon that a busy machine holds up may set it late: its bytes are
    // awaited until the state comes, then read until they pause.
    ::testing::AssertionResult LampShows(char state)
    {
        const harness::Deadline deadline(harness::kDefaultTimeout);
        auto take = [&](const std::string& bytes) {
            for (char c : bytes)
                if (c == 'Y' || c == 'N')
                    lamp_state = c;
            return !bytes.empty();
        };
        while (lamp_state != state && !deadline.Expired())
            take(lamp.Read(std::chrono::milliseconds(deadline.RemainingMs())));
        while (take(lamp.Read(std::chrono::milliseconds(300)))) {
        }
        if (lamp_state == state)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the lamp shows '" << lamp_state << "', not '" << state << "'";
    }

    std::string Output() const { return daemon ? daemon->Output() : std::string(); }

    std::string head_name;
    harness::PtyMaster lamp;
    char lamp_state = '?';
    std::string disk;
    std::unique_ptr<harness::Program> daemon;
    std::unique_ptr<harness::LineClient> client;
    int busy = -1;   // a descriptor that keeps the disk busy
};

const std::string kBase = kDataDir + "/stn-sandbox-2023-11-14T";

// A zone change closes the file written in the old zone (archived, as after
// any change of the instrument's identity); the next file is written in the
// new zone, its header and its DATE/TIME columns alike. A refused zone leaves
// the file and the zone as they were.
TEST_F(DataFiles, AZoneChangeStartsANewFileInTheNewZone)
{
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    // The first record only gives the receiver its date.
    for (int tenths : {0, 1, 2})
        ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 1, tenths));

    EXPECT_EQ("<nivar><fieldrec><error>XML error in item &quot;zone&quot;: invalid option: Mars/Base </error>"
              "</fieldrec></nivar>",
              Ask(Request("<cfg><clock><zone>Mars/Base</zone></clock></cfg>")));
    // A good zone in a request that fails later on, when the configuration
    // file cannot be saved: the zone is put back.
    fs::remove("/etc/fieldrec.conf");
    fs::create_directory("/etc/fieldrec.conf");
    const std::string refused =
        Ask(Request("<cfg><sonicbaud>9600</sonicbaud><clock><zone>Asia/Tokyo</zone></clock></cfg>"));
    EXPECT_EQ(0u, refused.rfind("<nivar><fieldrec><error>", 0)) << refused;
    fs::remove("/etc/fieldrec.conf");
    EXPECT_EQ("UTC\n", harness::ReadFile("/etc/timezone"));
    ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 1, 3));
    ASSERT_TRUE(Holds(kBase + "120001.txt.part", Expected("zone_utc"))) << harness::ReadFile(kBase + "120001.txt.part");

    EXPECT_EQ("<nivar><fieldrec><ack>true</ack></fieldrec></nivar>",
              Ask(Request("<cfg><clock><zone>Asia/Tokyo</zone></clock></cfg>")));
    EXPECT_FALSE(fs::exists(kBase + "120001.txt.part"));
    // Within the same second as the last line of the old file.
    ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 1, 4));
    ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 2, 0));
    ASSERT_TRUE(Holds(kBase + "210001.txt.part", Expected("zone_tokyo"))) << harness::ReadFile(kBase + "210001.txt.part");

    // The old file went into its archive whole.
    ASSERT_TRUE(harness::WaitUntil([&] { return !fs::exists(kBase + "120001.txt") && fs::exists(kBase + "120001.zip"); }));
    std::string archived;
    ASSERT_TRUE(harness::Run("/usr/bin/unzip", {"-p", kBase + "120001.zip"}, &archived).Success()) << archived;
    EXPECT_EQ(Expected("zone_utc"), archived);
    EXPECT_EQ((std::vector<std::string>{"stn-sandbox-2023-11-14T120001.zip", "stn-sandbox-2023-11-14T210001.txt.part"}),
              DiskFiles(kDataDir));
}

// A fresh board has no configuration file: the first setting a client makes
// creates it, and data files start at once, without a restart.
TEST_F(DataFiles, AFreshBoardLogsOnceItsHeadIsSet)
{
    fs::remove("/etc/fieldrec.conf");
    fs::remove("/etc/factory.conf");
    ASSERT_NO_FATAL_FAILURE(StartDaemon(false));
    EXPECT_EQ("<nivar><fieldrec><ack>true</ack></fieldrec></nivar>",
              Ask(Request("<cfg><head>" + head_name + "</head></cfg>")));
    EXPECT_TRUE(fs::exists("/etc/fieldrec.conf"));
    ASSERT_NO_FATAL_FAILURE(ConnectHead());
    for (int tenths : {0, 1, 2})
        ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 1, tenths));
    EXPECT_TRUE(Holds(kBase + "120001.txt.part", Expected("fresh_board"))) << Output();
}

// A crowd of 1100 connections from one LAN host that send nothing, with the
// daemon at the 1024 descriptors a service manager gives: a client of
// another host is served, the data lines go on, a new data file is opened and
// the one before it archived, and nothing runs out of descriptors.
TEST_F(DataFiles, ACrowdOfIdleConnectionsLeavesDescriptorsForTheFiles)
{
    ASSERT_NO_FATAL_FAILURE(lanhosts::AddToBridge(lanhosts::Host(1)));
    ASSERT_NO_FATAL_FAILURE(lanhosts::AddToBridge(lanhosts::Host(2)));
    ASSERT_NO_FATAL_FAILURE(StartDaemon(true, "exec prlimit --nofile=1024:1024"));
    for (int tenths : {0, 1, 2, 3})
        ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 1, tenths));
    ASSERT_TRUE(Holds(kBase + "120001.txt.part", Expected("zone_utc"))) << Output();

    std::vector<std::unique_ptr<harness::LineClient>> crowd;
    for (int i = 0; i < 1100; ++i)
        crowd.push_back(lanhosts::ConnectFrom(lanhosts::Host(1)));
    auto elsewhere = lanhosts::ConnectFrom(lanhosts::Host(2));
    EXPECT_TRUE(elsewhere->ReadLineStartingWith("DATACH4H")) << Output();

    EXPECT_EQ("<nivar><fieldrec><ack>true</ack></fieldrec></nivar>",
              Ask(Request("<cfg><clock><zone>Asia/Tokyo</zone></clock></cfg>")));
    ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 1, 4));
    ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 2, 0));
    EXPECT_TRUE(LineStartingWith(*elsewhere, "DATASONIC\t"));
    EXPECT_TRUE(Holds(kBase + "210001.txt.part", Expected("zone_tokyo"))) << harness::ReadFile(kBase + "210001.txt.part");
    EXPECT_TRUE(harness::WaitUntil([&] { return fs::exists(kBase + "120001.zip"); })) << Output();
    EXPECT_EQ(std::string::npos, Output().find("Too many open files")) << Output();
}

// A disk that is busy cannot be ejected: the daemon says so, and the lamp,
// its own state and the data files go on as the disk really is, mounted.
// Once the disk is free, the button ejects it.
TEST_F(DataFiles, ABusyDiskThatCannotBeEjectedGoesOnLogging)
{
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    for (int tenths : {0, 1})
        ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 1, tenths));
    ASSERT_TRUE(harness::WaitUntil([&] { return fs::exists(kBase + "120001.txt.part"); })) << Output();
    EXPECT_TRUE(LampShows('Y'));

    // Another program holds the disk.
    busy = open(kDataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, busy) << strerror(errno);
    const std::string refused =
        "Unable to unmount device: \"/dev/sda1\" from: \"/home/nivar/data\": Device or resource busy\n";
    EXPECT_EQ("<nivar><fieldrec><ack>true</ack></fieldrec></nivar>",
              Ask(Request("<cmd><ejectusb>true</ejectusb></cmd>")));
    ASSERT_TRUE(daemon->WaitForOutput("ERROR: Unable to unmount disk: " + refused)) << Output();
    EXPECT_TRUE(LampShows('Y'));
    ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 2, 0));
    EXPECT_TRUE(harness::WaitUntil([&] { return fs::exists(kBase + "120002.txt.part"); })) << Output();

    // The same for the disk's removal signal: the disk is still there.
    std::string sent;
    ASSERT_TRUE(harness::Run("dbus-send", {"--system", "--type=signal", "/com/nivar/event/Disk", "com.nivar.event.Disk",
                                           "string:remove", "string:sda"},
                             &sent)
                    .Success())
        << sent;
    ASSERT_TRUE(daemon->WaitForOutput("\nERROR: " + refused)) << Output();
    ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 3, 0));
    EXPECT_TRUE(harness::WaitUntil([&] { return fs::exists(kBase + "120003.txt.part"); })) << Output();
    EXPECT_TRUE(LampShows('Y'));

    // Free again: the button ejects it, and no file is written any more.
    close(busy);
    busy = -1;
    lamp.Write("D");
    ASSERT_TRUE(daemon->WaitForOutput("Got USB eject button press.\n")) << Output();
    EXPECT_TRUE(LampShows('N'));
    EXPECT_FALSE(FieldRec::IsMountPoint(kDataDir));
    ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 4, 0));
    EXPECT_TRUE(DiskFiles(kDataDir).empty());
    EXPECT_EQ((std::vector<std::string>{"stn-sandbox-2023-11-14T120001.txt", "stn-sandbox-2023-11-14T120002.txt",
                                        "stn-sandbox-2023-11-14T120003.txt"}),
              DiskFiles(disk));
}

// A mount signal is a word on the bus; the mount point is the fact. While
// the data directory is a plain directory on the board's own file system,
// the signal starts no logging there.
TEST_F(DataFiles, AMountSignalStartsLoggingOnlyOnAMountPoint)
{
    fs::remove_all(disk);   // no disk: the mount at start fails
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    ASSERT_TRUE(daemon->WaitForOutput("fieldrec: unable to mount USB disk: ")) << Output();

    ASSERT_NO_FATAL_FAILURE(EventSignal("Mount", "mount"));
    ASSERT_TRUE(daemon->WaitForOutput("Mount signal ignored: \"/home/nivar/data\" is not a mount point\n")) << Output();
    for (int tenths : {0, 1, 2})
        ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 1, tenths));
    EXPECT_TRUE(DiskFiles(kDataDir).empty());
    EXPECT_TRUE(LampShows('N'));

    // Someone else mounts the disk: now the signal is obeyed.
    fs::create_directories(disk);
    ASSERT_EQ(0, mount(disk.c_str(), kDataDir.c_str(), nullptr, MS_BIND, nullptr)) << strerror(errno);
    ASSERT_NO_FATAL_FAILURE(EventSignal("Mount", "mount"));
    EXPECT_TRUE(LampShows('Y'));
    ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 2, 0));
    EXPECT_TRUE(harness::WaitUntil([&] { return fs::exists(disk + "/stn-sandbox-2023-11-14T120002.txt.part"); }))
        << Output();
    ASSERT_NO_FATAL_FAILURE(EventSignal("Mount", "umount"));
    EXPECT_TRUE(LampShows('N'));
    EXPECT_EQ(0, umount(kDataDir.c_str())) << strerror(errno);
}

// A tiny disk that fills up: the file keeps its whole lines only, and no new
// file is opened while not even one line would fit, also after the logging
// was stopped and started again.
TEST_F(DataFiles, AFullDiskKeepsWholeLinesAndOpensNoEmptyFile)
{
    ASSERT_EQ(0, mount("tiny-disk", disk.c_str(), "tmpfs", 0, "size=4k")) << strerror(errno);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    const std::string full = "Unable to write data file: " + kBase + "120001.txt.part: No space left on device\n";
    for (int tenths = 0; tenths < 40 && Output().find(full) == std::string::npos; ++tenths)
        ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 1 + tenths / 10, tenths % 10));
    ASSERT_TRUE(daemon->WaitForOutput(full)) << Output();
    EXPECT_EQ(Expected("full_disk"), harness::ReadFile(kBase + "120001.txt.part"));

    EXPECT_EQ("<nivar><fieldrec><ack>true</ack></fieldrec></nivar>",
              Ask(Request("<cmd><logusbstop>true</logusbstop></cmd>")));
    EXPECT_EQ("<nivar><fieldrec><ack>true</ack></fieldrec></nivar>",
              Ask(Request("<cmd><logusbstart>true</logusbstart></cmd>")));
    for (int tenths : {0, 1, 2})
        ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 5, tenths));
    // The station goes on: its clients still get the merged lines.
    EXPECT_TRUE(LineStartingWith(*client, "DATA\t2023-11-14\t12:00:05\t1699963205\t200000000\t")) << Output();
    EXPECT_EQ("<nivar><fieldrec><ack>true</ack></fieldrec></nivar>",
              Ask(Request("<cmd><logusbstop>true</logusbstop></cmd>")));
    EXPECT_EQ(std::vector<std::string>{"stn-sandbox-2023-11-14T120001.txt"}, DiskFiles(kDataDir));
    EXPECT_EQ(Expected("full_disk"), harness::ReadFile(kBase + "120001.txt"));

    daemon->Signal(SIGINT);
    ASSERT_TRUE(daemon->Wait());
    daemon.reset();
    ASSERT_EQ(0, umount(disk.c_str())) << strerror(errno);
}

// The station as an operator meets it when its disk fills up, one merged line
// a second: the lines are dropped while the disk is full; once an old file
// is removed to make room, the next line starts a new file, however long the
// disk was full.
TEST_F(DataFiles, AFullDiskIsTakenBackWithoutAnOperator)
{
    // Two pages: one holds an old survey, the other is left for the daemon.
    ASSERT_EQ(0, mount("small-disk", disk.c_str(), "tmpfs", 0, "size=8k")) << strerror(errno);
    std::ofstream(disk + "/old-survey.txt") << std::string(4096, 'x');
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    EXPECT_EQ("<nivar><fieldrec><ack>true</ack></fieldrec></nivar>",
              Ask(Request("<output><status>true</status></output>")));
    // The status line that the head's record of a whole second brings.
    auto status = [&](int32_t seconds) {
        EXPECT_TRUE(head.Send(HeadRecord(seconds, 0)));
        return LineStartingWith(*client, "DATASTAT\t" + std::to_string(seconds) + "\t").value_or("(none)");
    };

    const std::string full = "Unable to write data file: " + kBase + "120001.txt.part: No space left on device\n";
    for (int tenths = 0; tenths < 40 && Output().find(full) == std::string::npos; ++tenths)
        ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 1 + tenths / 10, tenths % 10));
    ASSERT_TRUE(daemon->WaitForOutput(full)) << Output();
    // The failed file stays in view while the disk is full.
    EXPECT_EQ("DATASTAT\t1699963203\t0\t128\t0\t0\t3\t8192\t91\t083", status(kNoon + 3));
    // Full for 20 s: the failed file's own look backs off meanwhile, to 16 s.
    int32_t second = kNoon + 4;
    while (second < kNoon + 24)
        ASSERT_NO_FATAL_FAILURE(FeedAfterASecond(second++));

    const int lost = LinesLostAfterRemoving(kDataDir + "/old-survey.txt", second);
    ASSERT_FALSE(HasFatalFailure());
    std::cout << "Lines lost once the disk had room again: " << lost << std::endl;
    EXPECT_EQ(0, lost) << Output();
    EXPECT_EQ(Expected("full_disk"), harness::ReadFile(kBase + "120001.txt"));
    EXPECT_TRUE(Holds(kBase + "120024.txt.part", Expected("disk_freed"))) << harness::ReadFile(kBase + "120024.txt.part");
    // Room looked up again when the failed file was closed; the new file's
    // writes count against it since.
    EXPECT_EQ("DATASTAT\t1699963229\t0\t128\t0\t0\t1\t8192\t2499\t199", status(second));

    const std::string output = Output();
    EXPECT_EQ(full +
                  "Stopped logging to file: " + kBase + "120001.txt.part\n"
                  "Logging to file: " + kBase + "120024.txt.part\n",
              output.substr(std::min(output.find(full), output.size())));
    EXPECT_EQ((std::vector<std::string>{"stn-sandbox-2023-11-14T120001.txt", "stn-sandbox-2023-11-14T120024.txt.part"}),
              DiskFiles(kDataDir));

    daemon->Signal(SIGINT);
    ASSERT_TRUE(daemon->Wait());
    daemon.reset();
    ASSERT_EQ(0, umount(disk.c_str())) << strerror(errno);
}

// The open file removed while the disk is cleaned, one merged line a second:
// the next line finds it gone, says so once and starts a new file.
TEST_F(DataFiles, ARemovedFileIsTakenBackWithoutAnOperator)
{
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    for (int tenths : {0, 1})
        ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 1, tenths));
    int32_t second = kNoon + 2;
    for (int i = 0; i < 2; ++i)
        ASSERT_NO_FATAL_FAILURE(FeedAfterASecond(second++));

    const int lost = LinesLostAfterRemoving(kBase + "120001.txt.part", second);
    ASSERT_FALSE(HasFatalFailure());
    std::cout << "Lines written into the removed file: " << lost << std::endl;
    EXPECT_EQ(0, lost) << Output();
    EXPECT_TRUE(Holds(kBase + "120004.txt.part", Expected("file_removed"))) << harness::ReadFile(kBase + "120004.txt.part");

    const std::string output = Output();
    const std::string first = "Logging to file: " + kBase + "120001.txt.part\n";
    EXPECT_EQ(first +
                  "Data file removed while open: " + kBase + "120001.txt.part\n"
                  "Logging to file: " + kBase + "120004.txt.part\n",
              output.substr(std::min(output.find(first), output.size())));
    EXPECT_EQ(std::vector<std::string>{"stn-sandbox-2023-11-14T120004.txt.part"}, DiskFiles(kDataDir));
}

// The disk unmounted behind the daemon's back (umount -l, and no signal): the
// next line finds the data directory back on the board's own file system.
// The daemon says so once and writes nothing there; the status shows no disk,
// and root's next Disk "add" mounts the disk again, where logging goes on.
TEST_F(DataFiles, ADiskUnmountedBehindTheDaemonsBackIsMountedAgainAtTheNextAdd)
{
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    EXPECT_EQ("<nivar><fieldrec><ack>true</ack></fieldrec></nivar>",
              Ask(Request("<output><status>true</status></output>")));
    for (int tenths : {0, 1})
        ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 1, tenths));
    int32_t second = kNoon + 2;
    for (int i = 0; i < 2; ++i)
        ASSERT_NO_FATAL_FAILURE(FeedAfterASecond(second++));
    EXPECT_TRUE(LampShows('Y'));

    std::string said;
    ASSERT_TRUE(harness::Run("/bin/umount", {"-l", kDataDir}, &said).Success()) << said;
    ASSERT_FALSE(FieldRec::IsMountPoint(kDataDir));
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(FeedAfterASecond(second++));
    const std::string gone = "USB disk no longer mounted: \"/home/nivar/data\"\n";
    ASSERT_TRUE(daemon->WaitForOutput(gone)) << Output();
    EXPECT_TRUE(DiskFiles(kDataDir).empty());
    EXPECT_TRUE(LampShows('N'));
    // Nor does the daemon hold the unmounted disk open.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/fd")) {
        std::error_code error;
        EXPECT_EQ(std::string::npos, fs::read_symlink(entry.path(), error).string().find(".txt.part"));
    }
    EXPECT_TRUE(head.Send(HeadRecord(second, 0)));
    EXPECT_EQ("DATASTAT\t1699963207\t0\t128\t0\t0\t0\t0\t0\t118",
              LineStartingWith(*client, "DATASTAT\t1699963207\t").value_or("(none)"));
    ++second;
    // The file stays on the disk as it was, every line written before the
    // unmount in it.
    EXPECT_EQ((std::set<std::string>{"1699963201 100000000", "1699963202 0", "1699963203 0"}), RecordsOnDisk(disk));

    // Nothing is ours to unmount; the disk comes back with the next "add".
    ASSERT_NO_FATAL_FAILURE(EventSignal("Disk", "remove"));
    ASSERT_NO_FATAL_FAILURE(EventSignal("Disk", "add"));
    EXPECT_TRUE(LampShows('Y'));
    EXPECT_TRUE(FieldRec::IsMountPoint(kDataDir));
    const int32_t mounted = second;
    ASSERT_NO_FATAL_FAILURE(FeedAfterASecond(second++));
    EXPECT_TRUE(harness::WaitUntil([&] { return fs::exists(kBase + "120008.txt.part"); })) << Output();
    EXPECT_EQ(0, LinesLost(disk, mounted, second));

    const std::string output = Output();
    EXPECT_EQ(gone +
                  "Stopped logging to file: " + kBase + "120001.txt.part\n"
                  "GotSignal: path=/com/nivar/event/Disk\n"
                  "path=/com/nivar/event/Disk action=remove device=sda\n"
                  "GotSignal: path=/com/nivar/event/Disk\n"
                  "path=/com/nivar/event/Disk action=add device=sda\n"
                  "Logging to file: " + kBase + "120008.txt.part\n",
              output.substr(std::min(output.find(gone), output.size())));
    EXPECT_EQ((std::vector<std::string>{"stn-sandbox-2023-11-14T120001.txt.part", "stn-sandbox-2023-11-14T120008.txt.part"}),
              DiskFiles(disk));
}

// A data file at the largest size its file system allows, here the limit on
// a file's size that the daemon is started with (the shell's "ulimit -f", in
// blocks of 512 bytes): the file is finished and the line that did not fit
// starts the next one. The daemon goes on, no line is lost, and nothing is
// told as a failure.
TEST_F(DataFiles, AFileAtItsSizeLimitIsFollowedByTheNextWithoutALostLine)
{
    ASSERT_NO_FATAL_FAILURE(StartDaemon(true, "ulimit -f 8 && exec"));
    std::set<std::string> fed;
    for (int tenths = 0; tenths < 30; ++tenths) {
        const int32_t seconds = kNoon + 1 + tenths / 10;
        if (!head.Send(HeadRecord(seconds, tenths % 10)) || !LineStartingWith(*client, "DATASONIC\t"))
            break;
        if (tenths > 0)   // the first record gives the receiver its date only
            fed.insert(std::to_string(seconds) + " " + std::to_string(tenths % 10 * 100000000));
    }
    auto lost = [&] {
        const std::set<std::string> kept = RecordsOnDisk(kDataDir);
        return std::count_if(fed.begin(), fed.end(), [&](const std::string& r) { return kept.count(r) == 0; });
    };
    ASSERT_TRUE(daemon->Running()) << daemon->Wait()->ToString() << " after " << fed.size() << " lines, "
                                   << lost() << " of them lost\n" << Output();
    EXPECT_EQ(29u, fed.size());
    ASSERT_TRUE(harness::WaitUntil([&] { return RecordsOnDisk(kDataDir) == fed; })) << lost() << " lines lost\n"
                                                                                   << Output();
    // The column headers take 647 bytes, each line 189: eighteen lines fill
    // the first file.
    EXPECT_EQ((std::vector<std::string>{"stn-sandbox-2023-11-14T120001.txt", "stn-sandbox-2023-11-14T120002.txt.part"}),
              DiskFiles(kDataDir));
    for (const std::string& name : DiskFiles(kDataDir)) {
        const std::string content = harness::ReadFile(kDataDir + "/" + name);
        EXPECT_LE(content.size(), 4096u) << name;
        EXPECT_EQ('\n', content.back()) << name;
    }
    EXPECT_EQ(std::string::npos, Output().find("Unable to")) << Output();
}

// How the daemon is asked to stop: SIGINT, SIGTERM (a service manager's
// stop) or "fieldrec -k".
class DataFilesStop : public DataFiles, public ::testing::WithParamInterface<const char*> {
protected:
    void AskToStop()
    {
        const std::string how = GetParam();
        if (how == "-k") {
            std::string said;
            const harness::ExitStatus status = harness::Run(kProgram, {"-k"}, &said);
            EXPECT_TRUE(status.Success()) << status.ToString() << said;
        } else {
            daemon->Signal(how == "SIGTERM" ? SIGTERM : SIGINT);
        }
    }

    // The inodes of the daemon's connections that the bus has not taken in
    // yet: their peer is no socket of anyone's.
    static std::set<std::string> WaitingOnTheBus(pid_t pid)
    {
        std::string table;
        harness::Run("ss", {"-xpH", "state", "established"}, &table);
        std::set<std::string> waiting;
        std::istringstream lines(table);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("pid=" + std::to_string(pid) + ",") == std::string::npos)
                continue;
            std::istringstream fields(line);
            std::string netid, recv_q, send_q, local, inode, peer, peer_inode;
            fields >> netid >> recv_q >> send_q >> local >> inode >> peer >> peer_inode;
            if (netid == "u_str" && peer == "*" && peer_inode == "0")
                waiting.insert(inode);
        }
        return waiting;
    }
};

// Asked to stop while its try to connect to the system bus again waits on a
// bus that took the connection and answers nothing (stopped), the daemon
// finishes its data file and ends at once, however it is asked.
TEST_P(DataFilesStop, StoppingNeverWaitsOnABusThatDoesNotAnswer)
{
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    for (int tenths : {0, 1})
        ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 1, tenths));
    ASSERT_TRUE(harness::WaitUntil([&] { return fs::exists(kBase + "120001.txt.part"); })) << Output();

    // The bus and the mDNS daemon, which leaves with it, are back however
    // the case ends.
    struct Restore {
        ~Restore()
        {
            systembus::Stop();
            EXPECT_TRUE(systembus::Start());
            EXPECT_TRUE(systembus::StartAvahi());
        }
    } restore;
    ASSERT_TRUE(systembus::Stop());
    ASSERT_TRUE(daemon->WaitForOutput("DBusEventWatcher: system bus: disconnected")) << Output();
    ASSERT_TRUE(systembus::Start());
    const pid_t bus = systembus::Daemon();
    ASSERT_LT(0, bus);
    ASSERT_EQ(0, kill(bus, SIGSTOP));
    // A connection that waits longer than a greeting of the bus takes is the
    // try's.
    std::map<std::string, std::chrono::steady_clock::time_point> seen;
    ASSERT_TRUE(harness::WaitUntil([&] {
        const auto now = std::chrono::steady_clock::now();
        for (const std::string& inode : WaitingOnTheBus(daemon->pid())) {
            if (now - seen.emplace(inode, now).first->second > std::chrono::milliseconds(500))
                return true;
        }
        return false;
    })) << Output();

    const auto asked = std::chrono::steady_clock::now();
    AskToStop();
    const std::optional<harness::ExitStatus> status = daemon->Wait();
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status) << "still running " << taken.count() << " s after it was asked\n" << Output();
    std::cout << GetParam() << ": ended " << taken.count() << " s after it was asked" << std::endl;
    EXPECT_TRUE(status->Success()) << status->ToString() << Output();
    // A few milliseconds alone; waiting on the bus would take the rest of
    // its 5 s answer time-out, of which about half a second has passed.
    EXPECT_LT(taken.count(), 3.0);
    EXPECT_EQ(std::vector<std::string>{"stn-sandbox-2023-11-14T120001.txt"}, DiskFiles(kDataDir));
    EXPECT_NE(std::string::npos, Output().find("Exiting...\n")) << Output();
    daemon.reset();
}

INSTANTIATE_TEST_SUITE_P(Asked, DataFilesStop, ::testing::Values("SIGINT", "SIGTERM", "-k"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == '-' ? "Option_k" : info.param);
                         });

}  // namespace

namespace {

// The bus hangs with its queue full (systembus::HungBus) while the daemon
// runs.
class DataFilesStalledBus : public DataFiles {
protected:
    ~DataFilesStalledBus() override
    {
        // The bus and the mDNS daemon that leaves with it are back however
        // the case ends; the daemon is ended first.
        hung.Go();
        if (daemon) {
            daemon->Signal(SIGINT);
            daemon->Wait();
            daemon.reset();
        }
        systembus::Stop();
        EXPECT_TRUE(systembus::Start());
        EXPECT_TRUE(systembus::StartAvahi());
    }

    // Asks for a status item for the given time, one question after the
    // other; answers the longest wait for a reply, in seconds (the whole wait
    // when one never came).
    double LongestAnswer(std::chrono::seconds time)
    {
        const std::string query = Request("<cfg><gpstype>&query_item;</gpstype></cfg>");
        harness::LineClient asker("::1", kPort);
        double longest = 0;
        const harness::Deadline deadline(time);
        while (!deadline.Expired()) {
            const auto asked = std::chrono::steady_clock::now();
            asker.SendLine(query);
            // The item's value, then the ack.
            const auto reply = asker.ReadLineStartingWith("<nivar><fieldrec><ack>", time);
            const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - asked;
            longest = std::max(longest, taken.count());
            if (!reply)
                break;
            usleep(100000);
        }
        return longest;
    }

    systembus::HungBus hung;
};

}  // namespace

// The bus restarts and stops before the daemon is back on it, its queue of
// connections full: the daemon's try to connect again waits in the kernel
// for room. The daemon answers every client meanwhile, is back on the bus
// within about a second of the bus's going on, and, asked to stop while the
// bus hangs so again, ends at once with its data file finished.
TEST_F(DataFilesStalledBus, ABusThatHangsWithItsQueueFullNeverHoldsTheDaemon)
{
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    for (int tenths : {0, 1})
        ASSERT_NO_FATAL_FAILURE(Feed(kNoon + 1, tenths));
    ASSERT_TRUE(harness::WaitUntil([&] { return fs::exists(kBase + "120001.txt.part"); })) << Output();

    ASSERT_TRUE(systembus::WaitUntilHeld(daemon->pid())) << Output();
    ASSERT_EQ("", hung.Hang());
    ASSERT_TRUE(harness::WaitUntil([&] { return systembus::WaitsForRoomInAQueue(daemon->pid()); })) << Output();
    const double longest = LongestAnswer(std::chrono::seconds(20));
    std::cout << "bus hanging with its queue full: longest answer " << longest << " s" << std::endl;
    // Generous: an answer takes milliseconds, a wait on the bus lasts as long
    // as the bus hangs.
    EXPECT_LT(longest, 2.0) << Output();

    const std::string back = "DBusEventWatcher: system bus: connected again";
    const size_t said = Output().size();
    const auto resumed = std::chrono::steady_clock::now();
    hung.Go();
    ASSERT_TRUE(harness::WaitUntil([&] { return Output().find(back, said) != std::string::npos; },
                                   std::chrono::seconds(30)))
        << Output();
    const std::chrono::duration<double> returned = std::chrono::steady_clock::now() - resumed;
    std::cout << "back on the bus " << returned.count() << " s after it went on" << std::endl;
    EXPECT_LT(returned.count(), 10.0);
    // Heard again (the disk is mounted: nothing more).
    ASSERT_NO_FATAL_FAILURE(EventSignal("Disk", "add"));

    ASSERT_TRUE(systembus::WaitUntilHeld(daemon->pid())) << Output();
    ASSERT_EQ("", hung.Hang());
    ASSERT_TRUE(harness::WaitUntil([&] { return systembus::WaitsForRoomInAQueue(daemon->pid()); })) << Output();
    const auto asked = std::chrono::steady_clock::now();
    daemon->Signal(SIGINT);
    std::optional<harness::ExitStatus> status = daemon->Wait(std::chrono::seconds(20));
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - asked;
    std::cout << "bus hanging with its queue full: ended " << taken.count() << " s after SIGINT" << std::endl;
    if (!status) {
        hung.Go();
        status = daemon->Wait();
    }
    ASSERT_TRUE(status) << Output();
    EXPECT_LT(taken.count(), 20.0) << Output();
    EXPECT_TRUE(status->Success()) << status->ToString() << Output();
    EXPECT_EQ(std::vector<std::string>{"stn-sandbox-2023-11-14T120001.txt"}, DiskFiles(kDataDir));
    EXPECT_NE(std::string::npos, Output().find("Exiting...\n")) << Output();
    daemon.reset();
}

// Started while the bus hangs with its queue full, the daemon serves at once,
// and takes the bus once it goes on.
TEST_F(DataFilesStalledBus, ADaemonStartedWhileTheBusHangsServesAtOnce)
{
    ASSERT_EQ("", hung.Hang());
    harness::ProgramOptions options;
    options.env = {"AVAHI_COMPAT_NOWARN=1"};
    daemon = std::make_unique<harness::Program>(kProgram, std::vector<std::string>{"-x"}, options);
    ASSERT_TRUE(harness::WaitUntil([&] { return systembus::WaitsForRoomInAQueue(daemon->pid()); })) << Output();
    const bool listening = harness::WaitForListen(kPort);
    const double longest = listening ? LongestAnswer(std::chrono::seconds(5)) : -1;
    std::cout << "started while the bus hangs: " << (listening ? "listening" : "not listening")
              << ", longest answer " << longest << " s" << std::endl;
    hung.Go();
    ASSERT_TRUE(listening) << Output();
    EXPECT_LT(longest, 2.0) << Output();
    ASSERT_TRUE(daemon->WaitForOutput("DBusEventWatcher: system bus: connected again", std::chrono::seconds(30)))
        << Output();
    ASSERT_NO_FATAL_FAILURE(EventSignal("Disk", "remove"));
}
