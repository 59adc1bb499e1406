// The daemon on the sandbox board with a methane head on the LAN: a fake head
// announced through the real avahi-daemon as _nivar-nv5630._tcp and named in
// "/etc/fieldrec.conf". The daemon announces itself as _nivar-fieldrec._tcp
// (browsed back here), finds the head by DNS-SD, and sends its records to
// the clients as DATACH4 lines; SIGUSR1 announces and connects afresh, and
// the reboot command closes the head connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bonjourclient.h"
#include "ch4device.h"
#include "datalines.h"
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
    for (const DataRecord& record : fakehead::ParseRecords(devicetest::ReadFile(kHeadData + ".records"))) {
        std::string expected = datalines::CH4Line(record);
        expected.pop_back();
        EXPECT_EQ(expected, LineStartingWith(client, "DATACH4\t").value_or("(none)"));
    }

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

}  // namespace
