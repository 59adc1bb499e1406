// The main window under Xvfb in the sandbox while the sandbox's avahi-daemon
// restarts: the rows of what it had found go, the browse is made again by
// itself once the daemon is back, and only what is still announced returns.
// And while it is stopped (as a hung one would be): a Refresh asked for then,
// which ends the browse and makes it again, does not keep the window from
// answering a click at once.
#include "mainframe.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <wx/menu.h>

#include <gtest/gtest.h>

#include "wxloop.h"
#include "xinput.h"

#include "../../../common-c++/tests/support/mdnslan.h"

namespace {

const char kType[] = "_nivar-nv5630._tcp";
using Clock = std::chrono::steady_clock;

std::vector<std::string> Rows(MyListCtrl* list)
{
    std::vector<std::string> rows;
    for (long row = 0; row < list->GetItemCount(); ++row)
        rows.push_back(list->GetItemText(row, 0).utf8_string());
    return rows;
}

// The main window shown, browsing for the head's type.
MyFrame* OpenWindow()
{
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    char pattern[] = "/tmp/mdnsrestart.XXXXXX";
    if (!mkdtemp(pattern))
        return nullptr;
    const std::string dir = pattern;
    std::ofstream(dir + "/unitbrowser.xml") << "<config><services><s>" << kType << "</s></services></config>";
    MyFrame* frame = new MyFrame("NIVAR Unit Browser", dir + "/unitbrowser.exe");
    frame->Show();
    return frame;
}

TEST(MainWindowAndMdns, AfterTheMdnsDaemonRestartsTheListFollowsTheNetworkByItself)
{
    MyFrame* frame = OpenWindow();
    ASSERT_TRUE(frame);

    BonjourClientListener quiet;
    BonjourClient kept(&quiet);
    auto gone = std::make_unique<BonjourClient>(&quiet);
    kept.Register("kept unit", kType, "", 5630, {{"company", "NIVAR Instruments"}, {"ver", "1.0"}});
    gone->Register("gone unit", kType, "", 5630, {{"company", "NIVAR Instruments"}, {"ver", "2.0"}});
    MyListCtrl* list = frame->ServiceList();
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Rows(list) == std::vector<std::string>{"gone unit", "kept unit"}; }));

    // The daemon ends; one unit goes away meanwhile, the other stays.
    mdnslan::StopAvahi();
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Rows(list).empty(); })) << Rows(list).size();
    gone.reset();
    mdnslan::StartAvahi();
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Rows(list) == std::vector<std::string>{"kept unit"}; }))
        << Rows(list).size();
    EXPECT_EQ(list->GetItemText(0, 2).utf8_string(), "1.0");

    frame->Destroy();
    wxtest::Turn();
}

TEST(MainWindowAndMdns, AStalledMdnsDaemonDoesNotHoldTheWindow)
{
    MyFrame* frame = OpenWindow();
    ASSERT_TRUE(frame);
    BonjourClientListener quiet;
    BonjourClient unit(&quiet);
    unit.Register("stall unit", kType, "", 5630, {{"company", "NIVAR Instruments"}, {"ver", "1.0"}});
    MyListCtrl* list = frame->ServiceList();
    ASSERT_TRUE(wxtest::TurnUntil([&] { return list->GetItemCount() == 1; }));
    ASSERT_FALSE(wxtest::Focus(frame->GetTitle()).empty());

    // Clicks on the list, as they are handled.
    std::vector<Clock::time_point> clicks;
    list->Bind(wxEVT_LEFT_DOWN, [&](wxMouseEvent& event) {
        clicks.push_back(Clock::now());
        event.Skip();
    });

    mdnslan::StalledAvahi avahi;
    ASSERT_TRUE(avahi.Stalled());
    // File > Refresh, then a click on the list while it is handled.
    const int refresh = frame->GetMenuBar()->FindMenuItem("File", "Refresh");
    ASSERT_NE(wxNOT_FOUND, refresh);
    wxCommandEvent command(wxEVT_MENU, refresh);
    frame->GetEventHandler()->QueueEvent(command.Clone());
    const auto clicked = Clock::now();
    wxtest::ClickOn(list);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return !clicks.empty(); }, std::chrono::seconds(60)));
    const double answered = std::chrono::duration<double>(clicks.front() - clicked).count();
    std::cout << "a click answered " << answered * 1000 << " ms after it was sent, avahi stalled" << std::endl;
    // Milliseconds on a quiet machine; the bus's own wait is 25 s.
    EXPECT_LT(answered, 5.0);

    frame->Destroy();
    wxtest::Turn();
}

const bool kApp = (::testing::AddGlobalTestEnvironment(new wxtest::AppEnvironment<wxApp>), true);

}  // namespace
