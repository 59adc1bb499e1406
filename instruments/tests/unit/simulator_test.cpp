/*
 * Checks the Simulator, which feeds the real GPS, PPS and sonic drivers as if the devices had sent
 * data. A whole second given to SetTime makes the pulse at once; the GPS sentences and a sonic
 * frame follow when its 10 ms timer fires. The Station listener on all three drivers logs each
 * call in order. The sentence builders are also checked against fixed text for a known time.
 */
#include "simulator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../../../common-c++/tests/support/devicetest.h"

using devicetest::PollUntil;
using devicetest::PtyPair;

namespace {

const int32_t kAt123456 = 1718454896;   // 2024-06-15 12:34:56 UTC

// Every call that reaches the daemon's side, in order.
class Station : public GPSDevice::Listener, public PPSDevice::Listener, public SonicDevice::Listener {
public:
    void GotGPSRecord(const DataRecord& r) override { Note("gps", r.seconds, r.nanoseconds); }
    void GotGPSTime(const struct timespec& t) override { Note("time", t.tv_sec, t.tv_nsec); }
    void GotPPS(const struct timespec& t) override { Note("pps", t.tv_sec, t.tv_nsec); }
    // Logs 1 when the frame's first value is 0.013, the value the expected calls show for a
    // simulated frame.
    void GotSonicRecord(const DataRecord& r) override { Note("sonic", r.values[0] == 0.013, 0); }

    void Note(const char* what, long a, long b)
    {
        calls.push_back(std::string(what) + " " + std::to_string(a) + " " + std::to_string(b));
    }
    std::vector<std::string> calls;
};

class SimulatorTest : public testing::Test {
protected:
    SimulatorTest()
    {
        char pattern[] = "/tmp/simulator-XXXXXX";
        // The PPS device reads from a FIFO in a fresh directory, which the destructor removes.
        dir = mkdtemp(pattern);
        mkfifo((dir + "/pps").c_str(), 0600);
        gps = std::make_unique<GPSDevice>(gps_pty.SlavePath(), GPSDevice::kHemisphere, false);
        pps = std::make_unique<PPSDevice>(dir + "/pps");
        sonic = std::make_unique<SonicDevice>(sonic_pty.SlavePath(), 57600, false);
        gps->SetListener(&station);
        pps->SetListener(&station);
        sonic->SetListener(&station);
        simulator = std::make_unique<Simulator>(*gps, *pps, *sonic);
        // A position sentence takes its date from the time sentence before
        // it: give the driver the date, as a running simulator has.
        const std::string date = Simulator::TimeSentence(kAt123456 - 1, 0);
        // The date sentence goes straight into the GPS driver; clearing the calls afterwards
        // leaves each test only its own.
        gps->GotTTYData(nullptr, date.data(), static_cast<int>(date.size()));
        station.calls.clear();
    }
    ~SimulatorTest() override
    {
        // The simulator goes first, since it was built from the devices, and the PPS device closes
        // its FIFO before the directory is removed.
        simulator.reset();
        pps.reset();
        std::filesystem::remove_all(dir);
    }

    // The simulator feeds the drivers once its 10 ms timer fired.
    void RunTimer()
    {
        // SetTime arms the timer; once it is no longer armed it has fired and fed the drivers.
        ASSERT_TRUE(simulator->IsArmed());
        ASSERT_TRUE(PollUntil([&] { return !simulator->IsArmed(); }));
    }

    std::string dir;
    PtyPair gps_pty;
    PtyPair sonic_pty;
    Station station;
    std::unique_ptr<GPSDevice> gps;
    std::unique_ptr<PPSDevice> pps;
    std::unique_ptr<SonicDevice> sonic;
    std::unique_ptr<Simulator> simulator;
};

}  // namespace

TEST(SimulatorTexts, SentencesForARecordTime)
{
    EXPECT_EQ("$GPGGA,123456.00,1929.439,S,02410.387,E,1,04,2.8,100.00,M,-33.9,M,,0000*6b\r\n",
              Simulator::PositionSentence(kAt123456, 0));
    EXPECT_EQ("$GPRMC,123456.00,A,1929.459,S,02410.381,E,74.00,16.78,150624,0.0,E,A*26\r\n",
              Simulator::TimeSentence(kAt123456, 0));
    EXPECT_EQ("$GPGGA,123456.70,1929.439,S,02410.387,E,1,04,2.8,100.00,M,-33.9,M,,0000*6c\r\n",
              Simulator::PositionSentence(kAt123456, 700000000));
    const int32_t midnight = 1718409600;   // 2024-06-15 00:00:00 UTC
    // A time at midnight still gives six time digits, 000000.00.
    EXPECT_EQ(0u, Simulator::PositionSentence(midnight, 0).find("$GPGGA,000000.00,"));
}

TEST_F(SimulatorTest, WholeSecondGivesPulseThenSentencesAndFrame)
{
    simulator->SetTime(kAt123456, 0);
    // The pulse arrives within SetTime itself, before the timer runs.
    EXPECT_EQ(std::vector<std::string>{"pps 1718454896 0"}, station.calls);
    RunTimer();
    EXPECT_EQ((std::vector<std::string>{"pps 1718454896 0", "gps 1718454896 0", "time 1718454896 0",
                                        "sonic 1 0"}),
              station.calls);
}

TEST_F(SimulatorTest, TenthsGiveAPositionAndAFrameOnly)
{
    simulator->SetTime(kAt123456, 0);
    RunTimer();
    station.calls.clear();
    // At 0.7 s there is no pulse and no time sentence: only a position and a frame.
    simulator->SetTime(kAt123456, 700000000);
    RunTimer();
    EXPECT_EQ((std::vector<std::string>{"gps 1718454896 700000000", "sonic 1 0"}), station.calls);
}

TEST_F(SimulatorTest, WithoutAPulseListenerTheRestIsFedAllTheSame)
{
    // With no PPS listener, the GPS and sonic calls still come, in the same order.
    pps->SetListener(nullptr);
    simulator->SetTime(kAt123456, 0);
    RunTimer();
    EXPECT_EQ((std::vector<std::string>{"gps 1718454896 0", "time 1718454896 0", "sonic 1 0"}),
              station.calls);
}
