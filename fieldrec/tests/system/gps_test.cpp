// The GPS receiver and the clock on the sandbox board: the daemon sets up the
// receiver on "/dev/ttyO2", turns its sentences into DATAGPS lines for every
// client, and steers the clock from PPS pulses and GPS times through the
// calls the shim records.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "datalines.h"
#include "devices.h"
#include "lineclient.h"
#include "program.h"
#include "records.h"
#include "simulator.h"
#include "timestamp.h"

#include "../../../common-c++/tests/support/devicetest.h"

namespace {

const char kProgram[] = STATION_BINARY_DIR "/fieldrec/fieldrec";
const char kGPSPort[] = "/dev/ttyO2";
constexpr int kPort = 50111;
const int32_t kSecond = 1718454896;   // 2024-06-15 12:34:56 UTC

std::string Data(const std::string& path)
{
    return devicetest::ReadFile(path);
}

std::string PulseText(int32_t seconds, int32_t nanoseconds)
{
    std::ostringstream text;
    TimespecPrint(text, {seconds, nanoseconds});
    return "PPS: " + text.str() + "\n";
}

class GPSPort : public testing::Test {
protected:
    GPSPort() : master(harness::PtyMaster::Attach(kGPSPort)) { master.Flush(); }

    // What the daemon sends a Garmin receiver on start.
    static std::string GarminSetup(bool verbose)
    {
        return devicetest::DecodeStream(Data(STATION_SOURCE_DIR "/instruments/tests/data/garmin_setup.txt")) +
               (verbose ? "$PGRMCE\r\n" : "");
    }

    void Stop(harness::Program& daemon)
    {
        daemon.Signal(SIGINT);
        const auto status = daemon.Wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->Success()) << status->ToString() << daemon.Output();
    }

    size_t CountRuns(const std::string& program)
    {
        size_t count = 0;
        for (const auto& call : harness::ReadShimCalls())
            count += call.call == "run" && call.Get("program") == program;
        return count;
    }

    harness::PtyMaster master;
};

}  // namespace

TEST_F(GPSPort, ReceiverIsSetUpAndItsPositionsReachEveryClient)
{
    harness::Program daemon(kProgram, {});
    const auto setup = master.ReadThrough("$PGRMC,,,,,,,,,,8,,2,0\r\n");
    ASSERT_TRUE(setup) << daemon.Output();
    EXPECT_EQ(GarminSetup(false), *setup);
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
    harness::LineClient first("::1", kPort);
    harness::LineClient second("::1", kPort);
    ASSERT_TRUE(first.ReadLineStartingWith("DATACH4H"));
    ASSERT_TRUE(second.ReadLineStartingWith("DATACH4H"));

    master.Write(devicetest::DecodeStream(Data(STATION_SOURCE_DIR "/fieldrec/tests/data/gps.nmea")));
    const std::vector<std::string> expected =
        devicetest::SplitLines(Data(STATION_SOURCE_DIR "/fieldrec/tests/data/gps.datagps"));
    for (harness::LineClient* client : {&first, &second}) {
        std::vector<std::string> got;
        for (size_t i = 0; i < expected.size(); ++i) {
            const auto line = client->ReadLineStartingWith("DATAGPS\t");
            ASSERT_TRUE(line) << "after " << got.size() << " lines";
            got.push_back(*line);
        }
        EXPECT_EQ(expected, got);
    }
    // The receiver answered at 38400 baud: it is not asked to change rate.
    EXPECT_EQ("", master.Read(std::chrono::milliseconds(200)));
    Stop(daemon);
}

TEST_F(GPSPort, ClockFollowsThePulsesAndIsSteppedOnAWholeSecondOff)
{
    harness::PpsFifo pps;
    harness::Program daemon(kProgram, {"-d"});
    ASSERT_TRUE(master.ReadThrough(GarminSetup(true))) << daemon.Output();
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
    harness::LineClient client("::1", kPort);
    client.SendLine("<nivar><fieldrec><output><status>true</status></output></fieldrec></nivar>");
    ASSERT_TRUE(client.ReadLineStartingWith("DATASTATH"));

    // Each pulse is seen before the time sentence of its second is sent.
    auto second = [&](int32_t gps, int32_t pulse_s, int32_t pulse_ns) {
        pps.WritePulse(pulse_s, pulse_ns);
        ASSERT_TRUE(daemon.WaitForOutput(PulseText(pulse_s, pulse_ns))) << daemon.Output();
        master.Write(Simulator::TimeSentence(gps, 0));
    };

    // The first GPS time after a pulse hands the clock over from NTP to us.
    second(kSecond, kSecond - 1, 999700000);
    ASSERT_TRUE(harness::WaitForShimCall("run", [](const harness::ShimCall& call) {
        return call.Get("program") == "/etc/rc.d/init.d/ptpd" && call.Get("arg1") == "restartgps";
    })) << daemon.Output();
    EXPECT_EQ(1u, CountRuns("/usr/bin/systemctl"));

    // Then a pair of samples, 300 and 200 us early: the frequency follows the
    // smaller, -300 us (p -30000, i -1500).
    second(kSecond + 1, kSecond, 999700000);
    second(kSecond + 2, kSecond + 1, 999800000);
    const auto adjust = harness::WaitForShimCall("adjtimex");
    ASSERT_TRUE(adjust) << daemon.Output();
    EXPECT_EQ("2047500", adjust->Get("freq"));
    EXPECT_TRUE(daemon.WaitForOutput(" count=2 drift=-300000 adj=-31500 p=-30000 i=-1500 adj=-31500 freq=2047500\n"));

    // The status line carries the last sample and the pair's minimum in us.
    master.Write(Simulator::PositionSentence(kSecond + 2, 0));
    const auto status = client.ReadLineStartingWith("DATASTAT\t");
    ASSERT_TRUE(status);
    const std::vector<std::string> fields = devicetest::TabFields(*status);
    ASSERT_EQ(10u, fields.size()) << *status;
    EXPECT_EQ(std::to_string(kSecond + 2), fields[1]);
    EXPECT_EQ("-200", fields[4]);
    EXPECT_EQ("-300", fields[5]);

    // A pulse two seconds off resets the filter and steps the clock to the GPS
    // second plus the time since the pulse: the system time, then the
    // hardware clock to the same second.
    const time_t before = time(nullptr);
    second(kSecond + 3, kSecond + 1, 0);
    const auto step = harness::WaitForShimCall("settimeofday");
    ASSERT_TRUE(step) << daemon.Output();
    const long long stepped_to = std::atoll(step->Get("sec").c_str());
    EXPECT_GE(stepped_to, before + 2);
    EXPECT_LE(stepped_to, time(nullptr) + 2);
    const auto hardware = harness::WaitForShimCall("ioctl");
    ASSERT_TRUE(hardware) << daemon.Output();
    const time_t stepped = static_cast<time_t>(stepped_to);
    struct tm utc;
    gmtime_r(&stepped, &utc);
    EXPECT_EQ("RTC_SET_TIME", hardware->Get("request"));
    EXPECT_EQ((std::vector<int>{utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec}),
              (std::vector<int>{std::stoi(hardware->Get("year")), std::stoi(hardware->Get("month")),
                                std::stoi(hardware->Get("day")), std::stoi(hardware->Get("hour")),
                                std::stoi(hardware->Get("minute")), std::stoi(hardware->Get("second"))}));
    EXPECT_EQ("0", hardware->Get("result"));
    ASSERT_TRUE(harness::WaitForShimCall("adjtimex", [](const harness::ShimCall& call) {
        return call.Get("freq") == "0";
    })) << daemon.Output();

    // The station goes on: positions still reach the client.
    master.Write(Simulator::PositionSentence(kSecond + 3, 0));
    const auto position = client.ReadLineStartingWith("DATAGPS\t");
    ASSERT_TRUE(position) << daemon.Output();
    EXPECT_EQ(std::to_string(kSecond + 3), devicetest::TabFields(*position)[1]);
    EXPECT_EQ(1u, CountRuns("/usr/bin/systemctl"));
    Stop(daemon);
    EXPECT_EQ(std::string::npos, daemon.Output().find("Unable to step the clock")) << daemon.Output();
}

// A board whose clock refuses to be set: the system time (settimeofday) or
// the hardware clock. Each step fails; the failure is reported once, with a
// count at the end, and the station goes on measuring.
TEST_F(GPSPort, ClockThatCannotBeSetIsReportedOnceAndTheStationGoesOn)
{
    struct Case {
        const char* refuse;
        const char* message;
    } cases[] = {
        {"settimeofday", "Unable to step the clock: Unable to set system time: Operation not permitted\n"},
        {"RTC_SET_TIME", "Unable to step the clock: Unable to set hardware clock: Input/output error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refuse);
        master.Flush();
        const size_t calls = harness::ReadShimCalls().size();
        harness::PpsFifo pps;
        harness::ProgramOptions options;
        options.env = {std::string("STATION_SHIM_REFUSE=") + c.refuse};
        harness::Program daemon(kProgram, {"-d"}, options);
        ASSERT_TRUE(master.ReadThrough(GarminSetup(true))) << daemon.Output();
        ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
        harness::LineClient client("::1", kPort);
        ASSERT_TRUE(client.ReadLineStartingWith("DATACH4H"));

        // The hand-over from NTP, then three steps: every pulse two seconds off.
        for (int32_t i = 0; i < 4; ++i) {
            pps.WritePulse(kSecond + i - 2, 0);
            ASSERT_TRUE(daemon.WaitForOutput(PulseText(kSecond + i - 2, 0))) << daemon.Output();
            master.Write(Simulator::TimeSentence(kSecond + i, 0));
            if (i > 0) {
                ASSERT_TRUE(harness::WaitUntil([&] {
                    size_t steps = 0;
                    const auto all = harness::ReadShimCalls();
                    for (size_t k = calls; k < all.size(); ++k)
                        steps += all[k].call == "adjtimex";
                    return steps == static_cast<size_t>(i);
                })) << daemon.Output();
            }
        }
        master.Write(Simulator::PositionSentence(kSecond + 3, 0));
        const auto position = client.ReadLineStartingWith("DATAGPS\t");
        ASSERT_TRUE(position) << daemon.Output();
        EXPECT_TRUE(daemon.Running());
        Stop(daemon);

        const std::string output = daemon.Output();
        const size_t first = output.find(c.message);
        ASSERT_NE(std::string::npos, first) << output;
        EXPECT_EQ(std::string::npos, output.find(c.message, first + 1)) << output;
        const std::string count = std::string(c.message, std::strlen(c.message) - 1) + " (repeated 2 more times)\n";
        EXPECT_NE(std::string::npos, output.find(count)) << output;
    }
}

// Another PTP master configured ("-g" or "-p"), or simulation mode: pulses and
// GPS times arrive, but no service is stopped or restarted and the clock is
// neither slewed nor stepped.
TEST_F(GPSPort, ClockIsLeftAloneForAnotherMasterAndInSimulation)
{
    struct Case {
        const char* ptpd_options;   // nullptr: no options file
        std::vector<std::string> args;
    } cases[] = {
        {"PTPD_OPTS=\"-g\"", {"-d"}},
        {"PTPD_OPTS=\"-p -i br0\"", {"-d"}},
        {nullptr, {"-d", "-x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ptpd_options ? c.ptpd_options : "simulation");
        ASSERT_EQ(0, system("mkdir -p /etc/sysconfig && rm -f /etc/sysconfig/ptpd"));
        if (c.ptpd_options)
            std::ofstream("/etc/sysconfig/ptpd") << c.ptpd_options << "\n";
        const size_t calls = harness::ReadShimCalls().size();
        {
            master.Flush();
            harness::PpsFifo pps;
            harness::Program daemon(kProgram, c.args);
            ASSERT_TRUE(master.ReadThrough(GarminSetup(true))) << daemon.Output();
            for (int32_t i = 0; i < 4; ++i) {
                pps.WritePulse(kSecond + i - 1, i == 3 ? 0 : 999700000);
                ASSERT_TRUE(daemon.WaitForOutput(PulseText(kSecond + i - 1, i == 3 ? 0 : 999700000)))
                    << daemon.Output();
                master.Write(Simulator::TimeSentence(kSecond + i, 0));
            }
            // The pulse after the last time sentence is seen once that sentence was handled.
            pps.WritePulse(kSecond + 10, 0);
            ASSERT_TRUE(daemon.WaitForOutput(PulseText(kSecond + 10, 0))) << daemon.Output();
            Stop(daemon);
        }
        EXPECT_EQ(calls, harness::ReadShimCalls().size());
    }
    ASSERT_EQ(0, system("rm -f /etc/sysconfig/ptpd"));
}
