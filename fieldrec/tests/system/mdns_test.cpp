// The daemon and the LAN's mDNS side on the sandbox board: a host with only
// IPv4 that announces many services of the head's type, whose IPv6 addresses
// are never answered, and an avahi-daemon that restarts under the daemon
// while its head moves to another port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "bonjourclient.h"
#include "ch4device.h"
#include "lineclient.h"
#include "program.h"

#include "../../../common-c++/tests/support/mdnslan.h"
#include "support/headonthelan.h"

namespace {

const char kProgram[] = STATION_BINARY_DIR "/fieldrec/fieldrec";
constexpr uint16_t kPort = 50111;

std::string HostName()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// The daemon's threads and descriptors, the most seen so far.
struct Usage {
    explicit Usage(pid_t pid) : pid(std::to_string(pid)) {}
    void Sample()
    {
        threads = std::max(threads, mdnslan::Threads(pid));
        descriptors = std::max(descriptors, mdnslan::Descriptors(pid));
    }
    std::string pid;
    int threads = 0;
    int descriptors = 0;
};

// 90 services on a host with only IPv4 leave the daemon with as many address
// queries that are never answered, nearly all of its DNS-SD pool. The daemon
// still finds its head, announced after them, and lets go of every one of
// them at its deadline.
TEST(DaemonOnTheMdnsLan, ManyIPv4OnlyServicesHoldTheirSlotsNoLongerThanTheDeadline)
{
    constexpr int kServices = 90;
    fakehead::FakeHead head(true);
    std::ofstream("/etc/fieldrec.conf") << "<nivar><fieldrec><cfg><head>NV5630 Late</head></cfg></fieldrec></nivar>\n";
    harness::ProgramOptions options;
    options.env = {"AVAHI_COMPAT_NOWARN=1"};
    harness::Program daemon(kProgram, {}, options);
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
    // Its own registration and the head's browse (a thread of the library's
    // for each), beside the loop's and the one that calls the library.
    Usage before(daemon.pid());
    ASSERT_TRUE(harness::WaitUntil([&] {
        before.Sample();
        return before.threads == 4;
    })) << before.threads;

    mdnslan::Ipv4OnlyHost host(kServices, Head::kServiceType);
    Usage most(daemon.pid());
    ASSERT_TRUE(fakehead::Turn([&] {
        most.Sample();
        return mdnslan::Threads(most.pid) == before.threads + kServices;
    })) << most.threads << " threads\n" << host.Output();

    BonjourResolver quiet;
    BonjourClient announcer(&quiet);
    announcer.Register("NV5630 Late", Head::kServiceType, "local", head.port, {{"model", "nv5630"}});
    ASSERT_TRUE(fakehead::Turn([&] {
        most.Sample();
        return head.Accept() > 0;
    })) << daemon.Output();

    // At the deadline the daemon is back to what it held before, with the
    // head's connection and the lookups that follow its head: its resolve
    // and two address queries.
    constexpr int kFollowing = 3;
    Usage after(daemon.pid());
    EXPECT_TRUE(fakehead::Turn(
        [&] {
            most.Sample();
            after = Usage(daemon.pid());
            after.Sample();
            // At most: what start-up held a moment longer is not counted against it.
            return after.threads == before.threads + kFollowing &&
                   after.descriptors <= before.descriptors + 1 + 5 * kFollowing;
        },
        120))
        << after.threads << " threads, " << after.descriptors << " descriptors; before: " << before.threads
        << " threads, " << before.descriptors << " descriptors";
    // One thread and five descriptors for each slot of the head's pool at
    // the most (its browse holds one of the 100), and the head's connection.
    EXPECT_LE(most.threads, before.threads + 99);
    EXPECT_LE(most.descriptors, before.descriptors + 1 + 5 * 99);

    // The daemon still serves its clients.
    harness::LineClient client("::1", kPort);
    EXPECT_TRUE(client.ReadLineStartingWith("DATACH4H"));
}

class RestartingMdns : public HeadOnTheLan {
protected:
    RestartingMdns() : HeadOnTheLan("NV5630 Restart") {}
};

TEST_F(RestartingMdns, TheDaemonIsAnnouncedAgainAndFindsItsHeadAtItsNewPort)
{
    harness::ProgramOptions options;
    options.env = {"AVAHI_COMPAT_NOWARN=1"};
    harness::Program daemon(kProgram, {}, options);
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
    ASSERT_TRUE(head.WaitForConnections(1)) << daemon.Output();
    ASSERT_TRUE(RequestOnNewestConnection());

    // While the mDNS daemon is away the head restarts on another port.
    mdnslan::StopAvahi();
    head.Close();
    fakehead::FakeHead moved(true);
    announcer.Reset();
    announcer.Register("NV5630 Restart", Head::kServiceType, "local", moved.port, {{"model", "nv5630"}});
    mdnslan::StartAvahi();

    ASSERT_TRUE(moved.WaitForConnections(1)) << daemon.Output();
    ASSERT_TRUE(fakehead::Turn([&] { return moved.Received() == CH4Device::kOutputRequest; })) << daemon.Output();

    // The daemon's own service is there again for a browser that comes now.
    BonjourResolver found;
    BonjourClient browsing(&found);
    browsing.Browse("_nivar-fieldrec._tcp");
    ASSERT_TRUE(fakehead::Turn([&] { return found.FindHost(HostName()) != nullptr; })) << daemon.Output();
    EXPECT_EQ((BonjourTxtMap{{"company", "NIVAR Instruments"}, {"macaddress", "02:4e:56:00:00:01"},
                             {"model", "FieldRec"}, {"sn", "FR-0815"}, {"type", "GPS Data Logger"},
                             {"ver", "1.0.0"}}),
              found.FindHost(HostName())->txt);
}

}  // namespace
