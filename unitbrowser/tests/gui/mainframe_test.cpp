// The main window under Xvfb in the sandbox: it reads the configuration file
// beside the program, lists a service registered with the sandbox's
// avahi-daemon, enables the buttons that fit the selection and runs a
// configured command for it with the service's data as single arguments.
#include "mainframe.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>

#include "harness_util.h"
#include "modalhook.h"
#include "wxloop.h"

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
    void Screenshot(const std::string& path)
    {
        // Let the toolkit finish drawing (and its state transitions) first.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        wxtest::TurnUntil([&] { return std::chrono::steady_clock::now() >= until; });
        frame_->Update();
        wxRect rect = frame_->GetScreenRect();
        wxBitmap bitmap(rect.width, rect.height);
        wxMemoryDC memory(bitmap);
        wxScreenDC screen;
        memory.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y);
        memory.SelectObject(wxNullBitmap);
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
            wxImage::AddHandler(new wxPNGHandler);
        EXPECT_TRUE(bitmap.SaveFile(path, wxBITMAP_TYPE_PNG));
        std::cout << "Screenshot: " << path << std::endl;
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
    ASSERT_TRUE(wxtest::TurnUntil([&] {
        return list->GetItemCount() == 1 && !frame_->Services().empty() &&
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
    Screenshot(STATION_BINARY_DIR "/unitbrowser/mainwindow.png");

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

const bool kApp = (::testing::AddGlobalTestEnvironment(new wxtest::AppEnvironment<wxApp>), true);

}  // namespace
