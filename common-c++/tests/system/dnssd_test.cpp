// The DNS-SD client against the sandbox's avahi-daemon on br0, driven by the
// process's poll loop: what one client registers, another finds, resolves
// and sees withdrawn; a host with only IPv4 on the LAN, whose missing IPv6
// addresses are never answered; and an avahi-daemon that restarts.
#include "bonjourclient.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dnssd_calls.h"
#include "harness_util.h"
#include "pollprocessor.h"

#include "../support/mdnslan.h"

namespace {

using std::chrono::milliseconds;

// mDNS probing and announcing take a few seconds; leave plenty.
constexpr milliseconds kMdnsTimeout{30000};

bool TurnLoopUntil(const std::function<bool()>& done, milliseconds timeout = kMdnsTimeout)
{
    return harness::WaitUntil(
        [&] {
            PollProcessor::Instance()->Poll(50);
            return done();
        },
        timeout);
}

// The library's worker has made the calls asked so far (the browse just
// asked for is in place, with its thread), while the loop, not turned, has
// started nothing from their replies.
void WaitForCallsMade()
{
    ASSERT_TRUE(harness::WaitUntil([] { return DnsSdCalls::AllMade(); }, kMdnsTimeout));
}

struct Found {
    std::string name, type, domain;
    int interface_index;
    std::string host;
    SocketAddress address;
    BonjourTxtMap txt;
};

class Recorder : public BonjourClientListener {
public:
    void AddService(const std::string& name, const std::string& type, const std::string& domain,
                    int interface_index, const std::string& host, const SocketAddress& address,
                    const BonjourTxtMap& txt) override
    {
        resolver.AddService(name, type, domain, interface_index, host, address, txt);
        added.push_back({name, type, domain, interface_index, host, address, txt});
    }
    void RemoveService(const std::string& name, const std::string& type, const std::string& domain) override
    {
        resolver.RemoveService(name, type, domain);
        removed.push_back(name + "|" + type + "|" + domain);
    }
    void RemoveAddress(const std::string& name, const std::string& type, const std::string& domain,
                       int interface_index, const std::string& host, const SocketAddress& address) override
    {
        resolver.RemoveAddress(name, type, domain, interface_index, host, address);
        withdrawn.push_back(name + "|" + host + "|" + address.ToString());
    }
    void ServiceRegistered(const std::string& name, const std::string& type, const std::string& domain) override
    {
        registered.push_back(name + "|" + type + "|" + domain);
    }
    bool GotError(const std::string& text) override
    {
        errors.push_back(text);
        return throw_errors;
    }

    // Whether an address of that family, with that port, was found for the
    // instance under that type.
    bool HasAddress(const std::string& name, const std::string& type, int family, int port) const
    {
        for (const Found& found : added) {
            if (found.name == name && found.type == type && found.address.GetFamily() == family &&
                found.address.GetPort() == port)
                return true;
        }
        return false;
    }

    BonjourResolver resolver;
    std::vector<Found> added;
    std::vector<std::string> removed, registered, errors, withdrawn;
    bool throw_errors = false;
};

std::string HostName()
{
    char name[256] = {};
    gethostname(name, sizeof(name) - 1);
    return name;
}

// br0's link-local IPv6 address, once the kernel has given it one.
std::optional<std::string> LinkLocalOfBridge()
{
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    for (struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET6 && std::string(entry->ifa_name) == "br0") {
            SocketAddress address(entry->ifa_addr);
            if (address.IsLinkLocal())
                found = address.ToString();
        }
    }
    freeifaddrs(list);
    return found;
}

TEST(DnsSd, ARegisteredServiceIsFoundResolvedAndSeenWithdrawn)
{
    const std::string name = "Station Test " + std::to_string(getpid());
    const BonjourTxtMap txt = {{"company", "NIVAR Instruments"}, {"model", "FieldRec"}, {"sn", ""},
                               {"note", "a=b"}, {"macaddress", "02:4e:56:00:00:01"}};
    Recorder announcer, finder;
    auto registering = std::make_unique<BonjourClient>(&announcer);
    BonjourClient browsing(&finder);
    registering->Register(name, "_nivar-fieldrec._tcp", "local", 50111, txt);
    // The same instance name under a second type is no conflict.
    registering->Register(name, "_nivar-turbcalc._tcp", "local", 50112, {{"model", "TurbCalc"}});
    browsing.Browse("_nivar-fieldrec._tcp");
    browsing.Browse("_nivar-turbcalc._tcp");

    ASSERT_TRUE(TurnLoopUntil([&] { return announcer.registered.size() == 2; }));
    std::sort(announcer.registered.begin(), announcer.registered.end());
    EXPECT_EQ(name + "|_nivar-fieldrec._tcp.|local.", announcer.registered[0]);
    EXPECT_EQ(name + "|_nivar-turbcalc._tcp.|local.", announcer.registered[1]);

    const std::string fieldrec = "_nivar-fieldrec._tcp.";
    ASSERT_TRUE(TurnLoopUntil([&] {
        return finder.HasAddress(name, fieldrec, AF_INET, 50111) && finder.HasAddress(name, fieldrec, AF_INET6, 50111) &&
               finder.HasAddress(name, "_nivar-turbcalc._tcp.", AF_INET, 50112);
    })) << "found: " << finder.added.size() << " answers";
    EXPECT_TRUE(finder.errors.empty()) << finder.errors.at(0);

    const int bridge = static_cast<int>(if_nametoindex("br0"));
    std::optional<std::string> link_local = LinkLocalOfBridge();
    ASSERT_TRUE(link_local);
    for (const Found& found : finder.added) {
        SCOPED_TRACE(found.type + " " + found.address.ToString());
        EXPECT_EQ(name, found.name);
        EXPECT_EQ("local.", found.domain);
        EXPECT_EQ(bridge, found.interface_index);
        EXPECT_EQ(HostName() + ".local.", found.host);
        if (found.type == fieldrec)
            EXPECT_EQ(txt, found.txt);
        else
            EXPECT_EQ((BonjourTxtMap{{"model", "TurbCalc"}}), found.txt);
        if (found.address.GetFamily() == AF_INET) {
            EXPECT_EQ("192.0.2.10", found.address.ToString());
        } else {
            EXPECT_EQ(*link_local, found.address.ToString());
            EXPECT_EQ(static_cast<uint32_t>(bridge), found.address.GetScopeId());
        }
    }
    auto host = finder.resolver.FindHost(name);
    ASSERT_NE(nullptr, host);
    EXPECT_LE(2u, host->addresses.size());

    // Ending the registrations withdraws them from the network.
    registering.reset();
    ASSERT_TRUE(TurnLoopUntil([&] { return finder.removed.size() >= 2; }));
    EXPECT_NE(finder.removed.end(),
              std::find(finder.removed.begin(), finder.removed.end(), name + "|" + fieldrec + "|local."));
    EXPECT_EQ(nullptr, finder.resolver.FindHost(name));
}

TEST(DnsSd, ResetWithdrawsAndRegistersAgain)
{
    const std::string name = "Reset Test " + std::to_string(getpid());
    Recorder announcer, finder;
    BonjourClient registering(&announcer);
    BonjourClient browsing(&finder);
    browsing.Browse("_nivar-fieldrec._tcp");
    registering.Register(name, "_nivar-fieldrec._tcp", "local", 50111, {{"sn", "1"}});
    ASSERT_TRUE(TurnLoopUntil([&] { return finder.resolver.FindHost(name) != nullptr; }));

    // As the daemon does on each read-in of its configuration: the new
    // record is what a browser resolves from then on.
    registering.Reset();
    registering.Register(name, "_nivar-fieldrec._tcp", "local", 50111, {{"sn", "2"}});
    ASSERT_TRUE(TurnLoopUntil([&] { return announcer.registered.size() == 2; }));
    Recorder later;
    BonjourClient browsing_later(&later);
    browsing_later.Browse("_nivar-fieldrec._tcp");
    ASSERT_TRUE(TurnLoopUntil([&] { return later.resolver.FindHost(name) != nullptr; }));
    EXPECT_EQ((BonjourTxtMap{{"sn", "2"}}), later.resolver.FindHost(name)->txt);
    EXPECT_TRUE(announcer.errors.empty());
}

TEST(DnsSd, ATakenNameIsRefusedAsANameConflict)
{
    const std::string name = "Conflict Test " + std::to_string(getpid());
    Recorder first, second;
    BonjourClient owner(&first);
    BonjourClient rival(&second);
    owner.Register(name, "_nivar-fieldrec._tcp", "local", 50111, {});
    ASSERT_TRUE(TurnLoopUntil([&] { return !first.registered.empty(); }));

    const std::string conflict = "Unable to register service: " + name + ": Name Conflict";
    // Records identical to the owner's are shared, not in conflict: the
    // rival announces another port. The library's refusal comes from its
    // worker thread, told once and never thrown into the loop.
    second.throw_errors = true;
    rival.Register(name, "_nivar-fieldrec._tcp", "local", 50112, {});
    ASSERT_TRUE(TurnLoopUntil([&] { return !second.errors.empty(); }));
    EXPECT_EQ(std::vector<std::string>{conflict}, second.errors);
    // The owner keeps its name: a browser resolves it to the owner's port.
    Recorder finder;
    BonjourClient browsing(&finder);
    browsing.Browse("_nivar-fieldrec._tcp");
    ASSERT_TRUE(TurnLoopUntil([&] { return finder.resolver.FindHost(name) != nullptr; }));
    for (const SocketAddress& address : finder.resolver.FindHost(name)->addresses)
        EXPECT_EQ(50111, address.GetPort());
    EXPECT_TRUE(second.registered.empty());
    EXPECT_EQ(1u, first.registered.size());
}

TEST(DnsSd, RefusalsOfTheDnsSdServiceCarryTheirErrorName)
{
    Recorder listener;
    BonjourClient client(&listener);
    // Refused on the library's worker thread: told on the loop, never thrown
    // there, and a browse asked for again is not told again.
    listener.throw_errors = true;
    client.Browse("no-service-type");
    client.Reconfirm(HostName() + ".local.", SocketAddress("192.0.2.10"));
    ASSERT_TRUE(TurnLoopUntil([&] { return listener.errors.size() >= 2; }));
    std::vector<std::string> errors = listener.errors;
    std::sort(errors.begin(), errors.end());
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ(0u, errors[0].find("Unable to browse for service: no-service-type: ")) << errors[0];
    EXPECT_EQ(0u, errors[1].find("Unable to confirm: " + HostName() + ".local.: ")) << errors[1];
    TurnLoopUntil([] { return false; }, std::chrono::milliseconds(2500));
    EXPECT_EQ(2u, listener.errors.size());
}

TEST(DnsSd, AHundredOperationsAreWatchedAtOnce)
{
    Recorder listener;
    BonjourClient client(&listener);
    for (int i = 0; i < 100; ++i)
        client.Browse("_nivar-t" + std::to_string(i) + "._tcp");
    ASSERT_TRUE(listener.errors.empty()) << listener.errors.at(0);
    client.Browse("_nivar-fieldrec._tcp");
    EXPECT_EQ(std::vector<std::string>{"Unable to browse for service: _nivar-fieldrec._tcp: Out of resources"},
              listener.errors);

    // The slots come back with Reset, and a browse there finds a service.
    client.Reset();
    const std::string name = "Pool Test " + std::to_string(getpid());
    Recorder announcer;
    BonjourClient registering(&announcer);
    registering.Register(name, "_nivar-fieldrec._tcp", "local", 50111, {});
    client.Browse("_nivar-fieldrec._tcp");
    EXPECT_TRUE(TurnLoopUntil([&] { return listener.resolver.FindHost(name) != nullptr; }));
}

// The names of the instances found, each once.
std::set<std::string> Names(const Recorder& recorder)
{
    std::set<std::string> names;
    for (const Found& found : recorder.added)
        names.insert(found.name);
    return names;
}

TEST(DnsSd, ServicesOfAHostWithOnlyIPv4AreAllFoundAndHoldNothingPastTheirDeadline)
{
    mdnslan::Ipv4OnlyHost host(150, "_nivar-flood._tcp");
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "following" : "not following");
        Recorder finder;
        BonjourClient browsing(&finder);
        browsing.SetDeadline(std::chrono::seconds(2));
        browsing.FollowChanges(follow);
        browsing.Browse("_nivar-flood._tcp");
        WaitForCallsMade();
        const int threads = mdnslan::Threads();
        const int descriptors = mdnslan::Descriptors();

        // Each instance's IPv6 address is asked for and never answered: the
        // lookups fill the pool, the others wait, and every instance is found.
        int most_threads = 0;
        ASSERT_TRUE(TurnLoopUntil(
            [&] {
                most_threads = std::max(most_threads, mdnslan::Threads());
                return Names(finder).size() == 150;
            },
            std::chrono::seconds(60)))
            << Names(finder).size() << " found\n" << host.Output();
        EXPECT_LE(most_threads, threads + 100);   // one for each slot of the pool
        for (const Found& found : finder.added) {
            EXPECT_EQ("ipv4host.local.", found.host);
            EXPECT_EQ("192.0.2.20", found.address.ToString());
            EXPECT_EQ(5630, found.address.GetPort());
        }
        EXPECT_TRUE(finder.errors.empty()) << finder.errors.at(0);

        // Past the deadline only the browse is left, and the lookups that
        // follow their instances, 64 at the most.
        if (!follow) {
            EXPECT_TRUE(TurnLoopUntil([&] {
                return mdnslan::Threads() == threads && mdnslan::Descriptors() == descriptors;
            })) << mdnslan::Threads() << " threads, " << mdnslan::Descriptors() << " descriptors";
        } else {
            EXPECT_TRUE(TurnLoopUntil([&] {
                return mdnslan::Threads() <= threads + 64 && mdnslan::Descriptors() <= descriptors + 5 * 64;
            })) << mdnslan::Threads() << " threads, " << mdnslan::Descriptors() << " descriptors";
        }
    }
}

TEST(DnsSd, TheLookupsOfAnInstanceThatLeavesEndWithIt)
{
    mdnslan::Ipv4OnlyHost host(3, "_nivar-leave._tcp");
    Recorder finder;
    BonjourClient browsing(&finder);
    browsing.Browse("_nivar-leave._tcp");
    WaitForCallsMade();
    const int threads = mdnslan::Threads();
    const int descriptors = mdnslan::Descriptors();
    // Each instance: its resolve and the query of its IPv4 address, which
    // follow it, and the query of its IPv6 address, never answered.
    ASSERT_TRUE(TurnLoopUntil([&] { return Names(finder).size() == 3 && mdnslan::Threads() == threads + 9; }))
        << host.Output();

    // The host ends: long before the deadline its lookups are gone (and so
    // is the descriptor that followed the host's process).
    host.Leave();
    ASSERT_TRUE(TurnLoopUntil(
        [&] {
            return finder.removed.size() == 3 && mdnslan::Threads() == threads &&
                   mdnslan::Descriptors() < descriptors;
        },
        std::chrono::seconds(15)))
        << finder.removed.size() << " removed, " << mdnslan::Threads() << " threads";
    EXPECT_TRUE(finder.errors.empty()) << finder.errors.at(0);
}

// A unit reboots after an upgrade, its mDNS daemon gone without a goodbye
// and back with a new version in its TXT record: the browse sees nothing of
// it (the instance never left the cache), yet the new record is passed on,
// for the instance's address, as a new address would be.
TEST(DnsSd, AnInstanceAnnouncedAgainWithANewRecordIsPassedOn)
{
    const std::string txt_file = "/tmp/upgrade-txt";
    std::ofstream(txt_file) << "ver=1.0.0\n";
    mdnslan::Ipv4OnlyHost host(1, "_nivar-upgrade._tcp", txt_file);
    Recorder finder;
    BonjourClient browsing(&finder);
    browsing.Browse("_nivar-upgrade._tcp");
    auto found = [&](const std::string& version) {
        for (const Found& f : finder.added) {
            if (f.name == "Host4 0" && f.txt == BonjourTxtMap{{"ver", version}})
                return true;
        }
        return false;
    };
    ASSERT_TRUE(TurnLoopUntil([&] { return found("1.0.0"); })) << host.Output();

    std::ofstream(txt_file) << "ver=2.0.0\n";
    host.Reboot();
    ASSERT_TRUE(TurnLoopUntil([&] { return found("2.0.0"); })) << finder.added.size() << " answers\n" << host.Output();
    const Found& last = finder.added.back();
    EXPECT_EQ("192.0.2.20", last.address.ToString());
    EXPECT_EQ(5630, last.address.GetPort());
    EXPECT_EQ("ipv4host.local.", last.host);
    EXPECT_TRUE(finder.removed.empty());
    EXPECT_TRUE(finder.errors.empty()) << finder.errors.at(0);
}

// Freed blocks of every small size, left holding old bytes, as a program's
// heap has them after a while: the next small allocations get them back.
void LeaveOldBytesInFreedMemory()
{
    for (size_t size = 16; size <= 1024; size += 8) {
        void* blocks[8];
        for (void*& block : blocks) {
            block = std::malloc(size);
            std::memset(block, 0xa5, size);
            // Kept, so that the compiler neither drops nor merges them.
            asm volatile("" : : "r"(block) : "memory");
        }
        for (void* block : blocks)
            std::free(block);
    }
}

// The mDNS daemon goes away under a registration and the lookups of a found
// instance whose references were made from memory that held old bytes: they
// end quietly, as from fresh memory, and come back with the daemon.
TEST(DnsSd, TheMdnsDaemonGoingAwayEndsReferencesMadeFromReusedMemoryQuietly)
{
    const std::string name = "Reused Memory " + std::to_string(getpid());
    Recorder announcer, finder;
    BonjourClient registering(&announcer);
    BonjourClient browsing(&finder);
    LeaveOldBytesInFreedMemory();
    registering.Register(name, "_nivar-fieldrec._tcp", "local", 50111, {{"sn", "7"}});
    LeaveOldBytesInFreedMemory();
    browsing.Browse("_nivar-fieldrec._tcp");
    ASSERT_TRUE(TurnLoopUntil([&] { return finder.resolver.FindHost(name) != nullptr; }));
    LeaveOldBytesInFreedMemory();
    browsing.ResolveAgain(name);

    mdnslan::StopAvahi();
    ASSERT_TRUE(TurnLoopUntil([&] { return finder.resolver.FindHost(name) == nullptr; }));
    mdnslan::StartAvahi();
    ASSERT_TRUE(TurnLoopUntil([&] { return finder.resolver.FindHost(name) != nullptr; }));
    EXPECT_EQ(2u, announcer.registered.size());
}

// The text forms of the addresses the resolver holds for an instance.
std::set<std::string> Addresses(const Recorder& recorder, const std::string& name)
{
    std::set<std::string> shown;
    if (auto host = recorder.resolver.FindHost(name)) {
        for (const SocketAddress& address : host->addresses)
            shown.insert(address.ToString() + ":" + std::to_string(address.GetPort()));
    }
    return shown;
}

// An instance's host answered at a new address by a new responder, then its
// address withdrawn with none in its place, while the instance stays
// announced: each change is passed on, and the resolver holds the present
// address alone.
TEST(DnsSd, TheAddressesOfAFollowedInstanceAreThoseItsHostHasNow)
{
    const std::string name = "Mover " + std::to_string(getpid());
    auto address = std::make_unique<mdnslan::Publisher>(std::vector<std::string>{"-a", "-R", "mover.local", "192.0.2.30"});
    auto service = std::make_unique<mdnslan::Publisher>(
        std::vector<std::string>{"-s", "-H", "mover.local", name, "_nivar-fieldrec._tcp", "50111"});
    ASSERT_TRUE(address->Established()) << address->Said();
    ASSERT_TRUE(service->Established()) << service->Said();
    Recorder finder;
    BonjourClient browsing(&finder);
    browsing.Browse("_nivar-fieldrec._tcp");
    ASSERT_TRUE(TurnLoopUntil([&] { return Addresses(finder, name) == std::set<std::string>{"192.0.2.30:50111"}; }));

    address.reset();
    address = std::make_unique<mdnslan::Publisher>(std::vector<std::string>{"-a", "-R", "mover.local", "192.0.2.40"});
    ASSERT_TRUE(address->Established()) << address->Said();
    ASSERT_TRUE(TurnLoopUntil([&] {
        return Addresses(finder, name) == std::set<std::string>{"192.0.2.40:50111"} && !finder.withdrawn.empty();
    })) << finder.withdrawn.size() << " withdrawn";
    EXPECT_EQ(std::vector<std::string>{name + "|mover.local.|192.0.2.30"}, finder.withdrawn);

    address.reset();
    ASSERT_TRUE(TurnLoopUntil([&] { return finder.withdrawn.size() == 2; }));
    EXPECT_EQ(name + "|mover.local.|192.0.2.40", finder.withdrawn[1]);
    EXPECT_TRUE(Addresses(finder, name).empty());
    EXPECT_NE(nullptr, finder.resolver.FindHost(name));
    EXPECT_TRUE(finder.errors.empty()) << finder.errors.at(0);

    // (Gone before the next test browses: a lookup of it would wait for
    // ever.)
    service.reset();
    EXPECT_TRUE(TurnLoopUntil([&] { return !finder.removed.empty(); }));
}

// Last of this file: the daemon restarts under every client of this process.
TEST(DnsSd, AfterTheMdnsDaemonRestartsBrowsingAndRegistrationComeBack)
{
    const std::string name = "Restart Test " + std::to_string(getpid());
    Recorder announcer, finder;
    BonjourClient registering(&announcer);
    BonjourClient browsing(&finder);
    registering.Register(name, "_nivar-fieldrec._tcp", "local", 50111, {{"sn", "9"}});
    browsing.Browse("_nivar-fieldrec._tcp");
    ASSERT_TRUE(TurnLoopUntil([&] { return finder.resolver.FindHost(name) != nullptr; }));

    // Gone: what it had announced and found is gone with it, and a browse
    // asked for meanwhile is refused for now.
    mdnslan::StopAvahi();
    ASSERT_TRUE(TurnLoopUntil([&] { return finder.resolver.FindHost(name) == nullptr; }));
    Recorder later;
    BonjourClient browsing_later(&later);
    browsing_later.Browse("_nivar-fieldrec._tcp");
    // The refusal comes back from the library's thread a moment later.
    ASSERT_TRUE(TurnLoopUntil([&] { return !later.errors.empty(); }));

    // Back: announced and found again, without a further call.
    mdnslan::StartAvahi();
    ASSERT_TRUE(TurnLoopUntil([&] {
        return finder.resolver.FindHost(name) != nullptr && later.resolver.FindHost(name) != nullptr;
    }));
    EXPECT_EQ((BonjourTxtMap{{"sn", "9"}}), later.resolver.FindHost(name)->txt);
    EXPECT_EQ(2u, announcer.registered.size());
    EXPECT_EQ(std::vector<std::string>{"Error registering: Unknown Error"}, announcer.errors);
    // A lookup of the instance that still waited for its answer when the
    // daemon went (one announced a moment later, on another interface or
    // protocol) says so too.
    std::vector<std::string> browse_errors;
    for (const std::string& error : finder.errors) {
        if (error != "Error resolving: Unknown Error")
            browse_errors.push_back(error);
    }
    EXPECT_EQ(std::vector<std::string>{"Error browsing: Unknown Error"}, browse_errors) << finder.errors.size();
    EXPECT_EQ(std::vector<std::string>{"Unable to browse for service: _nivar-fieldrec._tcp: Unknown Error"},
              later.errors);
}

}  // namespace
