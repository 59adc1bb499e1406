// The CPLD control panel against a fake head listening on loopback port 5630
// inside the sandbox: the subscription on connect, replies split over reads,
// status lines, the apply line, the connection closed with the panel, and
// the panel as a person sees and uses it (layout, real clicks and typing).
#include "cplddialog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


#include <gtest/gtest.h>
#include <wx/button.h>

#include "layout.h"
#include "wxloop.h"
#include "xinput.h"

namespace {

class FakeHead {
public:
    FakeHead()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(5630);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
    }
    ~FakeHead()
    {
        if (peer_ >= 0)
            close(peer_);
        close(listener_);
    }
    bool Accept()
    {
        return wxtest::TurnUntil([&] {
            if (Ready(listener_))
                peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            return peer_ >= 0;
        });
    }
    // Turns the loop until the peer sent a text holding `part`; false when
    // the connection ended.
    bool Received(const std::string& part)
    {
        return wxtest::TurnUntil([&] {
            ReadSome();
            return received.find(part) != std::string::npos || closed;
        }) && !closed;
    }
    bool Closed()
    {
        return wxtest::TurnUntil([&] {
            ReadSome();
            return closed;
        });
    }
    void Send(const std::string& text) { ASSERT_EQ(write(peer_, text.data(), text.size()), ssize_t(text.size())); }

    std::string received;
    bool closed = false;

private:
    static bool Ready(int fd)
    {
        pollfd item = {fd, POLLIN, 0};
        return poll(&item, 1, 0) > 0;
    }
    void ReadSome()
    {
        char buffer[4096];
        while (!closed && Ready(peer_)) {
            ssize_t n = read(peer_, buffer, sizeof(buffer));
            if (n <= 0)
                closed = true;
            else
                received.append(buffer, n);
        }
    }

    int listener_ = -1;
    int peer_ = -1;
};

const char kReply[] =
    "<nivar><nv5630><cpld><ver>2024-05-06 07:08</ver><motor><control>1</control><desired_pos>-20</desired_pos>"
    "<actual_pos>33</actual_pos><Kp>4</Kp><Ki>5</Ki><Kd>1234567</Kd></motor></cpld></nv5630></nivar>\n";

std::string Label(wxStaticText* label)
{
    return label->GetLabel().utf8_string();
}

TEST(CPLDDialog, TalksToTheHead)
{
    FakeHead head;
    auto* panel = new CPLDDialog(nullptr, "unit one", "127.0.0.1");
    EXPECT_EQ(panel->GetTitle().utf8_string(), "CPLD Control Panel: unit one (127.0.0.1) - Disconnected");
    panel->Show();
    ASSERT_TRUE(head.Accept());
    ASSERT_TRUE(head.Received("&query;</cpld></nv5630></nivar>\n"));
    EXPECT_EQ(head.received, "<nivar><nv5630><cpld>&query_changes;</cpld></nv5630></nivar>\n"
                             "<nivar><nv5630><cpld>&query;</cpld></nv5630></nivar>\n");
    EXPECT_EQ(panel->GetTitle().utf8_string(), "CPLD Control Panel: unit one (127.0.0.1) - Connected");

    // A reply split over two reads is handled once its line end arrives.
    std::string reply = kReply;
    head.Send(reply.substr(0, 40));
    for (int i = 0; i < 5; ++i)
        wxtest::Turn();
    EXPECT_EQ(Label(panel->VersionLabel()), "XXXX-XX-XX XX:XX");
    head.Send(reply.substr(40));
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Label(panel->VersionLabel()) == "2024-05-06 07:08"; }));
    EXPECT_EQ(Label(panel->ValueLabel(0)), "     1");
    EXPECT_EQ(Label(panel->ValueLabel(1)), "   -20");
    EXPECT_EQ(Label(panel->ValueLabel(4)), "1234567");
    EXPECT_EQ(panel->Field(1)->GetValue().utf8_string(), "-20");   // the first reply fills the fields

    // XML text ahead of a status line on one line: the XML waits for its line
    // end, the status moves the labels; a short status line changes nothing.
    head.Send("<nivar><nv5630><cpld><motor><control>9</control>DATASTAT\t7 1 2 3 4 5 6 7 8 9 10 11 12 123 4567\n");
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Label(panel->MirrorPosition()) == "  4567"; }));
    EXPECT_EQ(Label(panel->SecondPosition()), "   123");
    EXPECT_EQ(Label(panel->ValueLabel(0)), "     1");
    head.Send("</motor></cpld></nv5630></nivar>\nDATASTAT\t7 1 2 3 4 5 6 7 8 9 10 11 12 999\n");
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Label(panel->ValueLabel(0)) == "     9"; }));
    EXPECT_EQ(Label(panel->MirrorPosition()), "  4567");
    EXPECT_EQ(panel->Field(0)->GetValue().utf8_string(), "1");   // later replies leave the fields

    // Apply sends the motor as one line; a field without a number applies 0.
    panel->Field(0)->ChangeValue(" 42 ");
    panel->Field(2)->ChangeValue("abc");
    head.received.clear();
    wxCommandEvent apply(wxEVT_BUTTON, CPLDDialog::kApplyId);
    panel->GetEventHandler()->ProcessEvent(apply);
    ASSERT_TRUE(head.Received("\n"));
    EXPECT_EQ(head.received, "<nivar><nv5630><cpld><motor><control>42</control><desired_pos>-20</desired_pos>"
                             "<actual_pos>33</actual_pos><Kp>0</Kp><Ki>5</Ki><Kd>1234567</Kd></motor></cpld>"
                             "</nv5630></nivar>\n");

    // Refresh queries again and lets the next reply fill the fields.
    head.received.clear();
    wxCommandEvent refresh(wxEVT_BUTTON, CPLDDialog::kRefreshId);
    panel->GetEventHandler()->ProcessEvent(refresh);
    ASSERT_TRUE(head.Received("\n"));
    EXPECT_EQ(head.received, "<nivar><nv5630><cpld>&query;</cpld></nv5630></nivar>\n");
    head.Send(kReply);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return panel->Field(0)->GetValue() == "1"; }));

    panel->Close();
    EXPECT_TRUE(head.Closed());
}

const char kLargestReply[] =
    "<nivar><nv5630><cpld><ver>2099-12-31 23:59</ver><motor><control>-2147483648</control>"
    "<desired_pos>-2147483648</desired_pos><actual_pos>-2147483648</actual_pos><Kp>-2147483648</Kp>"
    "<Ki>-2147483648</Ki><Kd>-2147483648</Kd></motor></cpld></nv5630></nivar>\n";
const char kLargestStatus[] = "DATASTAT\t7 1 2 3 4 5 6 7 8 9 10 11 12 -2147483648 -2147483648\n";

wxButton* ButtonLabelled(wxWindow* window, const wxString& label)
{
    for (wxWindow* child : window->GetChildren()) {
        if (auto* button = dynamic_cast<wxButton*>(child); button && button->GetLabel() == label)
            return button;
    }
    ADD_FAILURE() << "no button " << label;
    return nullptr;
}

// A panel shown and connected to the head, which got its subscription;
// nullptr, with a failure, when that did not happen.
CPLDDialog* OpenPanel(FakeHead& head)
{
    auto* panel = new CPLDDialog(nullptr, "unit one", "127.0.0.1");
    panel->Show();
    bool subscribed = head.Accept() && head.Received("&query;</cpld></nv5630></nivar>\n");
    EXPECT_TRUE(subscribed);
    if (subscribed)
        return panel;
    panel->Destroy();
    return nullptr;
}

// Nothing overlaps or is cut, before the first reply and with the widest
// numbers a head can send, also once a person made the panel larger.
TEST(CPLDDialog, LayoutHoldsTheLargestValues)
{
    FakeHead head;
    CPLDDialog* panel = OpenPanel(head);
    ASSERT_TRUE(panel);
    wxtest::Settle();
    EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblems(panel)), "");

    head.Send(kLargestReply);
    head.Send(kLargestStatus);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Label(panel->MirrorPosition()) == "-2147483648"; }));
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Label(panel->ValueLabel(4)) == "-2147483648"; }));
    EXPECT_EQ(Label(panel->SecondPosition()), "-2147483648");
    EXPECT_EQ(Label(panel->VersionLabel()), "2099-12-31 23:59");
    wxtest::Settle();
    EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblems(panel)), "");
    wxtest::Screenshot(panel, STATION_BINARY_DIR "/unitbrowser/cpld.png");

    // A longer version ends in an ellipsis in the room the panel has.
    head.Send("<nivar><nv5630><cpld><ver>CPLD build 2099-12-31 23:59:59 rev 0123456789abcdef</ver></cpld></nv5630>"
              "</nivar>\n");
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Label(panel->VersionLabel()).size() > 20; }));
    wxtest::Settle();
    EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblems(panel)), "");
    wxtest::Screenshot(panel, STATION_BINARY_DIR "/unitbrowser/cpld-version.png");

    // The window manager is told that the panel may be resized, down to the
    // size its content needs.
    std::string window = wxtest::FindWindow(panel->GetTitle());
    wxSize least = wxtest::SizeHint(window, "minimum size: ");
    EXPECT_EQ(least, panel->GetSize());
    wxSize most = wxtest::SizeHint(window, "maximum size: ");
    if (most != wxDefaultSize) {
        EXPECT_TRUE(most.x > least.x && most.y > least.y);
    }

    wxSize before = panel->GetSize();
    wxtest::XDoTool({"windowsize", "--sync", window, std::to_string(before.x + 200), std::to_string(before.y + 100)});
    ASSERT_TRUE(wxtest::TurnUntil([&] { return panel->GetSize() == before + wxSize(200, 100); }))
        << panel->GetSize().x << "x" << panel->GetSize().y;
    wxtest::Settle();
    EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblems(panel)), "");
    wxtest::Screenshot(panel, STATION_BINARY_DIR "/unitbrowser/cpld-larger.png");

    // The size the person gave it stays, whatever version comes.
    head.Send("<nivar><nv5630><cpld><ver>" + std::string(5000, '7') + "</ver></cpld></nv5630></nivar>\n");
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Label(panel->VersionLabel()).size() == 5000; }));
    wxtest::Settle();
    EXPECT_EQ(panel->GetSize(), before + wxSize(200, 100));
    EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblems(panel)), "");
    panel->Destroy();
    wxtest::Turn();
}

std::string ReplyWithVersion(const std::string& version)
{
    return "<nivar><nv5630><cpld><ver>" + version + "</ver><motor><control>1</control><desired_pos>-20</desired_pos>"
           "<actual_pos>33</actual_pos><Kp>4</Kp><Ki>5</Ki><Kd>1234567</Kd></motor></cpld></nv5630></nivar>\n";
}

// The head's first reply carries a version far longer than the panel is
// wide, later replies versions of other lengths: the panel keeps the size
// the person is looking at (and tells the window manager no larger least
// size), and the version ends in an ellipsis inside it.
TEST(CPLDDialog, AReplyNeverResizesThePanel)
{
    FakeHead head;
    CPLDDialog* panel = OpenPanel(head);
    ASSERT_TRUE(panel);
    wxtest::Settle();
    const wxSize size = panel->GetSize();
    const std::string window = wxtest::FindWindow(panel->GetTitle());
    const wxSize least = wxtest::SizeHint(window, "minimum size: ");
    wxtest::Screenshot(panel, STATION_BINARY_DIR "/unitbrowser/cpld-before-long-version.png");

    std::string words;
    while (words.size() < 300)
        words += "CPLD build 2099-12-31 23:59:59 rev 0123456789abcdef ";
    words.resize(300);
    const std::string versions[] = {words, "2024-05-06 07:08", std::string(64, 'X'), std::string(65, 'W'),
                                    std::string(5000, '7')};
    for (const std::string& version : versions) {
        SCOPED_TRACE(version.size());
        head.Send(ReplyWithVersion(version));
        ASSERT_TRUE(wxtest::TurnUntil([&] { return Label(panel->VersionLabel()) == version; }));
        wxtest::Settle();
        EXPECT_EQ(panel->GetSize(), size);
        EXPECT_EQ(wxtest::SizeHint(window, "minimum size: "), least);
        EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblems(panel)), "");
        wxRect inside(panel->ClientToScreen(wxPoint(0, 0)), panel->GetClientSize());
        EXPECT_TRUE(inside.Contains(panel->VersionLabel()->GetScreenRect()));
        if (version == words)
            wxtest::Screenshot(panel, STATION_BINARY_DIR "/unitbrowser/cpld-after-long-version.png");
    }
    EXPECT_EQ(panel->Field(0)->GetValue().utf8_string(), "1");
    panel->Close();
    EXPECT_TRUE(head.Closed());
}

// Versions from the placeholder's length to far past any panel's width,
// each with the panel made as small as a person can make it and made large:
// nothing is cut, leaves the panel or overlaps, the "Registers" box least.
TEST(CPLDDialog, LayoutFitsEveryVersionAtEverySize)
{
    FakeHead head;
    CPLDDialog* panel = OpenPanel(head);
    ASSERT_TRUE(panel);
    head.Send(kLargestReply);
    head.Send(kLargestStatus);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Label(panel->ValueLabel(4)) == "-2147483648"; }));
    const struct {
        const char* name;
        std::string version;
    } versions[] = {
        {"long", "CPLD build 2099-12-31 23:59:59 rev 0123456789abcdef, release candidate 7 for the field units of "
                 "the northern array"},
        {"date", "2099-12-31 23:59"},
        {"unbroken", std::string(300, '7')},
    };
    const struct {
        const char* name;
        wxSize size;
    } sizes[] = {{"small", wxSize(50, 50)}, {"large", wxSize(1200, 900)}};
    for (const auto& version : versions) {
        head.Send("<nivar><nv5630><cpld><ver>" + version.version + "</ver></cpld></nv5630></nivar>\n");
        ASSERT_TRUE(wxtest::TurnUntil([&] { return Label(panel->VersionLabel()) == version.version; }));
        wxtest::Settle();
        EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblems(panel)), "") << version.name;
        wxtest::Screenshot(panel, STATION_BINARY_DIR "/unitbrowser/cpld-" + std::string(version.name) + ".png");
        for (const auto& size : sizes) {
            std::string state = std::string(version.name) + "-" + size.name;
            wxtest::ResizeWindow(panel, size.size);
            wxtest::Settle();
            EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblems(panel)), "") << state;
            wxtest::Screenshot(panel, STATION_BINARY_DIR "/unitbrowser/cpld-" + state + ".png");
        }
    }
    panel->Close();
    EXPECT_TRUE(head.Closed());
}

// With real clicks: the fields take no typing and Apply does nothing until
// the head's first reply filled them; then a value typed into a field is
// what Apply sends.
TEST(CPLDDialog, ApplyWaitsForTheFirstReply)
{
    FakeHead head;
    CPLDDialog* panel = OpenPanel(head);
    ASSERT_TRUE(panel);
    head.received.clear();

    // What is typed before the head's values arrive would be overwritten by
    // them: the fields take nothing until then.
    wxtest::ClickOn(panel->Field(0));
    wxtest::TypeText(panel->GetTitle(), "77");
    wxtest::Settle();
    EXPECT_EQ(panel->Field(0)->GetValue().utf8_string(), "");
    wxtest::Screenshot(panel, STATION_BINARY_DIR "/unitbrowser/cpld-before-reply.png");

    wxtest::ClickOn(ButtonLabelled(panel, "&Apply"));
    wxtest::ClickOn(ButtonLabelled(panel, "&Refresh"));
    ASSERT_TRUE(head.Received("\n"));
    EXPECT_EQ(head.received, "<nivar><nv5630><cpld>&query;</cpld></nv5630></nivar>\n");

    head.Send(kReply);
    ASSERT_TRUE(wxtest::TurnUntil([&] { return panel->Field(0)->GetValue() == "1"; }));
    head.received.clear();
    wxtest::ClickOn(panel->Field(0));
    wxtest::PressKeys(panel->GetTitle(), {"ctrl+a"});
    wxtest::TypeText(panel->GetTitle(), "42");
    ASSERT_TRUE(wxtest::TurnUntil([&] { return panel->Field(0)->GetValue() == "42"; }));
    wxtest::ClickOn(ButtonLabelled(panel, "&Apply"));
    ASSERT_TRUE(head.Received("\n"));
    EXPECT_EQ(head.received, "<nivar><nv5630><cpld><motor><control>42</control><desired_pos>-20</desired_pos>"
                             "<actual_pos>33</actual_pos><Kp>4</Kp><Ki>5</Ki><Kd>1234567</Kd></motor></cpld>"
                             "</nv5630></nivar>\n");
    panel->Close();
    EXPECT_TRUE(head.Closed());
}

TEST(CPLDDialog, NoHeadStaysDisconnected)
{
    auto* panel = new CPLDDialog(nullptr, "none", "");
    panel->Show();
    for (int i = 0; i < 5; ++i)
        wxtest::Turn();
    EXPECT_EQ(panel->GetTitle().utf8_string(), "CPLD Control Panel: none () - Disconnected");
    wxCommandEvent refresh(wxEVT_BUTTON, CPLDDialog::kRefreshId);
    panel->GetEventHandler()->ProcessEvent(refresh);   // nothing to send to
    panel->Destroy();
    wxtest::Turn();
}

TEST(TextConversions, Table)
{
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"42", 42}, {"  42 ", 42}, {"-7", -7}, {"+5", 5}, {"abc", 0}, {"", 0},
                 {"2147483647", 2147483647}, {"2147483648", 0}, {"-2147483649", 0}, {"12abc", 12}};
    for (const Case& c : cases)
        EXPECT_EQ(StringToInt(c.text), c.value) << c.text;
    EXPECT_EQ(NumberToString(123), "   123");
    EXPECT_EQ(NumberToString(-1234567), "-1234567");
    EXPECT_EQ(NormalizeIntString("   007"), "7");
}

const bool kApp = (::testing::AddGlobalTestEnvironment(new wxtest::AppEnvironment<wxApp>), true);

}  // namespace
