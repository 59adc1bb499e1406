// The central object's own helpers that need no station around them.
#include "fieldrec.h"

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <csignal>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <fstream>
#include <map>
#include <memory>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../../../common-c++/tests/support/devicetest.h"
#include "../../../../instruments/tests/support/fakednssd.h"
#include "../../../../instruments/tests/support/fakehead.h"
#include "../loopclient.h"
#include "../support/fakemount.h"
#include "../support/standinpaths.h"
#include "datalines.h"
#include "networkinterface.h"
#include "signalset.h"

namespace {

TEST(MountPointTest, Cases)
{
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array
    // rather than a string literal.
    char pattern[] = "/tmp/fieldrec-mount-XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::ofstream(dir + "/file") << "x";
    mkdir((dir + "/sub").c_str(), 0755);

    // The root and a pseudo filesystem count as mount points, with or without a trailing slash; a
    // plain directory, a file, a missing path and a path below a file all answer false rather than
    // failing.
    EXPECT_TRUE(FieldRec::IsMountPoint("/"));
    EXPECT_TRUE(FieldRec::IsMountPoint("/proc"));
    EXPECT_TRUE(FieldRec::IsMountPoint("/proc/"));
    EXPECT_FALSE(FieldRec::IsMountPoint(dir));
    EXPECT_FALSE(FieldRec::IsMountPoint(dir + "/sub/"));
    EXPECT_FALSE(FieldRec::IsMountPoint(dir + "/file"));
    EXPECT_FALSE(FieldRec::IsMountPoint(dir + "/missing"));
    EXPECT_FALSE(FieldRec::IsMountPoint(dir + "/file/below"));

    // Relative paths are resolved against the working directory, so the test moves to the root and
    // restores the old directory before removing its own.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir("/"));
    EXPECT_TRUE(FieldRec::IsMountPoint("proc"));
    // Dropping the leading slash turns the temporary directory into a path relative to the root,
    // which must still not count as a mount point.
    EXPECT_FALSE(FieldRec::IsMountPoint(dir.substr(1)));
    ASSERT_EQ(0, chdir(cwd));
    std::filesystem::remove_all(dir);
}

// The central object on stand-in devices: a pty for the sonic port and the
// button, a FIFO for the PPS device, an ephemeral port for the server.
class FieldRecTest : public ::testing::Test {
protected:
    // TZ is fixed to UTC so that the date and time columns of the DATA lines do not depend on the
    // host's zone; tzset makes the C library pick the new value up.
    FieldRecTest()
    {
        setenv("TZ", "UTC", 1);
        tzset();
        char pattern[] = "/tmp/fieldrec-central-XXXXXX";
        dir = mkdtemp(pattern);
        // The station is pointed at the slave sides of the ptys, while the test writes to and
        // reads from their master sides.
        paths = StandInPaths(dir, gps.SlavePath(), sonic.SlavePath(), button.SlavePath());
    }
    ~FieldRecTest() override
    {
        // The station is destroyed before the directory its paths point into is removed, and TZ is
        // restored only after both.
        station.reset();
        std::filesystem::remove_all(dir);
        unsetenv("TZ");
        tzset();
    }

    // Going by the tests below, the constructor's flags are debug, simulation, the flux-computer
    // mode and sonic mode, in that order; Start leaves debug and the flux-computer mode off.
    void Start(bool sonic_mode = false, bool simulation = false)
    {
        station = std::make_unique<FieldRec>(false, simulation, false, sonic_mode, paths);
        // The client connects to whatever port the server was actually bound to, so tests never
        // collide on a fixed port.
        client = std::make_unique<LoopClient>(BoundPort(station->Server().GetFd()));
        // The methane header is the last line of the greeting, so after this wait the client has
        // nothing left unread from the connection's start.
        ASSERT_TRUE(client->WaitFor(datalines::kCH4Header));
    }

    // Only the time and the first value are set; every other value keeps DataRecord's default.
    static DataRecord At(int32_t seconds, int32_t nanoseconds, double first = 0)
    {
        DataRecord record;
        record.seconds = seconds;
        record.nanoseconds = nanoseconds;
        record.values[0] = first;
        return record;
    }

    // Lines that begin with the keyword and its tab.
    static size_t Count(const std::string& text, const std::string& start)
    {
        size_t count = 0;
        // Each pass jumps to the character after the next line end; compare only counts a line
        // whose start matches the whole keyword.
        for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
            count += text.compare(at, start.size(), start) == 0;
            // Without this break, npos + 1 would wrap to 0 and the loop would start over from the
            // beginning of the text.
            if (text.find('\n', at) == std::string::npos)
                break;
        }
        return count;
    }

    std::string dir;
    devicetest::PtyPair gps;
    devicetest::PtyPair sonic;
    devicetest::PtyPair button;
    FieldRecPaths paths;
    std::unique_ptr<FieldRec> station;
    std::unique_ptr<LoopClient> client;
};

// The methane and GPS records below use this time, so every merged DATA line below carries it as
// its epoch-seconds column.
const int32_t kNoon = 1718452800;   // 2024-06-15 12:00:00 UTC

TEST_F(FieldRecTest, MergedLineOnceTheMethaneTimeMatchesTheGPSTime)
{
    Start();
    station->GotSonicRecord(At(0, 0, 0.5));   // windows hold only empty records: no DATA
    station->GotGPSRecord(At(kNoon, 0, 47.5));
    station->GotCH4Record(At(kNoon, 0, 1.9));
    station->GotSonicRecord(At(0, 0, 0.25));
    station->GotSonicRecord(At(0, 0, 0.75));   // same time again: nothing more
    station->GotCH4Record(At(kNoon, 1000000, 2.0));   // a millisecond off: never merges
    station->GotSonicRecord(At(0, 0, 0.125));
    // The data-clock header is the command's reply, so everything the station sent before it,
    // including the data lines, ends up in text.
    client->Send("TurnDataClockOn\n");
    std::string text;
    ASSERT_TRUE(client->WaitFor(datalines::kDataClockHeader, &text));
    // Only the sonic record at 0.25 arrives while the methane time and the GPS time match, so
    // exactly one merged line is written.
    EXPECT_EQ(1u, Count(text, "DATA\t")) << text;
    EXPECT_NE(std::string::npos, text.find("DATA\t2024-06-15\t12:00:00\t1718452800\t0\t0\t47.5\t"));
    EXPECT_NE(std::string::npos, text.find("\t0.25\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1.9\t"));
    // One line for each record besides: 4 sonic, 1 GPS, 2 methane.
    EXPECT_EQ(4u, Count(text, "DATASONIC\t"));
    // Each record also gets its own line, whether or not it merged: here one GPS record and two
    // methane records, the one off by a millisecond included.
    EXPECT_EQ(1u, Count(text, "DATAGPS\t"));
    EXPECT_EQ(2u, Count(text, "DATACH4\t"));
}

// In sonic mode the GPS time is not required to match: a GPS record 7 s older is still merged, and
// the line takes the methane record's seconds and nanoseconds.
TEST_F(FieldRecTest, SonicModeFollowsTheMethaneTimeAlone)
{
    Start(true);
    station->GotGPSRecord(At(kNoon - 7, 0, 47.5));
    station->GotCH4Record(At(kNoon, 250000000, 1.9));
    station->GotSonicRecord(At(0, 0, 0.25));
    client->Send("TurnDataClockOn\n");
    std::string text;
    ASSERT_TRUE(client->WaitFor(datalines::kDataClockHeader, &text));
    EXPECT_NE(std::string::npos, text.find("DATA\t2024-06-15\t12:00:00\t1718452800\t250000000\t0\t47.5\t"))
        << text;
}

// Fires on the loop's first turn and does what the test asks.
class FirstTurn : public PollTimer {
public:
    explicit FirstTurn(std::function<void()> action) : PollTimer(0, true), action_(std::move(action)) {}
    void HandleTimeout() override { action_(); }

private:
    std::function<void()> action_;
};

// What Run prints first: the disk (a fake mount here) is mounted.
const std::string kMounted = "fieldrec: attempting to mount USB disk.\nfieldrec: successfully mounted USB disk.\n";

// Runs the main loop with standard output kept; answers Run's status.
int RunCapturing(FieldRec& station, std::string& output)
{
    // Run's standard output is redirected into a string stream and put back afterwards, so that
    // the test can compare it exactly.
    std::ostringstream captured;
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    int status = station.Run();
    std::cout.rdbuf(old);
    output = captured.str();
    return status;
}

// A request that cannot be saved fails whole: the serial number it set is
// neither kept by the data-file logger nor left in the factory files.
TEST_F(FieldRecTest, ARequestThatCannotBeSavedLeavesTheSerialNumberAsItWas)
{
    // A path under a directory that does not exist makes saving the configuration fail.
    paths.fieldrec_conf = dir + "/missing/fieldrec.conf";
    Start();
    station->UpdateSerialNumber();
    client->Send("<nivar><fieldrec><factory><serialnumber>FR-0042</serialnumber></factory>"
                 "<cfg><head>HeadX</head></cfg></fieldrec></nivar>\n");
    // The failed request is answered with one error line, and nothing it set survives.
    ASSERT_TRUE(client->WaitFor("</error></fieldrec></nivar>\n"));
    EXPECT_EQ("FR-XXXX", station->Document().fieldrec.factory.serialnumber.value());
    EXPECT_EQ("FR-XXXX", station->DataLogger().GetSerialNumber());
    EXPECT_FALSE(std::filesystem::exists(paths.serialnumber));
    EXPECT_FALSE(std::filesystem::exists(paths.factory_conf));
}

TEST_F(FieldRecTest, MainLoopStopsBySignalWithZero)
{
    // The data directory is placed inside the temporary directory, so that Run can mount and log
    // without touching the host.
    paths.data_dir = dir;
    Start();
    FirstTurn turn([] {
        raise(SIGUSR1);   // taken: the configuration is read again, the loop goes on
        raise(SIGINT);
    });
    std::string output;
    // A SIGINT ends Run with status 0; the SIGUSR1 before it leaves no output of its own.
    EXPECT_EQ(0, RunCapturing(*station, output));
    EXPECT_EQ(kMounted + "Exiting...\n", output);
}

TEST_F(FieldRecTest, AStopAskedForWhileTheStationIsBuiltIsKept)
{
    paths.data_dir = dir;
    // The signal is caught before the station exists and raised before Run starts; Run still sees
    // the pending stop and exits at once.
    SignalSet::Instance()->Catch(SIGINT);   // as the program does before building it
    Start();
    raise(SIGINT);
    std::string output;
    EXPECT_EQ(0, RunCapturing(*station, output));
    EXPECT_EQ(kMounted + "Exiting...\n", output);
}

// Debug mode writes the configuration files at start; one that cannot be
// written is reported and the station still runs.
TEST_F(FieldRecTest, DebugModeRunsOnWhenTheFilesCannotBeWritten)
{
    paths.data_dir = dir;
    // Both configuration files point into a missing directory, so that debug mode's write at start
    // fails for each of them.
    paths.fieldrec_conf = dir + "/missing/fieldrec.conf";
    paths.factory_conf = dir + "/missing/factory.conf";
    station = std::make_unique<FieldRec>(true, false, false, false, paths);
    FirstTurn turn([] { raise(SIGINT); });
    std::string output;
    EXPECT_EQ(0, RunCapturing(*station, output));
    // The failure appears on standard output as an error element, and the loop still goes on until
    // the signal.
    EXPECT_NE(std::string::npos, output.find("<error>Test error message</error>")) << output;
    EXPECT_NE(std::string::npos, output.find("\nExiting...\n")) << output;
}

TEST_F(FieldRecTest, ErrorThatEndsTheLoopEndsWithFailure)
{
    paths.data_dir = dir;
    Start();
    // An exception escaping a handler ends the loop: Run prints it behind "ERROR: " and returns
    // -1.
    FirstTurn turn([] { throw std::runtime_error("device vanished"); });
    std::string output;
    EXPECT_EQ(-1, RunCapturing(*station, output));
    EXPECT_EQ(kMounted + "ERROR: device vanished\n", output);
}

TEST_F(FieldRecTest, SonicFramesBecomeDataLines)
{
    Start();
    std::string frame = "\x02Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00,\x03" "11\r\n";
    // Writing the frame to the master side delivers it to the station's sonic port in one piece.
    ASSERT_EQ(static_cast<ssize_t>(frame.size()), write(sonic.Master(), frame.data(), frame.size()));
    std::string line = "DATASONIC\t0\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t";
    std::string got;
    // Start has already consumed the greeting, so the next line the client receives is the one
    // made from the frame.
    ASSERT_TRUE(client->WaitFor("\n", &got));
    // The checksum is computed over the whole line, trailing tab included, and stands before the
    // line end.
    EXPECT_EQ(line + datalines::Checksum(line) + "\n", got);
}

}  // namespace

TEST_F(FieldRecTest, SimulatorTurnsMethaneTimesIntoGPSAndSonicLines)
{
    // Simulation mode builds a simulator that answers each methane record with made-up GPS and
    // sonic data.
    Start(false, true);
    ASSERT_NE(nullptr, station->GetSimulator());
    // The first position sentence precedes the first time sentence, so only
    // the second record's position has a date.
    station->GotCH4Record(At(kNoon, 0, 1.9));
    // Waiting here for the first record's sonic line means that got below starts after the first
    // record's output.
    ASSERT_TRUE(client->WaitFor("DATASONIC\t"));
    station->GotCH4Record(At(kNoon, 100000000, 1.9));
    std::string got;
    ASSERT_TRUE(client->WaitFor("DATA\t2024-06-15\t12:00:00\t1718452800\t100000000\t128\t"
                                "-19.49065\t24.1731166667\t100\t4\t2.8\t-33.9\t38.0689\t16.78\t"
                                "0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t"
                                "1.9\t",
                                &got))
        << client->Unread();
    EXPECT_NE(std::string::npos,
              got.find("DATAGPS\t1718452800\t100000000\t128\t-19.49065\t24.1731166667\t100\t4\t"
                       "2.8\t-33.9\t38.0689\t16.78\t"));
    // Since got begins after the first record's lines, exactly one GPS line and one sonic line
    // belong to the second record.
    EXPECT_EQ(1u, Count(got, "DATAGPS"));
    EXPECT_EQ(1u, Count(got, "DATASONIC"));
    // The line builder's last time is the second methane record's, nanoseconds included.
    EXPECT_EQ(kNoon, station->Lines().LastSeconds());
    EXPECT_EQ(100000000, station->Lines().LastNanoseconds());
}

TEST_F(FieldRecTest, GPSTypeSettingSwitchesTheReceiverAndIsSaved)
{
    Start();
    // Before any setting, the receiver is the default type at 38400 baud.
    EXPECT_EQ(GPSDevice::kGarmin, station->GPS().GetType());
    EXPECT_EQ(38400, station->GPS().GetBaud());
    client->Send("<nivar><fieldrec><cfg><gpstype>Hemisphere</gpstype></cfg></fieldrec></nivar>\n");
    ASSERT_TRUE(TurnLoopUntil([&] { return station->GPS().GetType() == GPSDevice::kHemisphere; }));
    EXPECT_EQ(57600, station->GPS().GetBaud());
    std::string sent;
    // The pty may deliver the setup sentence in pieces, so received bytes are gathered across loop
    // turns until the whole sentence shows.
    ASSERT_TRUE(TurnLoopUntil([&] {
        sent += gps.Received();
        return sent.find("$JASC,GPRMC,1\r\n") != std::string::npos;
    }));
    // The new type has also been written to the configuration file.
    std::ifstream saved(paths.fieldrec_conf);
    std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("<gpstype>Hemisphere</gpstype>")) << text;
}
namespace {

// The wire form of a TXT record: "key=value" entries in key order, each
// behind its length byte.
std::string Txt(const std::map<std::string, std::string>& pairs)
{
    std::string wire;
    for (const auto& pair : pairs) {
        const std::string entry = pair.first + "=" + pair.second;
        wire += static_cast<char>(entry.size());
        wire += entry;
    }
    return wire;
}

// The destructor destroys the station first, then clears the fake DNS-SD state, so that the next
// test starts with no registrations.
class AnnouncedStation : public FieldRecTest {
protected:
    ~AnnouncedStation() override
    {
        station.reset();
        fakednssd::Fake().Forget();
    }

    // The TXT pairs the station is expected to announce, with the MAC address read from the
    // configured interface.
    std::map<std::string, std::string> TxtOf(const std::string& model, const std::string& type,
                                             const std::string& serial)
    {
        return {{"company", "NIVAR Instruments"}, {"macaddress", NetworkInterface(paths.interface).mac},
                {"model", model}, {"sn", serial}, {"type", type}, {"ver", "1.0.0"}};
    }
};

TEST_F(AnnouncedStation, EveryReadInRegistersAfreshWithTheSerialNumberOfThatMoment)
{
    // The loopback interface exists on every Linux host, so the MAC address lookup succeeds.
    paths.interface = "lo";
    Start();
    // registrations grows with every registration ever made, while Registered() lists only the
    // current ones.
    const size_t before = fakednssd::Fake().registrations.size();
    station->ReadConfig();
    auto held = fakednssd::Fake().Registered();
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ(GetHostName(), held[0].name);
    EXPECT_EQ("_nivar-fieldrec._tcp", held[0].type);
    EXPECT_EQ("local", held[0].domain);
    EXPECT_EQ(paths.port, held[0].port);
    EXPECT_EQ(Txt(TxtOf("FieldRec", "GPS Data Logger", "FR-XXXX")), held[0].txt);

    // A serial number a client sets reaches the record with the next read-in.
    client->Send("<nivar><fieldrec><factory><serialnumber>FR-0042</serialnumber></factory></fieldrec></nivar>\n");
    ASSERT_TRUE(client->WaitFor("<ack>"));
    // The serial number is saved at once, but the announcement keeps the old one until the
    // configuration is read again.
    EXPECT_EQ(Txt(TxtOf("FieldRec", "GPS Data Logger", "FR-XXXX")), fakednssd::Fake().Registered().at(0).txt);
    station->ReadConfig();
    held = fakednssd::Fake().Registered();
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ(Txt(TxtOf("FieldRec", "GPS Data Logger", "FR-0042")), held[0].txt);
    // Two read-ins, two new registrations, and each time the previous one was replaced, since one
    // is held.
    EXPECT_EQ(before + 2, fakednssd::Fake().registrations.size());
}

TEST_F(AnnouncedStation, TurbcalcModeAnnouncesTheFluxComputerToo)
{
    // The third flag turns on the flux-computer mode, which adds a second service under the same
    // name on a port of its own.
    station = std::make_unique<FieldRec>(false, false, true, false, paths);
    station->RegisterServices();
    auto held = fakednssd::Fake().Registered();
    ASSERT_EQ(2u, held.size());
    EXPECT_EQ("_nivar-fieldrec._tcp", held[0].type);
    EXPECT_EQ("_nivar-turbcalc._tcp", held[1].type);
    EXPECT_EQ(held[0].name, held[1].name);
    EXPECT_EQ(50112, held[1].port);
    EXPECT_EQ(Txt(TxtOf("TurbCalc", "TurbCalc Flux Computer", "FR-XXXX")), held[1].txt);
}

// The board's DNS-SD library may tell that its daemon is not running with a
// code of its own: the station's announcement is made once the daemon is up.
TEST_F(AnnouncedStation, ARegistrationRefusedWithACodeOfTheLibrarysOwnIsMadeAgain)
{
    station = std::make_unique<FieldRec>(false, false, false, false, paths);
    // The fake refuses registrations with this code, which the station treats as the daemon not
    // running yet.
    fakednssd::Fake().refuse = -65563;
    station->RegisterServices();
    EXPECT_TRUE(fakednssd::Fake().Registered().empty());
    // The registration appears on later loop turns without another call to RegisterServices.
    ASSERT_TRUE(fakehead::Turn([] { return fakednssd::Fake().Registered().size() == 1; }, 10));
    EXPECT_EQ("_nivar-fieldrec._tcp", fakednssd::Fake().Registered()[0].type);
}

TEST_F(AnnouncedStation, TheConfiguredHeadsDataLinesReachTheClients)
{
    // The fake head is published with a loopback address before Start, so the station's browse
    // finds it while starting.
    fakehead::FakeHead head;
    fakednssd::Instance instance;
    instance.name = "NV5630-0042";
    instance.type = Head::kServiceType;
    instance.port = head.port;
    instance.addresses = {SocketAddress("127.0.0.1")};
    fakednssd::Fake().Publish(instance);
    Start();
    // The head's browse, resolve and address queries answered.
    for (int i = 0; i < 20; ++i)
        PollProcessor::Instance()->Poll(0);

    // Naming the head makes the station connect to it, ask it for output and save the name to the
    // configuration file.
    client->Send("<nivar><fieldrec><cfg><head>NV5630-0042</head></cfg></fieldrec></nivar>\n");
    ASSERT_TRUE(head.WaitForConnections(1));
    ASSERT_TRUE(fakehead::Turn([&] { return head.Received() == CH4Device::kOutputRequest; }));
    EXPECT_NE(std::string::npos, devicetest::ReadFile(paths.fieldrec_conf).find("<head>NV5630-0042</head>"));

    // The recorded head stream is replayed, and the expected lines are built from the parsed
    // records of the same recording.
    const std::string stream = devicetest::DecodeStream(
        devicetest::ReadFile(STATION_SOURCE_DIR "/instruments/tests/data/head_lines.txt"));
    ASSERT_TRUE(head.Send(stream));
    std::string expected;
    for (const DataRecord& record : fakehead::ParseRecords(
             devicetest::ReadFile(STATION_SOURCE_DIR "/instruments/tests/data/head_lines.records")))
        expected += datalines::CH4Line(record);
    std::string got;
    // Waiting for the last expected methane line makes sure every earlier one has arrived.
    const std::string last = expected.substr(expected.rfind("DATACH4\t"));
    ASSERT_TRUE(client->WaitFor(last, &got)) << client->Unread();
    std::string lines;
    // Other line kinds can sit between the methane lines, so only the DATACH4 lines are picked out
    // for the comparison.
    for (size_t at = got.find("DATACH4\t"); at != std::string::npos; at = got.find("DATACH4\t", at + 1))
        lines += got.substr(at, got.find('\n', at) + 1 - at);
    EXPECT_EQ(expected, lines);
}

}  // namespace
