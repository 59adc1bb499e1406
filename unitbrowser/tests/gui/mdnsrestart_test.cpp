// The main window under Xvfb in the sandbox while the sandbox's avahi-daemon
// restarts: the rows of what it had found go, the browse is made again by
// itself once the daemon is back, and only what is still announced returns.
#include "mainframe.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wxloop.h"

#include "../../../common-c++/tests/support/mdnslan.h"

namespace {

const char kType[] = "_nivar-nv5630._tcp";

std::vector<std::string> Rows(MyListCtrl* list)
{
    std::vector<std::string> rows;
    for (long row = 0; row < list->GetItemCount(); ++row)
        rows.push_back(list->GetItemText(row, 0).utf8_string());
    return rows;
}

TEST(MainWindowAndMdns, AfterTheMdnsDaemonRestartsTheListFollowsTheNetworkByItself)
{
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    char pattern[] = "/tmp/mdnsrestart.XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string dir = pattern;
    std::ofstream(dir + "/unitbrowser.xml") << "<config><services><s>" << kType << "</s></services></config>";
    MyFrame* frame = new MyFrame("NIVAR Unit Browser", dir + "/unitbrowser.exe");
    frame->Show();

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

const bool kApp = (::testing::AddGlobalTestEnvironment(new wxtest::AppEnvironment<wxApp>), true);

}  // namespace
