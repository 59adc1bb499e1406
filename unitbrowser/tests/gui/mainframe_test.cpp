// The main window under Xvfb in the sandbox: it reads the configuration file
// beside the program, lists a service registered with the sandbox's
// avahi-daemon, enables the buttons that fit the selection and runs a
// configured command for it with the service's data as single arguments.
#include "mainframe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "harness_util.h"
#include "layout.h"
#include "modalhook.h"
#include "program.h"
#include "wxloop.h"
#include "xinput.h"

namespace {

const std::string kStandIn = STATION_TEST_DIR "/support/standin.sh";
const char kType[] = "_nivar-nv5630._tcp";
const char kName[] = "unit; one $(pass)";

std::string Config(const std::string& dir)
{
    return "<config><title>Test Browser</title><description>About the browser</description>"
           "<services><s>_nivar-nv5630._tcp</s></services>"
           "<defines><d><name>ssh</name><value>" + kStandIn + " args " + dir + "/args</value></d>"
           "<d><name>what</name><value>firmware</value></d></defines>"
           "<buttons>"
           "<b standalone><caption>Standalone</caption><cmds><c description=\"Alone\">$(ssh) alone $(name)</c></cmds></b>"
           "<b service=\"_nivar-nv5630._tcp.\"><caption>Update  $(what)</caption>"
           "<cmds><c description=\"Update $(name)\">$(ssh) $(ip) $(name) $(ver)</c></cmds></b>"
           "<b service=\"_other._tcp.\"><caption>Other</caption><cmds><c>x</c></cmds></b>"
           "<b service=\"_nivar-nv5630._tcp.\"><caption>cpld</caption></b>"
           "</buttons></config>";
}

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("AVAHI_COMPAT_NOWARN", "1", 1);
        char pattern[] = "/tmp/mainframe.XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
        std::ofstream(dir_ + "/unitbrowser.xml") << Config(dir_);
        frame_ = new MyFrame("NIVAR Unit Browser", dir_ + "/unitbrowser.exe");
        frame_->Show();
    }
    void TearDown() override
    {
        frame_->Destroy();
        wxtest::Turn();
    }

    std::vector<std::string> Labels() const
    {
        std::vector<std::string> labels;
        for (const FrameButton& button : frame_->Buttons())
            labels.push_back(button.button->GetLabel().utf8_string());
        return labels;
    }
    std::vector<bool> Enabled() const
    {
        std::vector<bool> enabled;
        for (const FrameButton& button : frame_->Buttons())
            enabled.push_back(button.button->IsEnabled());
        return enabled;
    }
    void Click(int id)
    {
        wxCommandEvent click(wxEVT_BUTTON, id);
        frame_->GetEventHandler()->ProcessEvent(click);
    }
    void Select(long row)
    {
        MyListCtrl* list = frame_->ServiceList();
        list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        wxListEvent selected(wxEVT_LIST_ITEM_SELECTED, MyFrame::kServiceListId);
        selected.m_itemIndex = row;
        list->GetEventHandler()->ProcessEvent(selected);
    }
    // The first row showing this name, -1 when none does.
    long Row(const std::string& name) const
    {
        MyListCtrl* list = frame_->ServiceList();
        for (long row = 0; row < list->GetItemCount(); ++row) {
            if (list->GetItemText(row, 0).utf8_string() == name)
                return row;
        }
        return -1;
    }
    // A person's click on the row of that name; clicked again when a row
    // that came or went moved it away under the pointer.
    void ClickRow(const std::string& name)
    {
        MyListCtrl* list = frame_->ServiceList();
        for (int attempt = 0; attempt < 3; ++attempt) {
            long row = Row(name);
            ASSERT_NE(row, -1) << name;
            wxRect rect;
            ASSERT_TRUE(list->GetItemRect(row, rect));
            wxtest::ClickAt(list, wxPoint(rect.x + 10, rect.y + rect.height / 2));
            if (wxtest::TurnUntil([&] { return Row(name) != -1 && list->GetFirstSelected() == Row(name); },
                                  std::chrono::milliseconds(3000)))
                return;
        }
        FAIL() << "row " << name << " not selected by a click";
    }
    std::string Details() const { return frame_->Details()->GetValue().utf8_string(); }
    std::vector<std::string> Names(long state) const
    {
        std::vector<std::string> names;
        MyListCtrl* list = frame_->ServiceList();
        for (long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, state); row != -1;
             row = list->GetNextItem(row, wxLIST_NEXT_ALL, state))
            names.push_back(list->GetItemText(row, 0).utf8_string());
        return names;
    }
    std::vector<std::string> Listed() const { return Names(wxLIST_STATE_DONTCARE); }
    std::vector<std::string> Selected() const { return Names(wxLIST_STATE_SELECTED); }
    // One click on the row of that name, a modifier key held down while it
    // is made; the row must not move meanwhile, so the list is settled first.
    void ClickRowOnce(const std::string& name, const std::string& modifier = "")
    {
        MyListCtrl* list = frame_->ServiceList();
        wxRect rect;
        ASSERT_TRUE(list->GetItemRect(Row(name), rect)) << name;
        if (!modifier.empty())
            wxtest::XDoTool({"keydown", modifier});
        wxtest::ClickAt(list, wxPoint(rect.x + 10, rect.y + rect.height / 2));
        if (!modifier.empty())
            wxtest::XDoTool({"keyup", modifier});
        wxtest::Settle();
    }

    // The window resized on the screen (as a window manager would at a drag
    // of its corner) to this outer size.
    void Resize(const wxSize& size)
    {
        if (frame_->GetSize() == size)
            return;
        std::string id = wxtest::FindWindow(frame_->GetTitle());
        ASSERT_FALSE(id.empty());
        wxtest::XDoTool({"windowsize", "--sync", id, std::to_string(size.x), std::to_string(size.y)});
        ASSERT_TRUE(wxtest::TurnUntil([&] { return frame_->GetSize() == size; })) << frame_->GetSize().x << "x"
                                                                                   << frame_->GetSize().y;
        wxtest::Settle();
    }
    // Whether the details pane shows its last line.
    bool DetailsEndShown() const
    {
        wxTextCtrl* details = frame_->Details();
        wxPoint at = details->PositionToCoords(details->GetLastPosition() - 1);
        return at != wxDefaultPosition && at.y >= 0 && at.y + details->GetCharHeight() <= details->GetClientSize().y;
    }
    // The tallest band across the window's client area that no control
    // covers.
    int LargestEmptyBand() const
    {
        std::vector<std::pair<int, int>> spans;
        for (wxWindow* child : frame_->GetChildren()) {
            if (!child->IsTopLevel() && child->IsShown())
                spans.emplace_back(child->GetPosition().y, child->GetPosition().y + child->GetSize().y);
        }
        std::sort(spans.begin(), spans.end());
        int covered = 0, largest = 0;
        for (const auto& span : spans) {
            largest = std::max(largest, span.first - covered);
            covered = std::max(covered, span.second);
        }
        return std::max(largest, frame_->GetClientSize().y - covered);
    }

    std::string dir_;
    MyFrame* frame_ = nullptr;
    wxtest::MessageBoxes boxes_;
};

TEST_F(MainWindow, ListsAServiceAndRunsACommandForIt)
{
    EXPECT_EQ(frame_->GetTitle().utf8_string(), "Test Browser");
    EXPECT_EQ(Labels(), (std::vector<std::string>{"Standalone...", "Update firmware...", "Other...",
                                                  "&CPLD Control Panel..."}));
    EXPECT_EQ(frame_->Buttons()[3].button->GetId(), MyFrame::kCPLDButtonId);
    EXPECT_EQ(Enabled(), (std::vector<bool>{true, false, false, false}));

    BonjourClientListener quiet;
    BonjourClient announcer(&quiet);
    announcer.Register(kName, kType, "", 5630,
                       {{"company", "NIVAR Instruments"}, {"model", "NV-5630"}, {"ver", "1.0"}});
    // Another maker's service is never listed.
    announcer.Register("foreign", kType, "", 5630, {{"company", "Other"}});
    MyListCtrl* list = frame_->ServiceList();
    // (A service of an earlier test may still be withdrawing.)
    ASSERT_TRUE(wxtest::TurnUntil([&] {
        return list->GetItemCount() == 1 && Row(kName) == 0 && frame_->Services().size() == 1 &&
               !FirstIPv4Address(frame_->Services().front()).empty();
    }));
    EXPECT_EQ(list->GetItemText(0, 0).utf8_string(), kName);
    EXPECT_EQ(list->GetItemText(0, 1).utf8_string(), "NV-5630");
    EXPECT_EQ(list->GetItemText(0, 2).utf8_string(), "1.0");

    Select(0);
    std::string details = frame_->Details()->GetValue().utf8_string();
    EXPECT_EQ(details.rfind(std::string("NAME: ") + kName + "\n", 0), 0u) << details;
    EXPECT_NE(details.find("company: NIVAR Instruments\n"), std::string::npos);
    EXPECT_EQ(Enabled(), (std::vector<bool>{true, true, false, true}));
    wxtest::Screenshot(frame_, STATION_BINARY_DIR "/unitbrowser/mainwindow.png");

    // The service's name (with a semicolon, spaces and a reference) reaches
    // the program as one argument, unexpanded.
    Click(MyFrame::kFirstCommandId + 1);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return !boxes_.shown.empty(); }));
    EXPECT_EQ(boxes_.shown[0].message, "Succeeded");
    EXPECT_EQ(boxes_.shown[0].title, "Update firmware -- Finished");
    std::string ip = FirstIPv4Address(frame_->Services().front());
    EXPECT_EQ(harness::ReadFile(dir_ + "/args"), ip + "\n" + kName + "\n1.0\n");

    // Without a selection, the standalone button runs with empty service data.
    list->SetItemState(0, 0, wxLIST_STATE_SELECTED);
    Click(MyFrame::kFirstCommandId);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return boxes_.shown.size() == 2; }));
    EXPECT_EQ(harness::ReadFile(dir_ + "/args"), "alone\n");
    // A click on a button with no commands, or past the buttons, does nothing.
    Click(MyFrame::kFirstCommandId + 3);
    Click(MyFrame::kFirstCommandId + 50);
    wxtest::Turn();
    EXPECT_EQ(boxes_.shown.size(), 2u);
}

TEST_F(MainWindow, AboutRefreshAndWithdrawal)
{
    wxCommandEvent about(wxEVT_MENU, wxID_ABOUT);
    frame_->GetEventHandler()->ProcessEvent(about);
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].title, "Test Browser");
    EXPECT_EQ(boxes_.shown[0].message, "About the browser");

    BonjourClientListener quiet;
    auto announcer = std::make_unique<BonjourClient>(&quiet);
    announcer->Register("second unit", kType, "", 5630, {{"company", "NIVAR Instruments"}});
    MyListCtrl* list = frame_->ServiceList();
    auto listed = [&] {
        for (long row = 0; row < list->GetItemCount(); ++row) {
            if (list->GetItemText(row, 0) == "second unit")
                return true;
        }
        return false;
    };
    ASSERT_TRUE(wxtest::TurnUntil(listed));
    // A service without model or ver shows empty cells.
    EXPECT_EQ(list->GetItemText(0, 1).utf8_string(), "");

    wxCommandEvent refresh(wxEVT_MENU, MyFrame::kRefreshId);
    frame_->GetEventHandler()->ProcessEvent(refresh);
    EXPECT_EQ(list->GetItemCount(), 0);
    ASSERT_TRUE(wxtest::TurnUntil(listed));   // browsing again finds it again

    announcer.reset();
    ASSERT_TRUE(wxtest::TurnUntil([&] { return !listed(); }));
}

const BonjourTxtMap kListedTxt = {{"company", "NIVAR Instruments"}, {"model", "NV-5630"}, {"ver", "1.0"}};

// The details and the buttons follow the selection whenever the list
// changes: a station that comes keeps the selection where it was; a refresh
// or a station that goes takes it, and the service's buttons with it.
TEST_F(MainWindow, DetailsAndButtonsFollowTheSelection)
{
    BonjourClientListener quiet;
    auto first = std::make_unique<BonjourClient>(&quiet);
    first->Register("unit one", kType, "", 5630, kListedTxt);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Row("unit one") != -1; }));
    ClickRow("unit one");
    EXPECT_EQ(Details().rfind("NAME: unit one\n", 0), 0u) << Details();
    EXPECT_EQ(Enabled(), (std::vector<bool>{true, true, false, true}));

    BonjourClient second(&quiet);
    second.Register("another unit", kType, "", 5630, kListedTxt);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Row("another unit") != -1; }));
    EXPECT_EQ(Row("unit one"), 1);
    EXPECT_EQ(frame_->ServiceList()->GetFirstSelected(), 1);
    EXPECT_EQ(Details().rfind("NAME: unit one\n", 0), 0u) << Details();
    EXPECT_EQ(Enabled(), (std::vector<bool>{true, true, false, true}));

    // File > Refresh from the keyboard.
    wxtest::PressKeys(frame_->GetTitle(), {"alt+f"});
    wxtest::PressKeys(frame_->GetTitle(), {"r"});
    ASSERT_TRUE(wxtest::TurnUntil([&] { return frame_->ServiceList()->GetItemCount() == 0; }));
    EXPECT_EQ(Details(), "");
    EXPECT_EQ(Enabled(), (std::vector<bool>{true, false, false, false}));
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Row("unit one") != -1 && Row("another unit") != -1; }));
    EXPECT_EQ(Details(), "");
    EXPECT_EQ(Enabled(), (std::vector<bool>{true, false, false, false}));

    ClickRow("unit one");
    EXPECT_EQ(Enabled(), (std::vector<bool>{true, true, false, true}));
    first.reset();
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Row("unit one") == -1; }));
    EXPECT_EQ(Details(), "");
    EXPECT_EQ(Enabled(), (std::vector<bool>{true, false, false, false}));

    // A click on the service's button does nothing now; the standalone one
    // still runs, with no service's data.
    wxtest::ClickOn(frame_->Buttons()[1].button);
    wxtest::ClickOn(frame_->Buttons()[0].button);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return !boxes_.shown.empty(); }));
    EXPECT_EQ(boxes_.shown[0].title, "Standalone -- Finished");
    EXPECT_EQ(harness::ReadFile(dir_ + "/args"), "alone\n");
    for (int i = 0; i < 10; ++i)
        wxtest::Turn();
    EXPECT_EQ(boxes_.shown.size(), 1u);
}

// Whatever rebuilt the list (a station that came or went) and whichever rows
// it selected again, a plain click leaves the clicked row alone selected,
// and the details and the buttons are its; with ctrl held a click adds a row.
TEST_F(MainWindow, AClickAfterTheListChangedSelectsTheClickedRowAlone)
{
    BonjourClientListener quiet;
    auto head = std::make_unique<BonjourClient>(&quiet);
    BonjourClient sandbox(&quiet);
    head->Register("Head 0522", kType, "", 5630, kListedTxt);
    sandbox.Register("stn-sandbox", kType, "", 5630,
                     {{"company", "NIVAR Instruments"}, {"model", "NV-5630"}, {"ver", "2.0"}});
    const std::vector<std::string> two = {"Head 0522", "stn-sandbox"};
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Listed() == two; })) << Listed().size();
    ClickRowOnce("Head 0522");
    EXPECT_EQ(Selected(), (std::vector<std::string>{"Head 0522"}));

    // A new station: the list is written anew and Head 0522 selected again.
    auto newcomer = std::make_unique<BonjourClient>(&quiet);
    newcomer->Register("another unit", kType, "", 5630, kListedTxt);
    const std::vector<std::string> three = {"another unit", "Head 0522", "stn-sandbox"};
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Listed() == three; }));
    wxtest::Settle();
    EXPECT_EQ(Selected(), (std::vector<std::string>{"Head 0522"}));
    EXPECT_EQ(Details().rfind("NAME: Head 0522\n", 0), 0u) << Details();

    ClickRowOnce("stn-sandbox");
    EXPECT_EQ(Selected(), (std::vector<std::string>{"stn-sandbox"}));
    EXPECT_EQ(Details().rfind("NAME: stn-sandbox\n", 0), 0u) << Details();
    EXPECT_EQ(Enabled(), (std::vector<bool>{true, true, false, true}));
    wxtest::Screenshot(frame_, STATION_BINARY_DIR "/unitbrowser/mainwindow-click-after-rebuild.png");

    // Several rows stay selected across a rebuild. The clicked row, Head
    // 0522, goes; a plain click still leaves only its own row selected.
    ClickRowOnce("Head 0522", "ctrl");
    EXPECT_EQ(Selected(), two);
    newcomer.reset();
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Listed() == two; }));
    wxtest::Settle();
    EXPECT_EQ(Selected(), two);
    BonjourClient third(&quiet);
    third.Register("third unit", kType, "", 5630, kListedTxt);
    head.reset();
    const std::vector<std::string> after = {"stn-sandbox", "third unit"};
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Listed() == after; }));
    wxtest::Settle();
    EXPECT_EQ(Selected(), (std::vector<std::string>{"stn-sandbox"}));
    ClickRowOnce("third unit");
    EXPECT_EQ(Selected(), (std::vector<std::string>{"third unit"}));
    EXPECT_EQ(Details().rfind("NAME: third unit\n", 0), 0u) << Details();
    ClickRowOnce("stn-sandbox");
    EXPECT_EQ(Selected(), (std::vector<std::string>{"stn-sandbox"}));
    EXPECT_EQ(Details().rfind("NAME: stn-sandbox\n", 0), 0u) << Details();

    // The button acts on the clicked station (its window, once open, may
    // cover the list).
    wxtest::ClickOn(frame_->Buttons()[1].button);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return !boxes_.shown.empty(); }));
    EXPECT_EQ(boxes_.shown[0].title, "Update firmware -- Finished");
    const ServiceRecord* clicked = nullptr;
    for (const ServiceRecord& record : frame_->Services())
        clicked = record.name == "stn-sandbox" ? &record : clicked;
    ASSERT_TRUE(clicked);
    EXPECT_EQ(harness::ReadFile(dir_ + "/args"), FirstIPv4Address(*clicked) + "\nstn-sandbox\n2.0\n");
}

// A station announcing the longest name DNS-SD allows and every TXT key a
// station sends: the columns fit their cells, nothing overlaps or is cut,
// and the details pane scrolls to its last line.
TEST_F(MainWindow, LargestTextsFitAndTheDetailsScroll)
{
    const std::string name = "stn-sandbox field station on the north ridge, mast 2, head 0001";
    ASSERT_EQ(name.size(), 63u);
    BonjourClientListener quiet;
    BonjourClient announcer(&quiet);
    announcer.Register(name, kType, "", 5630,
                       {{"company", "NIVAR Instruments"}, {"model", "NV-5630-XL"}, {"type", "analyzer"},
                        {"ver", "10.20.300-rc4"}, {"macaddress", "02:4e:56:00:00:01"}, {"sn", "SN-2099-000123"}});
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Row(name) != -1; }));
    ClickRow(name);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Details().find("ver: 10.20.300-rc4\n") != std::string::npos; }));
    wxtest::Settle();
    EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblemsEllipsizingLists(frame_)), "");
    wxtest::Screenshot(frame_, STATION_BINARY_DIR "/unitbrowser/mainwindow-largest.png");

    // In the smallest window the details no longer fit.
    Resize(frame_->GetMinSize());
    EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblemsEllipsizingLists(frame_)), "");

    wxTextCtrl* details = frame_->Details();
    EXPECT_FALSE(DetailsEndShown());
    // A click at the foot of the pane's scroll bar brings the last line.
    wxSize pane = details->GetSize();
    wxtest::ClickAt(details, details->ScreenToClient(details->GetScreenPosition() + wxPoint(pane.x - 4, pane.y - 4)));
    EXPECT_TRUE(wxtest::TurnUntil([&] { return DetailsEndShown(); }));
    wxtest::Screenshot(frame_, STATION_BINARY_DIR "/unitbrowser/mainwindow-scrolled.png");
}

// Fifty-two stations, one with the longest name DNS-SD allows: whatever the
// window's size, down to its smallest, the list takes the height that the
// details and the buttons leave, and Model and Version stay in view.
TEST_F(MainWindow, TheListTakesTheWindowsHeight)
{
    const std::string longest = "stn-sandbox field station on the north ridge, mast 2, head 0001";
    ASSERT_EQ(longest.size(), 63u);
    BonjourClientListener quiet;
    std::vector<std::unique_ptr<BonjourClient>> stations;
    for (int i = 0; i < 52; ++i) {
        stations.push_back(std::make_unique<BonjourClient>(&quiet));
        char name[16];
        std::snprintf(name, sizeof name, "Head %04d", 500 + i);
        stations.back()->Register(i == 51 ? longest : std::string(name), kType, "", 5630,
                                  {{"company", "NIVAR Instruments"}, {"model", "NV-5630-XL"},
                                   {"ver", "10.20.300-rc4"}, {"sn", "SN-2099-000123"}});
    }
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Listed().size() == 52 && Row(longest) == 51; }))
        << Listed().size();
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Row("Head 0500") == 0; }));
    ClickRow("Head 0500");
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Details().find("sn: SN-2099-000123\n") != std::string::npos; }));

    MyListCtrl* list = frame_->ServiceList();
    struct Case {
        const char* what;
        wxSize size;
        int rows_shown;   // at least
        bool details_whole;
    };
    const wxSize least = frame_->GetMinSize();
    for (const Case& c : {Case{"default", frame_->GetSize(), 20, true}, Case{"large", wxSize(1200, 950), 30, true},
                          Case{"smallest", least, 8, false}}) {
        SCOPED_TRACE(c.what);
        Resize(c.size);
        std::cout << c.what << ": " << c.size.x << "x" << c.size.y << " rows " << list->GetCountPerPage()
                  << " details " << frame_->Details()->GetSize().y << std::endl;
        EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblemsEllipsizingLists(frame_)), "");
        EXPECT_LE(LargestEmptyBand(), 15);
        EXPECT_GE(list->GetCountPerPage(), c.rows_shown);
        if (c.details_whole) {
            EXPECT_TRUE(DetailsEndShown()) << frame_->Details()->GetSize().y;
        }
        EXPECT_EQ(Selected(), (std::vector<std::string>{"Head 0500"}));
        EXPECT_EQ(Enabled(), (std::vector<bool>{true, true, false, true}));
        wxtest::Screenshot(frame_, STATION_BINARY_DIR "/unitbrowser/mainwindow-52-" + std::string(c.what) + ".png");
    }
}

// A configured caption wider than the window: the window widens for it
// instead of cutting the button or squeezing the details away.
TEST(MainWindowLayout, WidensForALongCaption)
{
    char pattern[] = "/tmp/mainframe.XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    std::string dir = pattern;
    std::ofstream(dir + "/unitbrowser.xml")
        << "<config><title>Wide Browser</title><buttons><b standalone><caption>Update the analyzer head firmware"
           " to 0.0.22 and restart it</caption><cmds><c>x</c></cmds></b><b><caption>cpld</caption></b></buttons>"
           "</config>";
    auto* frame = new MyFrame("NIVAR Unit Browser", dir + "/unitbrowser.exe");
    frame->Show();
    wxtest::Settle();
    EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblems(frame)), "");
    EXPECT_GE(frame->Details()->GetSize().x, 100);
    wxtest::Screenshot(frame, STATION_BINARY_DIR "/unitbrowser/mainwindow-wide.png");
    frame->Destroy();
    wxtest::Turn();
}

// Started from its own folder as "./unitbrowser", the program reads the
// configuration beside it: the window has the configured title.
TEST(Program, ReadsTheConfigurationBesideItself)
{
    char pattern[] = "/tmp/program.XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    std::string dir = pattern;
    ASSERT_EQ(harness::Run("cp", {UNITBROWSER_PROGRAM, dir + "/unitbrowser"}).code, 0);
    std::ofstream(dir + "/unitbrowser.xml") << "<config><title>Browser Beside Its Program</title></config>";
    harness::ProgramOptions options;
    options.directory = dir;
    harness::Program program("./unitbrowser", {}, options);
    EXPECT_FALSE(wxtest::FindWindow("Browser Beside Its Program").empty()) << program.Output() << program.Errors();
}

const bool kApp = (::testing::AddGlobalTestEnvironment(new wxtest::AppEnvironment<wxApp>), true);

}  // namespace
