// The real daemon in the station sandbox against crowds of addresses that
// each hold one connection or one stored subscription, as one machine of the
// LAN makes them by the thousand: link-local addresses, /64s of its /48, or
// many IPv4 hosts. The crowd fills what the daemon takes in all and then
// churns; the clients that were in before it (a LAN IPv4 host, a LAN IPv6
// host and a program of the board on ::1, each with one connection and one
// stored subscription) lose nothing.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lineclient.h"
#include "program.h"
#include "support/lanhosts.h"
#include "support/stationdaemon.h"

namespace {

using harness::LineClient;
using namespace stationdaemon;
using Clock = std::chrono::steady_clock;

const std::string kModel = "DATAEVENT\tMODEL\tFieldRec";
// The crowds' interface, and the station's link-local address there.
const std::string kCrowdLink = "crowd0";
const std::string kStationLinkLocal = "fe80::10";
// The steady clients' LAN hosts, outside every crowd's addresses and networks.
const std::string kSteady4 = lanhosts::Host(200);
const std::string kSteady6 = "2001:db8:0:1::21";
const std::string kSubscription = Request("<cfg><head>&query_changes;</head></cfg>");
const std::string kStatusQuery = Request("<cfg><gpstype>&query_item;</gpstype></cfg>");

std::string Error(const std::string& text)
{
    return "<nivar><fieldrec><error>" + text + "</error></fieldrec></nivar>";
}

enum class Kind { kLinkLocal, kNetworks, kIPv4 };

struct Crowd {
    const char* name;
    Kind kind;
    int addresses;
    // Each address stores one subscription on one connection; otherwise it
    // holds one connection.
    bool subscribes;
    int descriptors;
    // Connections made, or subscriptions stored again, each second while the
    // crowd churns.
    int per_second;
};

void PrintTo(const Crowd& crowd, std::ostream* out)
{
    *out << crowd.name;
}

// The crowd's address n (0 based), as a client binds to it.
std::string AddressOf(const Crowd& crowd, int n)
{
    switch (crowd.kind) {
    case Kind::kLinkLocal:
        return "fe80::1:" + std::to_string(n + 1) + "%" + kCrowdLink;
    case Kind::kNetworks:
        return "2001:db8:100:" + std::to_string(n + 1) + "::1";
    case Kind::kIPv4:
        break;
    }
    return lanhosts::Host(n + 1);
}

// A connection from the address to the station's address that a host there
// would use.
std::unique_ptr<LineClient> ConnectFrom(const std::string& from)
{
    if (from.compare(0, 5, "fe80:") == 0)
        return std::make_unique<LineClient>(kStationLinkLocal + "%" + kCrowdLink, lanhosts::kPort, from);
    return lanhosts::ConnectFrom(from);
}

// Runs `ip` on these commands at once (`ip -batch`).
void Ip(const std::vector<std::string>& commands)
{
    const std::string batch = "/tmp/addresscrowds.ip";
    {
        std::ofstream lines(batch);
        for (const std::string& command : commands)
            lines << command << "\n";
    }
    std::string said;
    ASSERT_TRUE(harness::Run("ip", {"-batch", batch}, &said).Success()) << said;
    unlink(batch.c_str());
}

// The command that puts the address on the device.
std::string AddressOn(const std::string& device, std::string address)
{
    address = address.substr(0, address.find('%'));
    if (address.find(':') == std::string::npos)
        return "addr replace " + address + "/24 dev " + device;
    return "addr replace " + address + "/64 dev " + device + " nodad";
}

class AddressCrowds : public StationDaemonTest, public testing::WithParamInterface<Crowd> {
protected:
    static void SetUpTestSuite()
    {
        // The crowds' connections are this process's descriptors too.
        rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
    }

    void SetUp() override
    {
        StationDaemonTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(
            Ip({AddressOn("br0", lanhosts::kStation6), AddressOn("br0", kSteady4), AddressOn("br0", kSteady6)}));
    }

    // The crowd's addresses are the sandbox's own, which plays the LAN in
    // one network namespace. They go on an interface of their own, which the
    // sandbox's mDNS daemon (on the bridge only) leaves alone, with the
    // station's link-local address there: a link-local address reaches only
    // its own link. Connections from them to the station's other addresses
    // arrive as from any host of the LAN.
    void AddCrowd()
    {
        std::vector<std::string> commands = {"link add " + kCrowdLink + " type veth peer name " + kCrowdLink + "p",
                                             "link set " + kCrowdLink + "p up", "link set " + kCrowdLink + " up",
                                             AddressOn(kCrowdLink, kStationLinkLocal)};
        for (int n = 0; n < GetParam().addresses; ++n)
            commands.push_back(AddressOn(kCrowdLink, AddressOf(GetParam(), n)));
        crowd_added_ = true;
        ASSERT_NO_FATAL_FAILURE(Ip(commands));
    }

    void TearDown() override
    {
        StationDaemonTest::TearDown();
        if (crowd_added_)
            Ip({"link del " + kCrowdLink});
    }

    // A steady client: greeted, answered, and its subscription stored.
    std::unique_ptr<LineClient> SteadyClient(const std::string& from)
    {
        auto client = from == "::1" ? std::make_unique<LineClient>("::1", kPort) : ConnectFrom(from);
        EXPECT_TRUE(client->ReadLineStartingWith("DATACH4H").has_value()) << from;
        // The first request of all takes the bridge's address: a change event.
        EXPECT_EQ(std::vector<std::string>({"Garmin", kAck}), Reply(*client, kStatusQuery)) << from;
        EXPECT_EQ("", StoreSubscription(*client)) << from;
        return client;
    }

    // Stores the subscription; what the daemon said of it ("" when nothing:
    // stored), known once the text command behind it is answered.
    static std::string StoreSubscription(LineClient& client)
    {
        client.SendLine(kSubscription);
        client.SendLine("TurnDataClockOn");
        std::string said;
        for (auto line = client.ReadLine(); line; line = client.ReadLine()) {
            if (line->compare(0, 11, "DATACLOCKH\t") == 0)
                return said;
            if (*line != kChanged)
                said += *line;
        }
        return "(no answer)";
    }

    // A new connection from the address is greeted (true) or refused with
    // `refusal` (false, and closed); anything else fails the test.
    static bool Greeted(LineClient& client, const std::string& refusal, const std::string& from)
    {
        const auto first = client.ReadLine();
        if (first == kModel && client.ReadLineStartingWith("DATACH4H"))
            return true;
        EXPECT_EQ(refusal, first.value_or("(none)")) << "from " << from;
        return false;
    }

    // Connections from every address, one after the other: those greeted
    // stay, in the order made.
    std::deque<std::pair<int, std::unique_ptr<LineClient>>> FillConnections(const Crowd& crowd,
                                                                            const std::string& in_all)
    {
        std::deque<std::pair<int, std::unique_ptr<LineClient>>> in;
        for (int n = 0; n < crowd.addresses; ++n) {
            auto client = ConnectFrom(AddressOf(crowd, n));
            if (Greeted(*client, in_all, AddressOf(crowd, n)))
                in.emplace_back(n, std::move(client));
        }
        return in;
    }

    bool crowd_added_ = false;
};

// The steady clients were made before the crowd. While the crowd fills the
// bound in all and churns, nobody's connection is closed and nobody's
// subscription dropped: the crowd's newcomers are refused with the plain
// bound's line once it is reached. Afterwards every steady client answers a
// status query and gets the answer to a change, and nothing else came.
TEST_P(AddressCrowds, ClientsAlreadyInLoseNothing)
{
    const Crowd& crowd = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartWithDescriptors(crowd.descriptors, crowd.descriptors));
    ASSERT_NO_FATAL_FAILURE(AddCrowd());
    const size_t bound = crowd.descriptors == 1024 ? 768 : 128;
    std::vector<std::pair<std::string, std::unique_ptr<LineClient>>> steady;
    for (const std::string& from : {kSteady4, kSteady6, std::string("::1")})
        steady.emplace_back(from, SteadyClient(from));
    ASSERT_FALSE(HasFailure());

    const std::string connections_in_all = Error("Too many connections: at most " + std::to_string(bound) + " in all");
    const std::string subscriptions_in_all = Error("Too many stored subscriptions: at most 64 for all connections");
    size_t greeted = 0;
    size_t refused = 0;
    int steps = 0;
    const auto period = std::chrono::milliseconds(1000 / crowd.per_second);
    const auto churn = std::chrono::seconds(30);
    if (!crowd.subscribes) {
        auto in = FillConnections(crowd, connections_in_all);
        std::cout << crowd.name << ": " << in.size() << " of " << crowd.addresses << " greeted" << std::endl;
        EXPECT_EQ(bound - steady.size(), in.size());
        std::vector<bool> held(crowd.addresses, false);
        for (const auto& client : in)
            held[client.first] = true;
        // A new connection from the next address the crowd does not hold;
        // at every other one the crowd's oldest leaves after it. So every
        // other newcomer takes a place given back, and every other one
        // meets the bound.
        int next = 0;
        const auto began = Clock::now();
        for (auto due = began; Clock::now() - began < churn && !HasFailure(); due += period, ++steps) {
            std::this_thread::sleep_until(due);
            while (held[next])
                next = (next + 1) % crowd.addresses;
            auto client = ConnectFrom(AddressOf(crowd, next));
            if (Greeted(*client, connections_in_all, AddressOf(crowd, next))) {
                ++greeted;
                held[next] = true;
                in.emplace_back(next, std::move(client));
            } else {
                ++refused;
            }
            next = (next + 1) % crowd.addresses;
            if (steps % 2 == 1) {
                held[in.front().first] = false;
                in.pop_front();
            }
        }
    } else {
        // One connection an address, each storing its subscription: the
        // bound in all takes the first 61, the rest are refused.
        std::vector<std::unique_ptr<LineClient>> in;
        size_t stored = 0;
        for (int n = 0; n < crowd.addresses; ++n) {
            in.push_back(ConnectFrom(AddressOf(crowd, n)));
            EXPECT_TRUE(in.back()->ReadLineStartingWith("DATACH4H").has_value());
            const std::string said = StoreSubscription(*in.back());
            if (said.empty())
                ++stored;
            else
                EXPECT_EQ(subscriptions_in_all, said) << AddressOf(crowd, n);
        }
        std::cout << crowd.name << ": " << stored << " of " << crowd.addresses << " stored" << std::endl;
        EXPECT_EQ(64 - steady.size(), stored);
        // Each address in turn stores its subscription again on a new
        // connection, then its old one leaves.
        const auto began = Clock::now();
        for (auto due = began; Clock::now() - began < churn && !HasFailure(); due += period, ++steps) {
            std::this_thread::sleep_until(due);
            const int n = steps % crowd.addresses;
            auto client = ConnectFrom(AddressOf(crowd, n));
            EXPECT_TRUE(client->ReadLineStartingWith("DATACH4H").has_value());
            const std::string said = StoreSubscription(*client);
            if (said.empty())
                ++greeted;
            else if (said == subscriptions_in_all)
                ++refused;
            else
                ADD_FAILURE() << AddressOf(crowd, n) << " told: " << said;
            in[n] = std::move(client);
        }
    }
    std::cout << crowd.name << ": " << steps << " churned in " << churn.count() << " s, " << greeted
              << " taken in, " << refused << " refused" << std::endl;
    EXPECT_GT(steps, 0);

    for (auto& [from, client] : steady) {
        const auto asked = Clock::now();
        EXPECT_EQ(std::vector<std::string>({"Garmin", kAck}), Reply(*client, kStatusQuery)) << from;
        std::cout << "steady client from " << from << " answered in "
                  << std::chrono::duration<double, std::milli>(Clock::now() - asked).count() << " ms" << std::endl;
    }
    const std::string head = "Steady" + std::to_string(crowd.descriptors);
    EXPECT_EQ(std::vector<std::string>({"", kAck}), Reply(*steady[0].second, Request("<cfg><head>" + head + "</head></cfg>")));
    const std::string answer = "<nivar><fieldrec><cfg><head>" + head + "</head></cfg></fieldrec></nivar>";
    for (auto& [from, client] : steady) {
        std::vector<std::string> came;
        for (auto line = client->ReadLine(); line; line = client->ReadLine()) {
            came.push_back(*line);
            if (*line == answer)
                break;
        }
        EXPECT_EQ(std::vector<std::string>({kChanged, answer}), came) << from;
        EXPECT_FALSE(client->ended()) << from;
    }
    // Nobody anywhere gave way: no connection was closed, no subscription dropped.
    const std::string out = daemon->Output();
    EXPECT_EQ(std::string::npos, out.find("SocketServer: closed a connection")) << out.substr(0, 4000);
    EXPECT_EQ(std::string::npos, out.find("Dropped a subscription")) << out.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(
    OneConnectionOrSubscriptionEach, AddressCrowds,
    testing::Values(Crowd{"1000 link-local addresses", Kind::kLinkLocal, 1000, false, 1024, 20},
                    Crowd{"900 /64s of one /48", Kind::kNetworks, 900, false, 1024, 20},
                    Crowd{"100 IPv4 hosts x 1 subscription", Kind::kIPv4, 100, true, 1024, 4},
                    Crowd{"1000 link-local addresses at 256 descriptors", Kind::kLinkLocal, 1000, false, 256, 20},
                    Crowd{"900 /64s of one /48 at 256 descriptors", Kind::kNetworks, 900, false, 256, 20},
                    Crowd{"155 IPv4 hosts at 256 descriptors", Kind::kIPv4, 155, false, 256, 20},
                    Crowd{"100 IPv4 hosts x 1 subscription at 256 descriptors", Kind::kIPv4, 100, true, 256, 4}),
    [](const testing::TestParamInfo<Crowd>& info) {
        std::string name;
        for (const char* c = info.param.name; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

}  // namespace
