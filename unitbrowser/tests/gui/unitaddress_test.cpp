// The main window under Xvfb in the sandbox, with units whose address changes
// while their service stays announced through real mDNS daemons: the host's
// address record answered by a new responder, the unit's own mDNS daemon
// moving its interface to another address, and the service published again
// by another host after its daemon died without a goodbye. Each time the
// details list only the present address, and a person's click on a command
// button or on the CPLD panel's button reaches the unit there.
#include "mainframe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avahilan.h"
#include "cplddialog.h"
#include "externaldialog.h"
#include "harness_util.h"
#include "layout.h"
#include "modalhook.h"
#include "program.h"
#include "wxloop.h"
#include "xinput.h"

#include "../../../common-c++/tests/support/mdnslan.h"

namespace {

const std::string kStandIn = STATION_TEST_DIR "/support/standin.sh";
const char kType[] = "_nivar-nv5630._tcp";
const char kTxtLines[] = "company=NIVAR Instruments\nmodel=NV-5630\nver=2.4.0\n";

// The details of a unit of these tests at one address.
std::string Details(const std::string& name, const std::string& host, const std::string& address)
{
    return "NAME: " + name + "\nHOST: " + host + "\nIP: " + address +
           ":5630\ncompany: NIVAR Instruments\nmodel: NV-5630\nver: 2.4.0\n";
}

// The address record of a host.
std::unique_ptr<mdnslan::Publisher> HostAt(const std::string& host, const std::string& address)
{
    return std::make_unique<mdnslan::Publisher>(std::vector<std::string>{"-a", "-R", host, address});
}

// A unit's service on a host, with the TXT record of these tests.
std::unique_ptr<mdnslan::Publisher> ServiceOn(const std::string& host, const std::string& name)
{
    return std::make_unique<mdnslan::Publisher>(std::vector<std::string>{
        "-s", "-H", host, name, kType, "5630", "company=NIVAR Instruments", "model=NV-5630", "ver=2.4.0"});
}

// A unit's CPLD port, 5630, at one address: who connects there.
class CpldPort {
public:
    explicit CpldPort(const std::string& address)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_port = htons(CPLDDialog::kHeadPort);
        inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr*>(&local), sizeof local), 0) << address;
        EXPECT_EQ(listen(fd_, 4), 0);
    }
    ~CpldPort()
    {
        for (int fd : taken_)
            close(fd);
        close(fd_);
    }
    // Connections taken so far.
    size_t Taken()
    {
        int fd;
        while ((fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0)
            taken_.push_back(fd);
        return taken_.size();
    }

private:
    int fd_ = -1;
    std::vector<int> taken_;
};

class UnitAddress : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("AVAHI_COMPAT_NOWARN", "1", 1);
        char pattern[] = "/tmp/unitaddress.XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
        std::ofstream(dir_ + "/unitbrowser.xml")
            << "<config><title>Unit Addresses</title><services><s>" << kType << "</s></services>"
            << "<defines><d><name>ssh</name><value>" << kStandIn << " args " << dir_ << "/args</value></d></defines>"
            << "<buttons><b service=\"_nivar-nv5630._tcp.\"><caption>Target</caption>"
            << "<cmds><c description=\"Target\">$(ssh) $(ip) $(name) $(ver)</c></cmds></b>"
            << "<b service=\"_nivar-nv5630._tcp.\"><caption>cpld</caption></b>"
            << "<b service=\"_nivar-nv5630._tcp.\"><caption>Name</caption>"
            << "<cmds><c description=\"Name\">$(ssh) $(name)</c></cmds></b>"
            << "<b standalone=\"true\"><caption>Any</caption>"
            << "<cmds><c description=\"Any\">$(ssh) $(ip)</c></cmds></b></buttons></config>";
        std::ofstream(dir_ + "/txt") << kTxtLines;
        frame_ = new MyFrame("NIVAR Unit Browser", dir_ + "/unitbrowser.exe");
        frame_->Show();
    }
    void TearDown() override
    {
        frame_->Destroy();
        wxtest::Turn();
    }

    std::string Shown() const { return frame_->Details()->GetValue().utf8_string(); }

    // A person's click on the row of that unit, once it is listed.
    void Choose(const std::string& name)
    {
        MyListCtrl* list = frame_->ServiceList();
        ASSERT_TRUE(wxtest::TurnUntil([&] { return list->FindRow(name) != -1; })) << name;
        // Scrolled to, as a person would among many units.
        list->EnsureVisible(list->FindRow(name));
        wxtest::Settle();
        wxRect rect;
        ASSERT_TRUE(list->GetItemRect(list->FindRow(name), rect));
        wxtest::ClickAt(list, wxPoint(rect.x + 10, rect.y + rect.height / 2));
        ASSERT_TRUE(wxtest::TurnUntil([&] { return list->GetFirstSelected() == list->FindRow(name); })) << name;
    }

    // Waits until the details read so, as a person would before acting.
    bool DetailsRead(const std::string& details)
    {
        return wxtest::TurnUntil([&] { return Shown() == details; });
    }
    // Waits until the unit's row has gone, so that the next test does not
    // take it for its own unit of the same name.
    bool Gone(const std::string& name)
    {
        return wxtest::TurnUntil([&] { return frame_->ServiceList()->FindRow(name) == -1; });
    }

    // A person's click on a button; never twice at one point, which could
    // make a double click.
    void Press(int button_index)
    {
        wxButton* button = frame_->Buttons()[button_index].button;
        const wxSize size = button->GetClientSize();
        wxtest::ClickAt(button, wxPoint(size.x * (++presses_ % 2 ? 3 : 1) / 4, size.y / 2));
    }

    // A click on the command button; what its command was given, one
    // argument a line.
    std::string RunTarget() { return Run(0, "Target"); }
    std::string Run(int button_index, const std::string& caption)
    {
        const size_t before = boxes_.shown.size();
        std::remove((dir_ + "/args").c_str());
        Press(button_index);
        EXPECT_TRUE(wxtest::TurnUntil([&] { return boxes_.shown.size() > before; }));
        if (boxes_.shown.size() <= before)
            return "(no run)";
        EXPECT_EQ(boxes_.shown.back().title, caption + " -- Finished") << boxes_.shown.back().message;
        // The runner's window goes, so that it covers nothing of the next
        // click.
        for (wxWindow* window : wxTopLevelWindows) {
            if (window != frame_ && dynamic_cast<ExternalDialog*>(window))
                window->Destroy();
        }
        wxtest::Settle();
        return harness::ReadFile(dir_ + "/args");
    }

    std::string dir_;
    MyFrame* frame_ = nullptr;
    wxtest::MessageBoxes boxes_;
    int presses_ = 0;
};

// The responder of unit-a.local at 192.0.2.30 ends, one at 192.0.2.40
// starts; the unit's service stays announced. The old address is another
// unit's now, listening on the CPLD port as well.
TEST_F(UnitAddress, AHostAnsweredAtANewAddressIsReachedThere)
{
    mdnslan::BridgeAddress old_place("192.0.2.30"), new_place("192.0.2.40");
    CpldPort other_unit("192.0.2.30"), moved_unit("192.0.2.40");
    auto address = HostAt("unit-a.local", "192.0.2.30");
    auto service = ServiceOn("unit-a.local", "Head A");
    ASSERT_TRUE(address->Established()) << address->Said();
    ASSERT_TRUE(service->Established()) << service->Said();
    Choose("Head A");
    ASSERT_TRUE(DetailsRead(Details("Head A", "unit-a.local.", "192.0.2.30"))) << Shown();
    EXPECT_EQ(RunTarget(), "192.0.2.30\nHead A\n2.4.0\n");

    address.reset();
    address = HostAt("unit-a.local", "192.0.2.40");
    ASSERT_TRUE(address->Established()) << address->Said();
    ASSERT_TRUE(DetailsRead(Details("Head A", "unit-a.local.", "192.0.2.40"))) << Shown();
    EXPECT_EQ(RunTarget(), "192.0.2.40\nHead A\n2.4.0\n");

    wxtest::ClickOn(frame_->Buttons()[1].button);
    CPLDDialog* panel = nullptr;
    ASSERT_TRUE(wxtest::TurnUntil([&] {
        return (panel = dynamic_cast<CPLDDialog*>(wxWindow::FindWindowByName("CPLDDialog"))) != nullptr;
    }));
    EXPECT_TRUE(wxtest::TurnUntil([&] { return moved_unit.Taken() == 1; }));
    EXPECT_TRUE(wxtest::TurnUntil([&] { return panel->Connected(); }));
    EXPECT_EQ(panel->GetTitle().utf8_string(), "CPLD Control Panel: Head A (192.0.2.40) - Connected");
    EXPECT_EQ(other_unit.Taken(), 0u);
    wxtest::Screenshot(frame_, STATION_BINARY_DIR "/unitbrowser/unitaddress-moved.png");
    panel->Destroy();
    address.reset();
    service.reset();
    EXPECT_TRUE(Gone("Head A"));
}

// The unit's own mDNS daemon sees its interface move from 192.0.2.31 to
// 192.0.2.41, as at a new DHCP lease: it withdraws the old address record
// and announces the new one.
TEST_F(UnitAddress, AUnitWhoseInterfaceMovesIsReachedAtItsNewAddress)
{
    mdnslan::Ipv4OnlyHost unit(1, kType, dir_ + "/txt", "192.0.2.31");
    Choose("Host4 0");
    ASSERT_TRUE(DetailsRead(Details("Host4 0", "ipv4host.local.", "192.0.2.31"))) << Shown();
    EXPECT_EQ(RunTarget(), "192.0.2.31\nHost4 0\n2.4.0\n");

    unit.MoveTo("192.0.2.41");
    ASSERT_TRUE(DetailsRead(Details("Host4 0", "ipv4host.local.", "192.0.2.41"))) << Shown();
    EXPECT_EQ(RunTarget(), "192.0.2.41\nHost4 0\n2.4.0\n");
    unit.Leave();
    EXPECT_TRUE(Gone("Host4 0"));
}

// The unit's mDNS daemon dies without a goodbye, and another host, at
// 192.0.2.42, publishes the service by the same name: what the LAN's caches
// still hold of the first host is not the unit's any more.
TEST_F(UnitAddress, AServicePublishedAgainByAnotherHostIsReachedThere)
{
    mdnslan::Ipv4OnlyHost unit(1, kType, dir_ + "/txt", "192.0.2.32");
    Choose("Host4 0");
    ASSERT_TRUE(DetailsRead(Details("Host4 0", "ipv4host.local.", "192.0.2.32"))) << Shown();

    unit.Crash();
    auto address = HostAt("unit-b2.local", "192.0.2.42");
    auto service = ServiceOn("unit-b2.local", "Host4 0");
    ASSERT_TRUE(address->Established()) << address->Said();
    ASSERT_TRUE(service->Established()) << service->Said();
    ASSERT_TRUE(DetailsRead(Details("Host4 0", "unit-b2.local.", "192.0.2.42"))) << Shown();
    EXPECT_EQ(RunTarget(), "192.0.2.42\nHost4 0\n2.4.0\n");
    wxtest::Screenshot(frame_, STATION_BINARY_DIR "/unitbrowser/unitaddress-new-host.png");
}

const std::map<std::string, std::string> kTxt = {
    {"company", "NIVAR Instruments"}, {"model", "NV-5630"}, {"ver", "2.4.0"}};

std::string Lan(int address)
{
    return "192.0.2." + std::to_string(address);
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Forty units, each on a host of its own (late-N.local at 192.0.2.(100+N)):
// more than the DNS-SD client follows at once. A unit's host moves to
// 192.0.2.(200+N), and another unit comes at its old address, listening on
// the CPLD port as well. The next press on the moved unit reaches it at its
// new address, whichever of the forty it is, selected while it moved or only
// afterwards.
TEST_F(UnitAddress, AmongFortyUnitsAMovedOneIsReachedAtItsNewAddressNeverAtItsOld)
{
    constexpr int kUnits = 40;
    avahilan::Lan lan;
    std::map<int, int> hosts;
    auto name = [](int unit) { return "Late " + std::to_string(unit); };
    auto host = [](int unit) { return "late-" + std::to_string(unit) + ".local"; };
    for (int unit = 1; unit <= kUnits; ++unit) {
        hosts[unit] = lan.AnnounceHost(host(unit), Lan(100 + unit));
        lan.Announce(name(unit), kType, 5630,
                     {{"company", "NIVAR Instruments"}, {"model", "NV-5630"}, {"ver", "2.2." + std::to_string(unit)}},
                     host(unit));
    }
    // Every unit listed with its address, as a person would wait to see.
    ASSERT_TRUE(wxtest::TurnUntil(
        [&] {
            size_t found = 0;
            for (const ServiceRecord& record : frame_->Services())
                found += !FirstIPv4Address(record).empty();
            return found == kUnits;
        },
        std::chrono::milliseconds(120000)))
        << frame_->Services().size();

    struct Case {
        int unit;
        bool selected_while_moving;
    };
    for (const Case& c : {Case{40, false}, Case{27, true}, Case{1, false}, Case{14, true}}) {
        const std::string moved = name(c.unit), version = "2.2." + std::to_string(c.unit);
        SCOPED_TRACE(moved);
        const std::string old_address = Lan(100 + c.unit), new_address = Lan(200 + c.unit);
        mdnslan::BridgeAddress old_place(old_address), new_place(new_address);
        CpldPort other_unit(old_address), moved_unit(new_address);
        Choose(c.selected_while_moving ? moved : name(c.unit == 2 ? 3 : 2));

        const auto moved_at = std::chrono::steady_clock::now();
        lan.Withdraw(hosts[c.unit]);
        hosts[c.unit] = lan.AnnounceHost(host(c.unit), new_address);
        const std::string other = "other-" + std::to_string(c.unit) + ".local";
        lan.AnnounceHost(other, old_address);
        lan.Announce("Other " + std::to_string(c.unit), kType, 5630, kTxt, other);
        const std::string details = "NAME: " + moved + "\nHOST: " + host(c.unit) + ".\nIP: " + new_address +
                                    ":5630\ncompany: NIVAR Instruments\nmodel: NV-5630\nver: " + version + "\n";
        // The selected unit is followed: its details change as it moves.
        if (c.selected_while_moving)
            EXPECT_TRUE(DetailsRead(details)) << Shown();
        else
            Choose(moved);
        EXPECT_EQ(RunTarget(), new_address + "\n" + moved + "\n" + version + "\n");
        const double seconds = SecondsSince(moved_at);
        std::cout << moved << (c.selected_while_moving ? " (selected while it moved)" : "")
                  << ": the command ran at its new address " << seconds << " s after the move" << std::endl;
        EXPECT_LT(seconds, 30.0);
        EXPECT_TRUE(DetailsRead(details)) << Shown();

        Press(1);
        CPLDDialog* panel = nullptr;
        ASSERT_TRUE(wxtest::TurnUntil([&] {
            return (panel = dynamic_cast<CPLDDialog*>(wxWindow::FindWindowByName("CPLDDialog"))) != nullptr;
        }));
        EXPECT_TRUE(wxtest::TurnUntil([&] { return moved_unit.Taken() == 1; }));
        EXPECT_TRUE(wxtest::TurnUntil([&] { return panel->Connected(); }));
        EXPECT_EQ(panel->GetTitle().utf8_string(), "CPLD Control Panel: " + moved + " (" + new_address + ") - Connected");
        EXPECT_EQ(other_unit.Taken(), 0u);
        panel->Destroy();
        wxtest::Settle();
    }
    wxtest::Screenshot(frame_, STATION_BINARY_DIR "/unitbrowser/unitaddress-forty.png");
}

// Head N's host is left with only an IPv6 address, then with none, its
// service announced all the while. A command that uses the address and the
// CPLD panel are not run for it, and the person is told which unit has no
// IPv4 address; a command that does not use the address runs.
TEST_F(UnitAddress, NothingRunsOnAnEmptyAddress)
{
    avahilan::Lan lan;
    int address = lan.AnnounceHost("unit-n.local", "192.0.2.50");
    lan.Announce("Head N", kType, 5630, kTxt, "unit-n.local");
    Choose("Head N");
    ASSERT_TRUE(DetailsRead(Details("Head N", "unit-n.local.", "192.0.2.50"))) << Shown();
    EXPECT_EQ(RunTarget(), "192.0.2.50\nHead N\n2.4.0\n");

    auto refused = [&](const std::string& what) {
        SCOPED_TRACE(what);
        for (int button : {0, 1}) {
            const size_t before = boxes_.shown.size();
            std::remove((dir_ + "/args").c_str());
            const auto pressed = std::chrono::steady_clock::now();
            Press(button);
            ASSERT_TRUE(wxtest::TurnUntil([&] { return boxes_.shown.size() > before; },
                                          std::chrono::milliseconds(60000)));
            std::cout << what << ": told after " << SecondsSince(pressed) << " s" << std::endl;
            EXPECT_EQ(boxes_.shown.back().title, button == 0 ? "Target" : "CPLD Control Panel");
            EXPECT_EQ(boxes_.shown.back().message, "Head N has no IPv4 address now.");
            EXPECT_EQ(harness::ReadFile(dir_ + "/args"), "");
            EXPECT_EQ(wxWindow::FindWindowByName("CPLDDialog"), nullptr);
            EXPECT_EQ(wxWindow::FindWindowByName("ExternalDialog"), nullptr);
        }
        EXPECT_EQ(Run(2, "Name"), "Head N\n");
    };

    const int ipv6 = lan.AnnounceHost("unit-n.local", "2001:db8::50");
    lan.Withdraw(address);
    ASSERT_TRUE(DetailsRead("NAME: Head N\nHOST: unit-n.local.\nIP: 2001:db8::50:5630\n"
                            "company: NIVAR Instruments\nmodel: NV-5630\nver: 2.4.0\n"))
        << Shown();
    refused("only IPv6");
    wxtest::Screenshot(frame_, STATION_BINARY_DIR "/unitbrowser/unitaddress-ipv6-only.png");

    lan.Withdraw(ipv6);
    refused("no address");

    // With no unit selected (the row clicked off), a button for any unit
    // whose command takes the address is not run either.
    MyListCtrl* list = frame_->ServiceList();
    wxRect rect;
    ASSERT_TRUE(list->GetItemRect(list->FindRow("Head N"), rect));
    wxtest::XDoTool({"keydown", "ctrl"});
    wxtest::ClickAt(list, wxPoint(rect.x + 10, rect.y + rect.height / 2));
    wxtest::XDoTool({"keyup", "ctrl"});
    wxtest::AwaitInput();
    ASSERT_TRUE(wxtest::TurnUntil([&] { return !list->HasSelection(); }));
    const size_t before = boxes_.shown.size();
    std::remove((dir_ + "/args").c_str());
    Press(3);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return boxes_.shown.size() > before; }));
    EXPECT_EQ(boxes_.shown.back().title, "Any");
    EXPECT_EQ(boxes_.shown.back().message, "No unit is selected.");
    EXPECT_EQ(harness::ReadFile(dir_ + "/args"), "");
}

const bool kApp = (::testing::AddGlobalTestEnvironment(new wxtest::AppEnvironment<wxApp>), true);

}  // namespace
