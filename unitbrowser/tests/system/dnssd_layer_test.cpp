// The DNS-SD client on the toolkit's event layer, against the sandbox's
// avahi-daemon: what one client registers, another finds through queued slot
// events; slots run out and come back; a reset client browses again; a unit
// that comes back from an upgrade with a new TXT record is passed on anew.
#include "bonjourwx.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wxloop.h"

#include "../../../common-c++/tests/support/mdnslan.h"

#include <algorithm>

namespace {

const char kType[] = "_nivar-nv5630._tcp";

struct Found {
    std::string name, type, host;
    SocketAddress address;
    BonjourTxtMap txt;
};

class Recorder : public BonjourClientListener {
public:
    void AddService(const std::string& name, const std::string& type, const std::string&, int,
                    const std::string& host, const SocketAddress& address, const BonjourTxtMap& txt) override
    {
        found.push_back({name, type, host, address, txt});
    }
    void RemoveService(const std::string& name, const std::string&, const std::string&) override
    {
        removed.push_back(name);
    }
    void ServiceRegistered(const std::string& name, const std::string&, const std::string&) override
    {
        registered.push_back(name);
    }
    bool GotError(const std::string& text) override
    {
        errors.push_back(text);
        return false;
    }
    bool HasIPv4(const std::string& name) const
    {
        for (const Found& f : found) {
            if (f.name == name && f.address.GetFamily() == AF_INET && f.address.GetPort() == 5630)
                return true;
        }
        return false;
    }

    std::vector<Found> found;
    std::vector<std::string> removed, registered, errors;
};


TEST(DnssdLayer, RegisteredServiceIsFoundAndWithdrawn)
{
    Recorder announcer, browser;
    auto registration = std::make_unique<BonjourClient>(&announcer);
    registration->Register("layer unit", kType, "", 5630, {{"company", "NIVAR Instruments"}, {"ver", "1.0"}});
    ASSERT_TRUE(wxtest::TurnUntil([&] { return !announcer.registered.empty(); })) << announcer.errors.size();

    BonjourClient client(&browser);
    client.Browse(kType);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return browser.HasIPv4("layer unit"); }));
    for (const Found& f : browser.found) {
        if (f.name == "layer unit") {
            EXPECT_EQ(f.type, std::string(kType) + ".");
            EXPECT_EQ(f.txt.at("company"), "NIVAR Instruments");
        }
    }

    registration.reset();   // ends the registration
    ASSERT_TRUE(wxtest::TurnUntil([&] {
        return std::find(browser.removed.begin(), browser.removed.end(), "layer unit") != browser.removed.end();
    }));
    EXPECT_TRUE(browser.errors.empty());
}

TEST(DnssdLayer, ResetClientBrowsesAgain)
{
    Recorder announcer, browser;
    BonjourClient registration(&announcer);
    registration.Register("layer again", kType, "", 5630, {{"company", "NIVAR Instruments"}});
    ASSERT_TRUE(wxtest::TurnUntil([&] { return !announcer.registered.empty(); }));

    BonjourClient client(&browser);
    client.Browse(kType);
    client.Reset();   // the browse ends; the old layer's queued events go with it
    for (int i = 0; i < 10; ++i)
        wxtest::Turn();
    browser.found.clear();
    client.Browse(kType);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return browser.HasIPv4("layer again"); }));
}

// Rebooted after an upgrade, gone without a goodbye: the browse sees nothing
// of it, and the new version comes as the instance's address again.
TEST(DnssdLayer, ANewTxtRecordOfAUnitIsPassedOn)
{
    const std::string txt_file = "/tmp/layer-upgrade-txt";
    std::ofstream(txt_file) << "ver=1.0\n";
    mdnslan::Ipv4OnlyHost host(1, "_nivar-layer._tcp", txt_file);
    Recorder browser;
    BonjourClient client(&browser);
    client.Browse("_nivar-layer._tcp");
    auto found = [&](const std::string& version) {
        for (const Found& f : browser.found) {
            if (f.name == "Host4 0" && f.txt == BonjourTxtMap{{"ver", version}} && f.address.ToString() == "192.0.2.20")
                return true;
        }
        return false;
    };
    ASSERT_TRUE(wxtest::TurnUntil([&] { return found("1.0"); })) << host.Output();
    std::ofstream(txt_file) << "ver=2.0\n";
    host.Reboot();
    ASSERT_TRUE(wxtest::TurnUntil([&] { return found("2.0"); })) << host.Output();
    EXPECT_TRUE(browser.removed.empty());
    EXPECT_TRUE(browser.errors.empty());
}

TEST(DnssdLayer, SlotsRunOutAndComeBack)
{
    Recorder listener;
    BonjourClient::Private client(&listener);
    BonjourEventLayer* layer = client.EventLayer();
    for (int i = 0; i < BonjourClientCallbackWindow::kSlots; ++i)
        client.Browse("_nivar-nobody._tcp");
    ASSERT_TRUE(listener.errors.empty());
    EXPECT_EQ(layer->AllocateSlot(), -1);
    client.Browse("_nivar-nobody._tcp");
    ASSERT_EQ(listener.errors.size(), 1u);
    EXPECT_EQ(listener.errors[0], "Unable to browse for service: _nivar-nobody._tcp: Out of resources");

    DNSServiceRef seventh = layer->GetSlot(7);
    layer->FreeDNSServiceRef(seventh);
    EXPECT_EQ(layer->GetSlot(7), nullptr);
    EXPECT_EQ(layer->AllocateSlot(), 7);

    // Unknown slots: the spare cell, nothing watched or released, no event
    // handled; an empty slot's event is not handled either.
    EXPECT_EQ(&layer->GetSlot(-1), &layer->GetSlot(100));
    EXPECT_FALSE(layer->WatchSlot(-1));
    EXPECT_FALSE(layer->WatchSlot(100));
    EXPECT_FALSE(layer->WatchSlot(7));
    layer->ReleaseSlot(-1);
    layer->ReleaseSlot(100);
    EXPECT_FALSE(layer->HandleMessage(0x4FF));
    EXPECT_FALSE(layer->HandleMessage(0x564));
    EXPECT_FALSE(layer->HandleMessage(0x500 + 7));
    EXPECT_TRUE(layer->HandleMessage(0x500));   // held, nothing to read: handled without blocking
}

TEST(InterfaceScopeId, Table)
{
    for (uint32_t n : {0u, 1u, 5u, 4294967295u - 10000000u})
        EXPECT_EQ(InterfaceScopeId(10000000u + n), n);
    EXPECT_EQ(InterfaceScopeId(9999999u), 9999999u);
    EXPECT_EQ(InterfaceScopeId(2u), 2u);
    EXPECT_EQ(InterfaceScopeId(0u), 0u);   // no interface: the answer is dropped
}

const bool kApp = (::testing::AddGlobalTestEnvironment(new wxtest::AppEnvironment<wxAppConsole>), true);

}  // namespace
