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
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "avahilan.h"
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
        Open(Config(dir_));
    }
    // The window afresh, with this configuration beside the program.
    void Open(const std::string& config)
    {
        if (frame_) {
            frame_->Destroy();
            wxtest::Turn();
        }
        std::ofstream(dir_ + "/unitbrowser.xml") << config;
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
    // How many rows show this name.
    long RowsOf(const std::string& name) const
    {
        std::vector<std::string> listed = Listed();
        return std::count(listed.begin(), listed.end(), name);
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
                                  std::chrono::milliseconds(10000)))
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
        if (!modifier.empty()) {
            wxtest::XDoTool({"keyup", modifier});
            wxtest::AwaitInput();
        }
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

    // The unit in the list's top row in view.
    std::string TopName() const
    {
        MyListCtrl* list = frame_->ServiceList();
        long top = list->GetTopItem();
        return top < 0 || top >= list->GetItemCount() ? std::string() : list->GetItemText(top, 0).utf8_string();
    }
    // Whether the whole row of that name is in the list's view.
    bool RowShown(const std::string& name) const
    {
        MyListCtrl* list = frame_->ServiceList();
        long row = Row(name);
        long top = list->GetTopItem();
        return row != -1 && row >= top && row < top + list->GetCountPerPage();
    }
    // Where a person points at the row of that name now (the list's own
    // coordinates).
    wxPoint RowPoint(const std::string& name) const
    {
        wxRect rect;
        EXPECT_TRUE(frame_->ServiceList()->GetItemRect(Row(name), rect)) << name;
        return wxPoint(rect.x + 10, rect.y + rect.height / 2);
    }
    // Turns of the mouse wheel over the list's rows: button 4 up, 5 down,
    // 6 left, 7 right.
    void Wheel(int button, int clicks)
    {
        MyListCtrl* list = frame_->ServiceList();
        wxSize size = list->GetClientSize();
        wxtest::ClickAt(list, wxPoint(size.x / 2, size.y / 2), button, clicks);
        wxtest::Settle();
    }
    // The wheel turned down until the last row is in view.
    void WheelToTheEnd()
    {
        for (int turn = 0; turn < 20 && !RowShown(Listed().back()); ++turn)
            Wheel(5, 5);
        ASSERT_TRUE(RowShown(Listed().back())) << TopName();
    }
    // What a person clicking at that point of the list selects now.
    std::vector<std::string> SelectedByAClickAt(const wxPoint& point)
    {
        wxtest::ClickAt(frame_->ServiceList(), point);
        wxtest::Settle();
        return Selected();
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

    // File > Refresh from the keyboard. It empties the list at once; the
    // browse may bring the rows back before a look at the list, so their
    // deletions tell.
    std::set<std::string> deleted;
    auto record_deletion = [&](wxListEvent& event) {
        deleted.insert(event.GetText().utf8_string());
        event.Skip();
    };
    frame_->ServiceList()->Bind(wxEVT_LIST_DELETE_ITEM, record_deletion);
    wxtest::PressKeys(frame_->GetTitle(), {"alt+f"});
    wxtest::PressKeys(frame_->GetTitle(), {"r"});
    EXPECT_TRUE(wxtest::TurnUntil([&] { return deleted == std::set<std::string>{"another unit", "unit one"}; }))
        << deleted.size();
    EXPECT_TRUE(frame_->ServiceList()->Unbind(wxEVT_LIST_DELETE_ITEM, record_deletion));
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
    auto sandbox = std::make_unique<BonjourClient>(&quiet);
    head->Register("Head 0522", kType, "", 5630, kListedTxt);
    sandbox->Register("stn-sandbox", kType, "", 5630,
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
    auto third = std::make_unique<BonjourClient>(&quiet);
    third->Register("third unit", kType, "", 5630, kListedTxt);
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

    // (Gone before the next test browses.)
    third.reset();
    sandbox.reset();
    EXPECT_TRUE(wxtest::TurnUntil([&] { return Listed().empty(); })) << Listed().size();
}

std::string UnitName(int number)
{
    char name[16];
    std::snprintf(name, sizeof name, "Unit %03d", number);
    return name;
}

// Fifty-six units and the list scrolled down with the wheel: whatever comes
// and goes above or below the view, several at once or one by one, with a
// row selected or none, the same unit stays at the top of the view, the
// selected one stays in view, and a click lands on the row that was under
// the pointer before the change. (A list not scrolled shows its start.)
TEST_F(MainWindow, TheListStaysWhereThePersonLeftIt)
{
    BonjourClientListener quiet;
    std::map<std::string, std::unique_ptr<BonjourClient>> units;
    auto announce = [&](int number) {
        auto unit = std::make_unique<BonjourClient>(&quiet);
        unit->Register(UnitName(number), kType, "", 5630, kListedTxt);
        units[UnitName(number)] = std::move(unit);
    };
    auto withdraw = [&](int number) { units.erase(UnitName(number)); };
    // Waits until the list shows these units and not those.
    auto lists = [&](std::vector<int> present, std::vector<int> absent) {
        bool done = wxtest::TurnUntil([&] {
            for (int number : present) {
                if (Row(UnitName(number)) == -1)
                    return false;
            }
            for (int number : absent) {
                if (Row(UnitName(number)) != -1)
                    return false;
            }
            return true;
        });
        wxtest::Settle();
        return done;
    };
    const std::vector<std::string> unit490 = {UnitName(490)};
    // (Exactly these: a unit an earlier test announced may still be heard
    // of for a moment, and must not stand in for one of them.)
    std::vector<std::string> all;
    for (int i = 1; i <= 56; ++i) {
        announce(10 * i);   // Unit 010 to Unit 560
        all.push_back(UnitName(10 * i));
    }
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Listed() == all; })) << Listed().size();
    MyListCtrl* list = frame_->ServiceList();

    // Not scrolled, the list shows its start, also once a unit comes there.
    ASSERT_EQ(TopName(), UnitName(10));
    announce(3);
    ASSERT_TRUE(lists({3}, {}));
    EXPECT_EQ(TopName(), UnitName(3));

    // At the end of the list, Unit 490 clicked; then units go and come above
    // the view and one comes below it, in one burst.
    WheelToTheEnd();
    ClickRowOnce(UnitName(490));
    ASSERT_EQ(Selected(), unit490);
    std::string top = TopName();
    wxPoint pointer = RowPoint(UnitName(520));
    wxtest::Screenshot(frame_, STATION_BINARY_DIR "/unitbrowser/mainwindow-scrolled-before-announcements.png");
    withdraw(100);
    withdraw(200);
    for (int number : {5, 105, 255, 565})
        announce(number);
    ASSERT_TRUE(lists({5, 105, 255, 565}, {100, 200}));
    EXPECT_EQ(TopName(), top);
    EXPECT_EQ(Selected(), unit490);
    EXPECT_TRUE(RowShown(UnitName(490)));
    EXPECT_EQ(Details().rfind("NAME: Unit 490\n", 0), 0u) << Details();
    wxtest::Screenshot(frame_, STATION_BINARY_DIR "/unitbrowser/mainwindow-scrolled-after-announcements.png");
    EXPECT_EQ(SelectedByAClickAt(pointer), std::vector<std::string>{UnitName(520)});
    EXPECT_EQ(Details().rfind("NAME: Unit 520\n", 0), 0u) << Details();

    // Scrolled back a little, a row in the middle clicked: one unit comes
    // below the view, then one goes there.
    Wheel(4, 2);
    ASSERT_FALSE(RowShown(UnitName(550))) << TopName();
    const std::string middle = Listed()[list->GetTopItem() + list->GetCountPerPage() / 2];
    ClickRowOnce(middle);
    ASSERT_EQ(Selected(), std::vector<std::string>{middle});
    top = TopName();
    const std::string below_middle = Listed()[Row(middle) + 2];
    pointer = RowPoint(below_middle);
    announce(557);
    ASSERT_TRUE(lists({557}, {}));
    EXPECT_EQ(TopName(), top);
    EXPECT_EQ(Selected(), std::vector<std::string>{middle});
    EXPECT_TRUE(RowShown(middle));
    withdraw(550);
    ASSERT_TRUE(lists({}, {550}));
    EXPECT_EQ(TopName(), top);
    EXPECT_TRUE(RowShown(middle));
    EXPECT_EQ(SelectedByAClickAt(pointer), std::vector<std::string>{below_middle});

    // Nothing selected (the selected row clicked off with ctrl held): a
    // unit comes above the view, then one goes there.
    ClickRowOnce(below_middle, "ctrl");
    ASSERT_EQ(Selected(), std::vector<std::string>{});
    top = TopName();
    const std::string lower = Listed()[list->GetTopItem() + 3];
    pointer = RowPoint(lower);
    announce(1);
    ASSERT_TRUE(lists({1}, {}));
    EXPECT_EQ(TopName(), top);
    EXPECT_EQ(Selected(), std::vector<std::string>{});
    withdraw(300);
    ASSERT_TRUE(lists({}, {300}));
    EXPECT_EQ(TopName(), top);
    EXPECT_EQ(SelectedByAClickAt(pointer), std::vector<std::string>{lower});
    EXPECT_EQ(Details().rfind("NAME: " + lower + "\n", 0), 0u) << Details();

    // (Gone before the next test browses.)
    units.clear();
    EXPECT_TRUE(wxtest::TurnUntil([&] { return Listed().empty(); })) << Listed().size();
}

// The configuration of the tests below: buttons gated on a unit's version,
// and one for the station's second service type.
std::string VersionsConfig(const std::string& dir)
{
    return "<config><title>Versions</title>"
           "<services><s>_nivar-nv5630._tcp</s><s>_nivar-fieldrec._tcp</s><s>_nivar-turbcalc._tcp</s></services>"
           "<defines><d><name>ssh</name><value>" + kStandIn + " args " + dir + "/args</value></d></defines>"
           "<buttons>"
           "<b service=\"_nivar-nv5630._tcp.\" version=\"1.0\"><caption>For 1.0</caption>"
           "<cmds><c description=\"Old\">$(ssh) old $(name) $(ver)</c></cmds></b>"
           "<b service=\"_nivar-nv5630._tcp.\" version=\"2.0\"><caption>For 2.0</caption>"
           "<cmds><c description=\"New\">$(ssh) new $(name) $(ver)</c></cmds></b>"
           "<b service=\"_nivar-turbcalc._tcp.\"><caption>Turbulence</caption>"
           "<cmds><c description=\"Turbulence\">$(ssh) turbulence $(name) $(model)</c></cmds></b>"
           "</buttons></config>";
}

const BonjourTxtMap kVersion1 = {{"company", "NIVAR Instruments"}, {"model", "NV-5630"}, {"ver", "1.0"}};
const BonjourTxtMap kVersion2 = {{"company", "NIVAR Instruments"}, {"model", "NV-5630B"}, {"ver", "2.0"}};

// A listed unit's new TXT record (as the DNS-SD client hands it on after an
// upgrade) replaces its old one: the cells, the details and the buttons
// gated on "ver" follow, and a command runs with the new version.
TEST_F(MainWindow, ANewRecordOfAListedUnitReplacesTheOld)
{
    Open(VersionsConfig(dir_));
    SocketAddress address("192.0.2.77");
    address.SetPort(5630);
    frame_->AddService("upgraded unit", "_nivar-nv5630._tcp.", "local.", 1, "upgraded.local.", address, kVersion1);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Row("upgraded unit") != -1; }));
    ClickRowOnce("upgraded unit");
    EXPECT_EQ(Enabled(), (std::vector<bool>{true, false, false}));

    frame_->AddService("upgraded unit", "_nivar-nv5630._tcp.", "local.", 1, "upgraded.local.", address, kVersion2);
    wxtest::Settle();
    MyListCtrl* list = frame_->ServiceList();
    EXPECT_EQ(list->GetItemText(Row("upgraded unit"), 1).utf8_string(), "NV-5630B");
    EXPECT_EQ(list->GetItemText(Row("upgraded unit"), 2).utf8_string(), "2.0");
    EXPECT_NE(Details().find("ver: 2.0\n"), std::string::npos) << Details();
    EXPECT_EQ(Enabled(), (std::vector<bool>{false, true, false}));
    wxtest::ClickOn(frame_->Buttons()[1].button);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return !boxes_.shown.empty(); }));
    EXPECT_EQ(boxes_.shown[0].title, "For 2.0 -- Finished");
    EXPECT_EQ(harness::ReadFile(dir_ + "/args"), "new\nupgraded unit\n2.0\n");
}

// The same with a real unit upgraded in place: its TXT record replaced
// without a goodbye. (Needs the DNS-SD client to pass a changed record on.)
TEST_F(MainWindow, AnUpgradedUnitShowsItsNewRecord)
{
    Open(VersionsConfig(dir_));
    avahilan::Lan lan;
    int unit = lan.Announce("upgraded unit", kType, 5630, kVersion1);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Row("upgraded unit") != -1; }));
    ClickRowOnce("upgraded unit");
    EXPECT_EQ(Enabled(), (std::vector<bool>{true, false, false}));

    lan.ReplaceTxt(unit, kVersion2);
    MyListCtrl* list = frame_->ServiceList();
    EXPECT_TRUE(wxtest::TurnUntil([&] { return list->GetItemText(Row("upgraded unit"), 2) == "2.0"; }));
    wxtest::Settle();
    EXPECT_EQ(list->GetItemText(Row("upgraded unit"), 1).utf8_string(), "NV-5630B");
    EXPECT_NE(Details().find("ver: 2.0\n"), std::string::npos) << Details();
    EXPECT_EQ(Enabled(), (std::vector<bool>{false, true, false}));
    lan.Withdraw(unit);
    EXPECT_TRUE(wxtest::TurnUntil([&] { return Row("upgraded unit") == -1; }));
}

// A station under its two service types is one row, whose cells stay those
// of the service seen first; the row stays while either service is
// announced, and a button for either type acts on that service's record.
TEST_F(MainWindow, AUnitUnderTwoServiceTypesIsOneRow)
{
    Open(VersionsConfig(dir_));
    avahilan::Lan lan;
    lan.Browse("_nivar-fieldrec._tcp");
    BonjourClientListener quiet;
    auto station = std::make_unique<BonjourClient>(&quiet);
    station->Register("station 7", "_nivar-fieldrec._tcp", "", 50111,
                      {{"company", "NIVAR Instruments"}, {"model", "NV-FR"}, {"ver", "3.0"}});
    MyListCtrl* list = frame_->ServiceList();
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Row("station 7") != -1; }));
    ClickRowOnce("station 7");
    EXPECT_EQ(Enabled(), (std::vector<bool>{false, false, false}));

    auto turbulence = std::make_unique<BonjourClient>(&quiet);
    turbulence->Register("station 7", "_nivar-turbcalc._tcp", "", 50112,
                         {{"company", "NIVAR Instruments"}, {"model", "NV-TC"}, {"ver", "3.1"}});
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Enabled()[2]; }));
    for (int i = 0; i < 50; ++i)
        wxtest::Turn();
    wxtest::Settle();
    EXPECT_EQ(RowsOf("station 7"), 1);
    EXPECT_EQ(list->GetItemText(Row("station 7"), 1).utf8_string(), "NV-FR");
    EXPECT_EQ(list->GetItemText(Row("station 7"), 2).utf8_string(), "3.0");
    EXPECT_NE(Details().find("model: NV-FR\n"), std::string::npos) << Details();
    wxtest::ClickOn(frame_->Buttons()[2].button);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return !boxes_.shown.empty(); }));
    EXPECT_EQ(harness::ReadFile(dir_ + "/args"), "turbulence\nstation 7\nNV-TC\n");

    // The service seen first goes: the row stays, with the other's record.
    station.reset();
    ASSERT_TRUE(lan.Seen("remove station 7 ipv4") && lan.Seen("remove station 7 ipv6")) << lan.Events();
    // (The window's own browse hears of it in its own time.)
    EXPECT_TRUE(wxtest::TurnUntil([&] { return Details().find("model: NV-TC\n") != std::string::npos; }))
        << Details();
    wxtest::Settle();
    EXPECT_EQ(RowsOf("station 7"), 1);
    EXPECT_EQ(Selected(), std::vector<std::string>{"station 7"});
    EXPECT_NE(Details().find("model: NV-TC\n"), std::string::npos) << Details();
    EXPECT_EQ(Enabled(), (std::vector<bool>{false, false, true}));
    turbulence.reset();
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Row("station 7") == -1; }));
    EXPECT_EQ(Enabled(), (std::vector<bool>{false, false, false}));
}

// The sandbox's bridge without IPv6 for a while, as a unit's link may lose
// it; given back at the end of the scope.
class NoIpv6 {
public:
    NoIpv6() { Set("1"); }
    ~NoIpv6() { Set("0"); }

private:
    static void Set(const std::string& disabled)
    {
        std::string output;
        harness::ProgramOptions options;
        options.shim = harness::Shim::kOff;
        harness::ExitStatus status =
            harness::Run("sysctl", {"-q", "net.ipv6.conf.br0.disable_ipv6=" + disabled}, &output, options);
        EXPECT_TRUE(status.Success()) << output;
    }
};

// A unit announced over IPv4 and IPv6, which the DNS-SD client hears of
// twice: when its IPv6 announcement goes (the link lost IPv6) the row stays,
// and it goes with the last announcement. (Needs the DNS-SD client to drop
// an instance only at its last removal.)
TEST_F(MainWindow, AUnitAnnouncedTwiceStaysUntilItsLastAnnouncementGoes)
{
    avahilan::Lan lan;
    lan.Browse(kType);
    int unit = lan.Announce("twice unit", kType, 5630, kListedTxt);
    ASSERT_TRUE(lan.Seen("new twice unit ipv4") && lan.Seen("new twice unit ipv6")) << lan.Events();
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Row("twice unit") != -1; }));
    ClickRowOnce("twice unit");
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Details().find("IP: fe80") != std::string::npos; })) << Details();
    {
        NoIpv6 lost;
        ASSERT_TRUE(lan.Seen("remove twice unit ipv6")) << lan.Events();
        // The window's own DNS-SD client has heard of the link's loss once
        // the unit's IPv6 address is gone from its details.
        EXPECT_TRUE(wxtest::TurnUntil([&] { return Details().find("IP: fe80") == std::string::npos; })) << Details();
        wxtest::Settle();
        EXPECT_EQ(RowsOf("twice unit"), 1);
        EXPECT_EQ(Selected(), std::vector<std::string>{"twice unit"});
    }
    ASSERT_TRUE(lan.Seen("new twice unit ipv6", 2)) << lan.Events();
    lan.Withdraw(unit);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Row("twice unit") == -1; }));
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

// Fifty-two stations, one with the longest name DNS-SD allows, one with a
// long model and version: whatever the window's size, down to its smallest,
// the list takes the height that the details and the buttons leave, every
// column ends in view (cut with an ellipsis, Name first, then Model), and
// turned sideways with the wheel its headings stay in line with its cells.
TEST_F(MainWindow, TheListTakesTheWindowsHeight)
{
    const std::string longest = "stn-sandbox field station on the north ridge, mast 2, head 0001";
    ASSERT_EQ(longest.size(), 63u);
    BonjourClientListener quiet;
    std::vector<std::unique_ptr<BonjourClient>> stations;
    std::vector<std::string> all;
    for (int i = 0; i < 52; ++i) {
        stations.push_back(std::make_unique<BonjourClient>(&quiet));
        char name[16];
        std::snprintf(name, sizeof name, "Head %04d", 500 + i);
        bool long_model = i == 1;
        all.push_back(i == 51 ? longest : std::string(name));
        stations.back()->Register(all.back(), kType, "", 5630,
                                  {{"company", "NIVAR Instruments"},
                                   {"model", long_model ? "NV-5630-LONGMODELNAME-X" : "NV-5630-XL"},
                                   {"ver", long_model ? "2.4.1-rc3+build.20240506" : "10.20.300-rc4"},
                                   {"sn", "SN-2099-000123"}});
    }
    // (Exactly these, as above.)
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Listed() == all; })) << Listed().size();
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
    // The window opens 400 px wide, as narrow as it gets.
    const wxSize initial = frame_->GetSize();
    EXPECT_EQ(initial.x, 400);
    EXPECT_EQ(least.x, 400);
    for (const Case& c : {Case{"default", initial, 20, true}, Case{"large", wxSize(1200, 950), 30, true},
                          Case{"smallest", least, 8, false}}) {
        SCOPED_TRACE(c.what);
        Resize(c.size);
        std::cout << c.what << ": " << c.size.x << "x" << c.size.y << " rows " << list->GetCountPerPage()
                  << " details " << frame_->Details()->GetSize().y << std::endl;
        EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblemsEllipsizingLists(frame_)), "");
        EXPECT_EQ(wxtest::Lines(wxtest::SidewaysScrollProblems(frame_, list)), "");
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
