#include "gpsdevice.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "timestamp.h"
#include "../../../common-c++/tests/support/devicetest.h"

using devicetest::PollUntil;
using devicetest::PtyPair;

namespace {

const std::string kPosition = "$GPGGA,123456.70,1929.439,S,02410.387,E,1,04,2.8,100.00,M,-33.9,M,,0000*6c\r\n";
// The date a position needs before it gives a record: 2024-06-15.
const std::string kTime = "$GPRMC,123456.00,A,1929.459,S,02410.381,E,74.00,16.78,150624,0.0,E,A*26\r\n";

// Whether `expiry` lies `delay_ms` after some moment from `before` to now: a
// timer armed in between, however long the steps in between took.
::testing::AssertionResult ArmedFor(int expiry, int before, int delay_ms)
{
    const int earliest = PollProcessor::ClockAdd(before, delay_ms);
    const int latest = PollProcessor::ClockAdd(PollProcessor::Now(), delay_ms);
    if (PollProcessor::ClockDiff(expiry, earliest) >= 0 && PollProcessor::ClockDiff(latest, expiry) >= 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expires " << PollProcessor::ClockDiff(expiry, before)
                                         << " ms after the moment before it was armed, "
                                         << PollProcessor::ClockDiff(expiry, PollProcessor::Now())
                                         << " ms from now; armed for " << delay_ms << " ms";
}

std::string Stream(const char* file)
{
    return devicetest::DecodeStream(devicetest::ReadFile(std::string(STATION_TEST_DIR "/data/") + file));
}

// Every listener call as one line, in the form of the .records files.
class Recorder : public GPSDevice::Listener {
public:
    void GotGPSRecord(const DataRecord& record) override
    {
        std::ostringstream line;
        line.imbue(std::locale::classic());
        line << "record time=";
        TimespecPrint(line, {record.seconds, record.nanoseconds});
        line << " diag=" << record.diag << " values=" << std::setprecision(10);
        for (int i = 0; i < record.ValueCount(); ++i)
            line << (i ? " " : "") << record.values[i];
        calls.push_back(line.str());
    }
    void GotGPSTime(const struct timespec& utc) override
    {
        std::ostringstream line;
        line << "time ";
        TimespecPrint(line, utc);
        calls.push_back(line.str());
    }
    void GotGPSTimeInvalid() override { calls.push_back("invalid"); }

    std::vector<std::string> calls;
};

class GPSDeviceTest : public testing::Test {
protected:
    void Feed(GPSDevice& device, const std::string& bytes)
    {
        device.GotTTYData(nullptr, bytes.data(), static_cast<int>(bytes.size()));
    }

    // What the driver wrote to the port, once `count` bytes arrived.
    std::string Sent(size_t count)
    {
        PollUntil([&] {
            sent += pty.Received();
            return sent.size() >= count;
        });
        std::string taken = sent.substr(0, count);
        sent.erase(0, count);
        return taken;
    }

    // What arrives while the loop turns a while; for checks that nothing does.
    std::string SentLater()
    {
        devicetest::TurnLoop(20);
        sent += pty.Received();
        return std::exchange(sent, std::string());
    }

    PtyPair pty;
    Recorder recorder;
    std::string sent;
};

}  // namespace

TEST_F(GPSDeviceTest, GoldenSentencesThroughThePort)
{
    const std::vector<std::string> expected = devicetest::SplitLines(devicetest::ReadFile(STATION_TEST_DIR "/data/gps_nmea.records"));
    GPSDevice device(pty.SlavePath(), GPSDevice::kGarmin, false);
    EXPECT_EQ(nullptr, device.SetListener(&recorder));
    pty.Send(Stream("gps_nmea.txt"));
    // The file's last sentence is good: once its record is in, all came through.
    PollUntil([&] { return recorder.calls.size() >= expected.size(); });
    EXPECT_EQ(expected, recorder.calls);
    // The Garmin answer ended the search at 38400 baud: no rate change asked.
    EXPECT_EQ(GPSDevice::kIdle, device.GetSearchState());
    EXPECT_FALSE(device.IsArmed());
    EXPECT_EQ(Stream("garmin_setup.txt"), SentLater());
}

TEST_F(GPSDeviceTest, SetupOfEachMake)
{
    const std::string garmin = Stream("garmin_setup.txt");
    const std::string hemisphere = Stream("hemisphere_setup.txt");
    const std::string hemisphere_show =
        "$JSHOW\r\n$JSHOW,ASC\r\n$JSHOW,BIN\r\n$JSHOW,CONF\r\n$JSHOW,GP\r\n$JSHOW,THISPORT\r\n";
    struct Case {
        int type;
        bool verbose;
        std::string setup;
        int baud;
        int state;
        bool armed;
    } cases[] = {
        {GPSDevice::kGarmin, false, garmin, 38400, GPSDevice::kSearching, true},
        {GPSDevice::kGarmin, true, garmin + "$PGRMCE\r\n", 38400, GPSDevice::kSearching, true},
        {GPSDevice::kHemisphere, false, hemisphere, 57600, GPSDevice::kIdle, false},
        {GPSDevice::kHemisphere, true, hemisphere + hemisphere_show, 57600, GPSDevice::kIdle, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " verbose " << c.verbose);
        GPSDevice device(pty.SlavePath(), c.type, c.verbose);
        EXPECT_EQ(c.setup, Sent(c.setup.size()));
        EXPECT_EQ(c.baud, device.GetBaud());
        EXPECT_EQ(c.state, device.GetSearchState());
        EXPECT_EQ(c.armed, device.IsArmed());
        EXPECT_EQ("", SentLater());
    }

    // An unknown make is kept but gets no set-up; switching makes starts afresh.
    GPSDevice device(pty.SlavePath(), 7, false);
    EXPECT_EQ(7, device.GetType());
    EXPECT_EQ("", SentLater());
    device.SetType(GPSDevice::kHemisphere);
    EXPECT_EQ(hemisphere, Sent(hemisphere.size()));
    EXPECT_EQ(57600, device.GetBaud());
    device.SetType(GPSDevice::kGarmin);
    EXPECT_EQ(garmin, Sent(garmin.size()));
    EXPECT_EQ(38400, device.GetBaud());
    EXPECT_TRUE(device.IsArmed());
}

TEST_F(GPSDeviceTest, GarminAnsweringAt4800IsMovedTo38400)
{
    const std::string garmin = Stream("garmin_setup.txt");
    GPSDevice device(pty.SlavePath(), GPSDevice::kGarmin, true);
    device.SetListener(&recorder);
    EXPECT_EQ(garmin + "$PGRMCE\r\n", Sent(garmin.size() + 9));

    testing::internal::CaptureStdout();
    const int before = PollProcessor::Now();
    device.HandleTimeout();   // 5 s without an answer at 38400
    EXPECT_EQ(4800, device.GetBaud());
    EXPECT_EQ(garmin + "$PGRMCE\r\n", Sent(garmin.size() + 9));
    Feed(device, kPosition);
    EXPECT_EQ("GPS: trying 4800 baud\nGPS: " + kPosition.substr(0, kPosition.size() - 2) + "\n",
              testing::internal::GetCapturedStdout());
    // Asked to move while the port is still at 4800, then followed 2 s later.
    EXPECT_EQ("$PGRMI,,,,,,,R\r\n", Sent(16));
    EXPECT_EQ(4800, device.GetBaud());
    EXPECT_EQ(GPSDevice::kSwitching, device.GetSearchState());
    EXPECT_TRUE(device.IsArmed());
    EXPECT_TRUE(ArmedFor(device.GetExpiry(), before, GPSDevice::kSwitchDelayMs));
    device.HandleTimeout();
    EXPECT_EQ(38400, device.GetBaud());
    EXPECT_EQ(GPSDevice::kSwitching, device.GetSearchState());
    // No date yet, so the position gave no record.
    EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(GPSDeviceTest, GarminThatNeverAnswersEndsAt38400)
{
    const std::string garmin = Stream("garmin_setup.txt");
    GPSDevice device(pty.SlavePath(), GPSDevice::kGarmin, true);
    device.SetListener(&recorder);
    Sent(garmin.size() + 9);
    const int first_expiry = device.GetExpiry();

    testing::internal::CaptureStdout();
    const int rates[] = {4800, 9600, 19200, 38400};
    for (int step = 0; step < 4; ++step) {
        device.HandleTimeout();
        EXPECT_EQ(rates[step], device.GetBaud());
        EXPECT_EQ(garmin + "$PGRMCE\r\n", Sent(garmin.size() + 9));
        if (step < 3) {
            // A fixed period from the previous expiry, not from now.
            EXPECT_EQ(first_expiry + (step + 1) * GPSDevice::kSearchPeriodMs, device.GetExpiry());
            EXPECT_EQ(GPSDevice::kSearching, device.GetSearchState());
        }
    }
    EXPECT_EQ("GPS: trying 4800 baud\nGPS: trying 9600 baud\nGPS: trying 19200 baud\n"
              "GPS: baud search failed\nGPS: defaulting to 38400 baud\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(GPSDevice::kIdle, device.GetSearchState());
    device.HandleTimeout();   // idle: nothing more
    EXPECT_EQ("", SentLater());
}

TEST_F(GPSDeviceTest, SearchFromAnUnusualRateAndItsEnds)
{
    const std::string garmin = Stream("garmin_setup.txt");
    GPSDevice device(pty.SlavePath(), GPSDevice::kGarmin, false);
    Sent(garmin.size());
    device.SetBaud(115200);
    device.HandleTimeout();
    EXPECT_EQ(38400, device.GetBaud());
    EXPECT_EQ(GPSDevice::kSearching, device.GetSearchState());
    Sent(garmin.size());

    // Without a listener nothing is parsed, so the search goes on.
    Feed(device, kPosition);
    EXPECT_EQ(GPSDevice::kSearching, device.GetSearchState());
    // A sentence with a bad checksum still shows the rate is right; a
    // Garmin set-up answer does as well.
    device.SetListener(&recorder);
    std::string bad = kPosition;
    bad[bad.size() - 3] = '0';
    Feed(device, bad);
    EXPECT_EQ(GPSDevice::kIdle, device.GetSearchState());
    EXPECT_TRUE(recorder.calls.empty());
    device.Start();
    Sent(garmin.size());
    Feed(device, "$PGRMC,A,,100,,,,,,A,8,1,2,4,30\r\n");
    EXPECT_EQ(GPSDevice::kIdle, device.GetSearchState());
    EXPECT_FALSE(device.IsArmed());
    EXPECT_EQ("", SentLater());
}

TEST_F(GPSDeviceTest, OverlongLineIsDroppedWithOneMessage)
{
    GPSDevice device(pty.SlavePath(), GPSDevice::kHemisphere, false);
    device.SetListener(&recorder);
    Feed(device, kTime);
    testing::internal::CaptureStdout();
    Feed(device, std::string(GPSDevice::kMaxLine + 1, '$'));
    Feed(device, std::string(5000, 'G') + kPosition);
    // Garbage without line ends: the same message, held back.
    for (int i = 0; i < 100; ++i)
        Feed(device, std::string(GPSDevice::kMaxLine + 1, 'x') + "\r");
    Feed(device, kPosition);
    EXPECT_EQ("GPSDevice: " + pty.SlavePath() + ": line longer than 1024 bytes dropped\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(2u, recorder.calls.size());
}

TEST_F(GPSDeviceTest, LineStartsAfreshWhenTheListenerThrows)
{
    struct Failing : GPSDevice::Listener {
        void GotGPSRecord(const DataRecord&) override { throw std::runtime_error("listener failed"); }
    } failing;
    GPSDevice device(pty.SlavePath(), GPSDevice::kHemisphere, false);
    device.SetListener(&failing);
    Feed(device, kTime);
    EXPECT_THROW(Feed(device, kPosition), std::runtime_error);
    EXPECT_EQ(&failing, device.SetListener(&recorder));
    Feed(device, kPosition);
    EXPECT_EQ(1u, recorder.calls.size());
}

TEST_F(GPSDeviceTest, RefusedRateFails)
{
    GPSDevice device(pty.SlavePath(), GPSDevice::kHemisphere, false);
    testing::internal::CaptureStderr();
    try {
        device.SetBaud(14400);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("Unable to configure GPS: " + pty.SlavePath(), e.what());
    }
    testing::internal::GetCapturedStderr();
}

// A port that hangs up is closed at once and opened again a second later,
// the receiver set up afresh for the make chosen meanwhile; its sentences
// come back. While it is closed nothing is written and no rate is set.
TEST_F(GPSDeviceTest, HungUpPortIsOpenedAgainAndTheReceiverSetUpAfresh)
{
    devicetest::DeviceLink link;
    link.PointTo(pty.SlavePath());
    GPSDevice device(link.Path(), GPSDevice::kHemisphere, false);
    device.SetListener(&recorder);
    const std::string hemisphere = Stream("hemisphere_setup.txt");
    EXPECT_EQ(hemisphere, Sent(hemisphere.size()));

    PtyPair again;
    link.PointTo(again.SlavePath());
    testing::internal::CaptureStdout();
    pty.CloseMaster();
    ASSERT_TRUE(PollUntil([&] { return !device.Port().IsOpen(); }));
    device.SetType(GPSDevice::kGarmin);
    EXPECT_EQ(0, device.GetBaud());
    device.SetBaud(4800);
    EXPECT_FALSE(device.IsArmed());

    ASSERT_TRUE(PollUntil([&] { return device.Port().IsOpen(); }));
    const std::string garmin = Stream("garmin_setup.txt");
    std::string setup;
    ASSERT_TRUE(PollUntil([&] {
        setup += again.Received();
        return setup.size() >= garmin.size();
    }));
    EXPECT_EQ(garmin, setup);
    EXPECT_EQ(38400, device.GetBaud());
    EXPECT_EQ(GPSDevice::kSearching, device.GetSearchState());

    again.Send(kTime + kPosition);
    ASSERT_TRUE(PollUntil([&] { return recorder.calls.size() >= 2; }));
    EXPECT_EQ("time 1718454896.000000000", recorder.calls[0]);
    EXPECT_EQ("GPSDevice: " + link.Path() + ": hang-up; closed, opened again in 1 s\n" +
                  "GPSDevice: " + link.Path() + ": open again\n",
              testing::internal::GetCapturedStdout());
}

// A port that cannot be opened again is tried after waits that double up to
// 30 s, the failure said once; when it is back, the waits go on from where
// they were until it has stayed up.
TEST_F(GPSDeviceTest, PortThatStaysAwayIsTriedAgainLessOften)
{
    devicetest::DeviceLink link;
    link.PointTo(pty.SlavePath());
    GPSDevice device(link.Path(), GPSDevice::kHemisphere, false);
    Sent(Stream("hemisphere_setup.txt").size());
    link.Remove();
    testing::internal::CaptureStdout();
    const int before = PollProcessor::Now();
    pty.CloseMaster();
    ASSERT_TRUE(PollUntil([&] { return !device.Port().IsOpen(); }));
    DeviceRecovery& recovery = device.Port().Recovery();
    EXPECT_EQ(DeviceRecovery::kFirstDelayMs, recovery.Delay());
    EXPECT_TRUE(ArmedFor(recovery.GetExpiry(), before, 1000));

    // The tries, as the timer would make them.
    const int waits[] = {2000, 4000, 8000, 16000, 30000, 30000};
    for (int wait : waits) {
        recovery.HandleTimeout();
        EXPECT_EQ(wait, recovery.Delay());
        EXPECT_TRUE(recovery.Waiting());
        EXPECT_FALSE(device.Port().IsOpen());
    }
    PtyPair again;
    link.PointTo(again.SlavePath());
    recovery.HandleTimeout();
    EXPECT_TRUE(device.Port().IsOpen());
    EXPECT_FALSE(recovery.Waiting());
    EXPECT_EQ(DeviceRecovery::kLongestDelayMs, recovery.Delay());
    const std::string missing = "GPSDevice: " + link.Path() + ": LinuxTTY: Unable to open tty device: " +
                                link.Path() + ": No such file or directory; next try in ";
    EXPECT_EQ("GPSDevice: " + link.Path() + ": hang-up; closed, opened again in 1 s\n" + missing + "2 s\n" +
                  missing + "30 s (repeated 5 more times)\n" + "GPSDevice: " + link.Path() + ": open again\n",
              testing::internal::GetCapturedStdout());
}

// The rate search's timer may come before the reader sees the hang-up: the
// port that no longer takes a rate is closed like one that hung up, rather
// than the error ending the program.
TEST_F(GPSDeviceTest, RateSearchOnAHungUpPortClosesIt)
{
    GPSDevice device(pty.SlavePath(), GPSDevice::kGarmin, false);
    pty.CloseMaster();
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(device.HandleTimeout());
    EXPECT_FALSE(device.Port().IsOpen());
    EXPECT_EQ("GPSDevice: " + pty.SlavePath() +
                  ": LinuxTTYControl: Unable to get configuration for tty device: Input/output error; closed, "
                  "opened again in 1 s\n",
              testing::internal::GetCapturedStdout());
}
