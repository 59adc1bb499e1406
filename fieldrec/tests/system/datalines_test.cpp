// The daemon's data lines on the sandbox board: sonic frames written to the
// master of "/dev/ttyO4" reach every client as DATASONIC lines; records handed
// to the central object give DATAGPS, DATASTAT to status subscribers, and the
// merged DATA line with the next sonic frame.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devices.h"
#include "fieldrec.h"
#include "lineclient.h"
#include "program.h"

#include "../../../common-c++/tests/support/devicetest.h"
#include "../../core/tests/loopclient.h"

namespace {

const char kProgram[] = STATION_BINARY_DIR "/fieldrec/fieldrec";
const char kSonicPort[] = "/dev/ttyO4";
constexpr int kPort = 50111;

// The simulator's frame: U 0.013, V 0.048, W 0.008, SOS 346.66, TEMP 25.19.
const std::string kFrame = "\x02Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00,\x03" "11\r\n";

std::string Request(const std::string& inside)
{
    return "<nivar><fieldrec>" + inside + "</fieldrec></nivar>\n";
}

DataRecord Record(int32_t seconds, int32_t nanoseconds, uint32_t diag, std::vector<double> values)
{
    DataRecord record;
    record.seconds = seconds;
    record.nanoseconds = nanoseconds;
    record.diag = diag;
    values.resize(DataRecord::kValueCount, 0.0);
    record.values = values;
    return record;
}

// 2023-11-14 12:00:00 UTC; the sandbox's local zone is UTC.
constexpr int32_t kNoon = 1699963200;

class SonicPort : public testing::Test {
protected:
    SonicPort() : master(harness::PtyMaster::Attach(kSonicPort)) { master.Flush(); }

    harness::PtyMaster master;
};

}  // namespace

TEST_F(SonicPort, EveryClientGetsADataSonicLinePerGoodFrame)
{
    harness::Program daemon(kProgram, {});
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
    std::vector<std::unique_ptr<harness::LineClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<harness::LineClient>("::1", kPort));
        ASSERT_TRUE(clients.back()->ReadLineStartingWith("DATACH4H")) << daemon.Output();
    }

    master.Write(devicetest::DecodeStream(devicetest::ReadFile(STATION_TEST_DIR "/data/sonic.frames")));
    const std::string expected = devicetest::ReadFile(STATION_TEST_DIR "/data/sonic.datasonic");
    const size_t count = std::count(expected.begin(), expected.end(), '\n');
    for (auto& client : clients) {
        std::string received;
        for (size_t i = 0; i < count; ++i) {
            const auto line = client->ReadLine();
            ASSERT_TRUE(line) << "after " << received;
            received += *line + "\n";
        }
        EXPECT_EQ(expected, received);
    }

    daemon.Signal(SIGINT);
    const auto status = daemon.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString() << daemon.Output();
}

namespace {

// The central object built in this process on the sandbox's devices, with
// records handed to it directly where the drivers are not built yet.
class CentralObject : public SonicPort {
protected:
    CentralObject() : station(false, false, false, false) {}

    std::unique_ptr<LoopClient> Connect()
    {
        auto client = std::make_unique<LoopClient>(kPort);
        EXPECT_TRUE(client->Connected());
        EXPECT_TRUE(client->WaitFor("DATACH4H\tSECONDS\tNANOSECONDS\tDIAG\tCH4D\tCH4\tTEMP\tPRESSURE\tRSSI\tDROPRATE\tAUX1\tAUX2\tAUX3\tAUX4\tCHK\n"));
        return client;
    }

    FieldRec station;
};

}  // namespace

TEST_F(CentralObject, StatusSubscribersGetDataStatOnWholeGPSSeconds)
{
    auto subscriber = Connect();
    auto other = Connect();
    subscriber->Send(Request("<output><status>true</status></output>"));
    ASSERT_TRUE(subscriber->WaitFor("DATASTATH\tSECONDS\tNANOSECONDS\tDIAG\tDRIFT\tLASTMINDRIFT\tUSB\tUSBCAPACITY\tUSBFREESPACE\tCHK\n"));
    // output/status changed: every client hears of it.
    ASSERT_TRUE(subscriber->WaitFor("DATAEVENT\tCONFIGCHANGED\n"));
    ASSERT_TRUE(other->WaitFor("DATAEVENT\tCONFIGCHANGED\n"));

    const DataRecord half = Record(kNoon, 500000000, 0x80, {47.12345678, 8.5, 1234.56789});
    const DataRecord whole = Record(kNoon + 1, 0, 0x880, {47.12345678, 8.5, 1234.56789});
    station.GotGPSRecord(half);
    station.GotGPSRecord(whole);

    // Latitude and longitude with twelve significant digits, the rest six.
    const std::string gps_lines =
        "DATAGPS\t1699963200\t500000000\t128\t47.12345678\t8.5\t1234.57\t0\t0\t0\t0\t0\t249\n"
        "DATAGPS\t1699963201\t0\t2176\t47.12345678\t8.5\t1234.57\t0\t0\t0\t0\t0\t170\n";
    // No clock filter or data disk yet: their figures are 0.
    const std::string status_line = "DATASTAT\t1699963201\t0\t2176\t0\t0\t0\t0\t0\t165\n";
    std::string got;
    ASSERT_TRUE(subscriber->WaitFor(status_line, &got)) << subscriber->Unread();
    EXPECT_EQ(gps_lines + status_line, got);
    ASSERT_TRUE(other->WaitFor("\t170\n", &got));
    EXPECT_EQ(gps_lines, got);

    // The unsubscribed client gets no status line, even with the next second.
    station.GotGPSRecord(Record(kNoon + 2, 0, 0, {}));
    ASSERT_TRUE(other->WaitFor("DATAGPS\t1699963202\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t095\n"));
    ASSERT_TRUE(subscriber->WaitFor("DATASTAT\t" + std::to_string(kNoon + 2)));
    EXPECT_EQ(std::string::npos, other->Unread().find("DATASTAT\t"));
}

TEST_F(CentralObject, SonicFrameAfterGPSAndMethaneOfOneTimeMakesOneDataLine)
{
    auto client = Connect();
    const DataRecord gps = Record(kNoon, 0, 0x80, {47.123456789012, -122.5, 1234.56789, 9});
    const DataRecord ch4 = Record(kNoon, 0, 0x20, {1.98, 2.01, 23.5});
    station.GotGPSRecord(gps);
    station.GotCH4Record(ch4);

    master.Write(kFrame);
    const std::string sonic_line =
        "DATASONIC\t0\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t058\n";
    // The local date and time (the sandbox's zone is UTC), the or of the
    // three DIAG words, then GPS, sonic and methane values.
    const std::string data =
        "DATA\t2023-11-14\t12:00:00\t1699963200\t0\t160\t47.123456789\t-122.5\t1234.57\t9\t0\t0\t0\t0\t"
        "0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t1.98\t2.01\t23.5\t0\t0\t0\t0\t0\t0\t0\t072\n";
    std::string got;
    ASSERT_TRUE(client->WaitFor(data, &got)) << client->Unread();
    EXPECT_EQ("DATAGPS\t1699963200\t0\t128\t47.123456789\t-122.5\t1234.57\t9\t0\t0\t0\t0\t064\n"
              "DATACH4\t1699963200\t0\t32\t1.98\t2.01\t23.5\t0\t0\t0\t0\t0\t0\t0\t162\n" +
                  sonic_line + data,
              got);

    // The next frame: a DATASONIC line, no second DATA line for that time.
    master.Write(kFrame);
    ASSERT_TRUE(client->WaitFor(sonic_line, &got));
    EXPECT_EQ(sonic_line, got);
    EXPECT_EQ(kNoon, station.Lines().LastSeconds());
}

TEST_F(CentralObject, PulsesAreKeptForTheClockDiscipline)
{
    harness::PpsFifo pps;
    pps.WritePulse(kNoon, 1500);
    ASSERT_TRUE(TurnLoopUntil([&] { return station.PulseSeen(); }));
    EXPECT_EQ(kNoon, station.PulseTime().tv_sec);
    EXPECT_EQ(1500, station.PulseTime().tv_nsec);
}
