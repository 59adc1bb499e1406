// The daemon on the sandbox board with a methane head on the LAN: a fake head
// announced through the real avahi-daemon as _nivar-nv5630._tcp and named in
// "/etc/fieldrec.conf". The daemon announces itself as _nivar-fieldrec._tcp
// (browsed back here), finds the head by DNS-SD, and sends its records to
// the clients as DATACH4 lines; SIGUSR1 announces and connects afresh, and
// the reboot command closes the head connection. A switch to a second head
// in the middle of a line leaves each head's lines read by its own headers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bonjourclient.h"
#include "ch4device.h"
#include "devices.h"
#include "lineclient.h"
#include "program.h"
#include "records.h"

#include "../../../common-c++/tests/support/devicetest.h"
#include "support/headonthelan.h"

namespace {

const char kProgram[] = STATION_BINARY_DIR "/fieldrec/fieldrec";
const std::string kHeadData = STATION_SOURCE_DIR "/instruments/tests/data/head_lines";
constexpr uint16_t kPort = 50111;

class Browser : public BonjourResolver {
public:
    void AddService(const std::string& name, const std::string& type, const std::string& domain,
                    int interface_index, const std::string& host, const SocketAddress& address,
                    const BonjourTxtMap& txt) override
    {
        BonjourResolver::AddService(name, type, domain, interface_index, host, address, txt);
        if (type == "_nivar-fieldrec._tcp." && address.GetPort() == kPort)
            found.push_back(txt);
    }
    std::vector<BonjourTxtMap> found;
};

std::string HostName()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

class DaemonOnTheLan : public HeadOnTheLan {
protected:
    DaemonOnTheLan() : browsing(&browser) {}

    Browser browser;
    BonjourClient browsing;
};

TEST_F(DaemonOnTheLan, TheDaemonAnnouncesItselfFindsTheHeadAndSendsItsRecords)
{
    harness::ProgramOptions options;
    options.env = {"AVAHI_COMPAT_NOWARN=1"};
    harness::Program daemon(kProgram, {}, options);
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();

    // Announced, with the identity in the TXT record.
    browsing.Browse("_nivar-fieldrec._tcp");
    ASSERT_TRUE(fakehead::Turn([&] { return !browser.found.empty(); })) << daemon.Output();
    ASSERT_NE(nullptr, browser.FindHost(HostName()));
    const BonjourTxtMap txt = browser.found[0];
    EXPECT_EQ((BonjourTxtMap{{"company", "NIVAR Instruments"}, {"macaddress", "02:4e:56:00:00:01"},
                             {"model", "FieldRec"}, {"sn", "FR-0815"}, {"type", "GPS Data Logger"},
                             {"ver", "1.0.0"}}),
              txt);

    // The head is found and asked for its data lines.
    ASSERT_TRUE(head.WaitForConnections(1)) << daemon.Output();
    ASSERT_TRUE(RequestOnNewestConnection());

    harness::LineClient client("::1", kPort);
    ASSERT_TRUE(client.ReadLineStartingWith("DATACH4H"));
    ASSERT_TRUE(head.Send(devicetest::DecodeStream(devicetest::ReadFile(kHeadData + ".txt"))));
    // One line for each record of head_lines.records.
    for (const char* expected : {
             "DATACH4\t1699963200\t0\t0\t1.98765\t2.01234\t23.5\t1013.25\t-42.5\t0.125\t1\t2\t3\t4\t104",
             "DATACH4\t1699963200\t100000000\t32\t1.98765\t2.01234\t23.5\t1013.25\t-42.5\t0.125\t1\t2\t3\t4\t030",
             "DATACH4\t1699963200\t500000000\t544\t1.98765\t2.01234\t23.5\t1013.25\t-42.5\t0.125\t1\t2\t3\t4\t090",
             "DATACH4\t1699963201\t0\t0\t0\t-0.5\t0\t1000\t7\t2\t-3\t0\t0\t9\t008",
             "DATACH4\t1699963201\t100000000\t32\t1.98765\t2.01234\t23.5\t1013.25\t-42.5\t0.125\t1\t2\t3\t4\t031",
         })
        EXPECT_EQ(expected, LineStartingWith(client, "DATACH4\t").value_or("(none)"));

    // SIGUSR1: announced again and the head connection restarted.
    const size_t before = head.connections.size();
    daemon.Signal(SIGUSR1);
    ASSERT_TRUE(head.WaitForConnections(before + 1)) << daemon.Output();
    ASSERT_TRUE(RequestOnNewestConnection());

    // The reboot command closes the head connection before the board restarts.
    client.SendLine("<nivar><fieldrec><cmd><reboot>true</reboot></cmd></fieldrec></nivar>");
    ASSERT_TRUE(fakehead::Turn([&] { return head.PeerClosed(); }));
    EXPECT_TRUE(harness::WaitForShimCall("reboot"));
    const auto status = daemon.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString() << daemon.Output();
}

// GPS sentences for 2023-11-14 12:00:00 and 12:00:01 UTC, the date first.
const char kGPSNoon[] =
    "$GPRMC,120000.00,A,1929.459,S,02410.381,E,0.00,0.00,141123,0.0,E,A*29\r\n"
    "$GPGGA,120000.00,1929.439,S,02410.387,E,1,04,2.8,100.00,M,-33.9,M,,0000*6f\r\n";
const char kGPSNoonAndASecond[] =
    "$GPRMC,120001.00,A,1929.459,S,02410.381,E,0.00,0.00,141123,0.0,E,A*28\r\n"
    "$GPGGA,120001.00,1929.439,S,02410.387,E,1,04,2.8,100.00,M,-33.9,M,,0000*6e\r\n";
// The anemometer's frame: U 0.013, V 0.048, W 0.008, SOS 346.66, TEMP 25.19.
const char kFrame[] = "\x02Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00,\x03" "11\r\n";

class TwoHeadsOnTheLan : public HeadOnTheLan {
protected:
    TwoHeadsOnTheLan()
        : HeadOnTheLan("NV5630 North"),
          gps(harness::PtyMaster::Attach("/dev/ttyO2")),
          sonic(harness::PtyMaster::Attach("/dev/ttyO4")),
          south(true)
    {
        gps.Flush();
        sonic.Flush();
        announcer.Register("NV5630 South", Head::kServiceType, "local", south.port, {{"model", "nv5630"}});
    }

    // The lines of the station's data file that start with the prefix.
    static std::vector<std::string> DataFileLines(const std::string& prefix)
    {
        std::vector<std::string> found;
        const std::string disk = harness::SandboxSetting(harness::kUsbDiskDirEnv);
        for (const auto& entry : std::filesystem::directory_iterator(disk)) {
            std::istringstream content(harness::ReadFile(entry.path()));
            for (std::string line; std::getline(content, line);)
                if (line.rfind(prefix, 0) == 0)
                    found.push_back(line);
        }
        return found;
    }

    // One second of the station: the receiver's time, the head's bytes, then
    // the anemometer's frame that makes the merged line.
    void OneSecond(harness::LineClient& client, const std::string& sentences, fakehead::FakeHead& from,
                   const std::string& head_bytes, const std::string& ch4_line, const std::string& data_line)
    {
        gps.Write(sentences);
        ASSERT_TRUE(LineStartingWith(client, "DATAGPS\t"));
        ASSERT_TRUE(from.Send(head_bytes));
        EXPECT_EQ(ch4_line, LineStartingWith(client, "DATACH4\t").value_or("(none)"));
        sonic.Write(kFrame);
        EXPECT_EQ(data_line, LineStartingWith(client, "DATA\t").value_or("(none)"));
    }

    harness::PtyMaster gps;
    harness::PtyMaster sonic;
    fakehead::FakeHead south;
};

// Switched to another head in the middle of a line, whose columns and
// diagnostic bits come in another order: the half line goes with the first
// connection, and the second head's values are read by its own headers.
TEST_F(TwoHeadsOnTheLan, ASwitchInTheMiddleOfALineKeepsEachHeadsColumns)
{
    harness::ProgramOptions options;
    options.env = {"AVAHI_COMPAT_NOWARN=1"};
    harness::Program daemon(kProgram, {}, options);
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
    ASSERT_TRUE(head.WaitForConnections(1)) << daemon.Output();
    ASSERT_TRUE(RequestOnNewestConnection()) << daemon.Output();
    harness::LineClient client("::1", kPort);
    ASSERT_TRUE(client.ReadLineStartingWith("DATACH4H"));

    // The north head: CH4D, CH4, TEMP, PRESSURE; BADTEMP is bit 1.
    const std::string noon =
        "DATA\t2023-11-14\t12:00:00\t1699963200\t0\t160\t-19.49065\t24.1731166667\t100\t4\t2.8\t-33.9\t0\t0\t"
        "0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t"
        "1.5\t2.5\t20.5\t1001.5\t-40\t0.25\t-999.9\t-999.9\t-999.9\t-999.9\t048";
    ASSERT_NO_FATAL_FAILURE(OneSecond(
        client, kGPSNoon, head,
        "DATAH\tSECONDS\tNANOSECONDS\tDIAG\tCH4D\tCH4\tTEMP\tPRESSURE\tRSSI\tDROPRATE\tCHK\n"
        "DATADIAGH\tBADTEMP\tNOSIGNAL\n"
        "DATA\t1699963200\t0\t1\t1.5\t2.5\t20.5\t1001.5\t-40\t0.25\t075\n"
        "DATA\t1699963201\t0\t1\t1.5",
        "DATACH4\t1699963200\t0\t32\t1.5\t2.5\t20.5\t1001.5\t-40\t0.25\t-999.9\t-999.9\t-999.9\t-999.9\t094", noon));

    // The south head: CH4 before CH4D, PRESSURE before TEMP; BADTEMP is bit 2.
    client.SendLine("<nivar><fieldrec><cfg><head>NV5630 South</head></cfg></fieldrec></nivar>");
    ASSERT_TRUE(south.WaitForConnections(1)) << daemon.Output();
    ASSERT_TRUE(fakehead::Turn([&] { return south.Received() == CH4Device::kOutputRequest; })) << daemon.Output();
    const std::string second =
        "DATA\t2023-11-14\t12:00:01\t1699963201\t0\t160\t-19.49065\t24.1731166667\t100\t4\t2.8\t-33.9\t0\t0\t"
        "0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t"
        "1.6\t2.6\t21.5\t990.5\t-41\t0.5\t-999.9\t-999.9\t-999.9\t-999.9\t228";
    ASSERT_NO_FATAL_FAILURE(OneSecond(
        client, kGPSNoonAndASecond, south,
        "DATAH\tSECONDS\tNANOSECONDS\tDIAG\tCH4\tCH4D\tPRESSURE\tTEMP\tRSSI\tDROPRATE\tCHK\n"
        "DATADIAGH\tNOSIGNAL\tBADTEMP\n"
        "DATA\t1699963201\t0\t2\t2.6\t1.6\t990.5\t21.5\t-41\t0.5\t255\n",
        "DATACH4\t1699963201\t0\t32\t1.6\t2.6\t21.5\t990.5\t-41\t0.5\t-999.9\t-999.9\t-999.9\t-999.9\t017", second));

    // The data file holds the same two lines (written there after the
    // clients got them).
    const std::vector<std::string> both = {noon, second};
    harness::WaitUntil([&] { return DataFileLines("DATA\t") == both; });
    EXPECT_EQ(both, DataFileLines("DATA\t"));

    daemon.Signal(SIGINT);
    const auto status = daemon.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString() << daemon.Output();
}

}  // namespace
