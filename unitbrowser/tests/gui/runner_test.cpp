// The command runner against stand-in programs: sequences of confirmations,
// waits and child programs, their output in the pane, failures, typed input,
// and what becomes of a child when its dialog closes.
#include "externaldialog.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/weakref.h>

#include "harness_util.h"
#include "layout.h"
#include "mainframe.h"
#include "modalhook.h"
#include "wxloop.h"
#include "xinput.h"

namespace {

const std::string kStandIn = STATION_TEST_DIR "/support/standin.sh";

struct Cmd {
    std::string text;
    std::string description;
    bool nofail = false;
    bool nooutput = false;
};

class Runner : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/runner.XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
    }
    void TearDown() override
    {
        if (dialog_)
            dialog_->Destroy();
        wxtest::Turn();
    }

    ExternalDialog* Run(const std::vector<Cmd>& cmds, const CommandDefines& extra = {})
    {
        ButtonConfig button("Cap", "", "", true);
        for (const Cmd& c : cmds)
            button.GetCommands().push_back(
                std::make_shared<CmdConfig>(c.text, c.description, 0, c.nofail, c.nooutput, 0, 0));
        CommandDefines defines = extra;
        defines.emplace("standin", kStandIn);
        defines.emplace("dir", dir_);
        button.Expand(defines);
        dialog_ = new ExternalDialog(nullptr, button, "Tq3vex");
        EXPECT_EQ(Title(), "Cap -- Starting...");
        dialog_->Show();
        dialog_->Start();
        return dialog_;
    }
    bool WaitForBoxes(std::size_t count)
    {
        return wxtest::TurnUntil([&] { return boxes_.shown.size() >= count; });
    }
    std::string Title() const { return dialog_->GetTitle().utf8_string(); }
    std::string Pane() const { return dialog_->OutputPane()->GetValue().utf8_string(); }
    std::string File(const std::string& name) const { return harness::ReadFile(dir_ + "/" + name); }

    std::string dir_;
    ExternalDialog* dialog_ = nullptr;
    wxtest::MessageBoxes boxes_;
};

TEST_F(Runner, ConfirmWaitSendAndCommandSucceed)
{
    testing::internal::CaptureStdout();
    Run({{"Confirm: Update now?", ""},
         {"INTERNAL:WAIT 2", "Waiting"},
         {"INTERNAL:SCP_SEND a b", ""},
         {"$(standin) args $(dir)/args \"a  b\" -pw Tq3vex", "Run"}});
    ASSERT_TRUE(WaitForBoxes(2));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(boxes_.shown[0].title, "Confirm");
    EXPECT_EQ(boxes_.shown[0].message, "Update now?");
    EXPECT_EQ(boxes_.shown[1].title, "Cap -- Finished");
    EXPECT_EQ(boxes_.shown[1].message, "Succeeded");
    EXPECT_EQ(Title(), "Cap -- Finished");
    // The child writes to its two streams a moment apart; the runner looks
    // at both at each pass, so either line may come first.
    EXPECT_THAT(Pane(), testing::AnyOf("Waiting: 00:00    \n*** Run ***\nto stdout\nto stderr\n",
                                       "Waiting: 00:00    \n*** Run ***\nto stderr\nto stdout\n"));
    // Collapsing leaves one space inside the quotes; the quotes group.
    EXPECT_EQ(File("args"), "a b\n-pw\nTq3vex\n");
    // The password is masked in the log line.
    EXPECT_NE(printed.find("Executing command: "), std::string::npos);
    EXPECT_EQ(printed.find("Tq3vex"), std::string::npos) << printed;
}

TEST_F(Runner, WaitCountsDownAndZeroGoesOnWithoutLineBreak)
{
    Run({{"INTERNAL:WAIT 2", "W"}, {"INTERNAL:WAIT 0", "Z"}, {"INTERNAL:WAIT -5", "Neg"}, {"$(standin) fail 0", "Next"}});
    // (The first line comes with the start, before any tick.)
    std::vector<std::string> seen = {Pane()};
    ASSERT_TRUE(wxtest::TurnUntil([&] {
        std::string pane = Pane();
        if (seen.empty() || seen.back() != pane)
            seen.push_back(pane);
        return !boxes_.shown.empty();
    }));
    EXPECT_EQ(seen.front(), "W: 00:02    ");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "W: 00:01    "), seen.end());
    // A negative wait counts from 0, as a wait of 0 does.
    EXPECT_EQ(Pane(), "W: 00:00    \nZ: 00:00    Neg: 00:00    *** Next ***\nfailing\n");
}

TEST_F(Runner, CancelledConfirmationStops)
{
    boxes_.answers = {wxID_CANCEL};
    Run({{"Confirm:Go", ""}, {"$(standin) args $(dir)/args", "Run"}});
    ASSERT_TRUE(WaitForBoxes(2));
    EXPECT_EQ(boxes_.shown[0].message, "o");   // the character after the colon is skipped
    EXPECT_EQ(boxes_.shown[1].title, "Cap -- Canceled");
    EXPECT_EQ(boxes_.shown[1].message, "Update canceled");
    EXPECT_EQ(File("args"), "");
}

TEST_F(Runner, FailingCommandEndsTheSequenceUnlessNoFail)
{
    Run({{"$(standin) fail 3", "Fail"}, {"$(standin) args $(dir)/args", "Run"}});
    ASSERT_TRUE(WaitForBoxes(1));
    EXPECT_EQ(boxes_.shown[0].title, "Cap -- ERROR");
    EXPECT_EQ(boxes_.shown[0].message, "Error running command 'Fail'");
    EXPECT_EQ(File("args"), "");
    dialog_->Destroy();
    dialog_ = nullptr;

    Cmd nofail{"$(standin) fail 3", "Fail", true};
    Run({nofail, {"$(standin) args $(dir)/args", "Run"}});
    ASSERT_TRUE(WaitForBoxes(2));
    EXPECT_EQ(boxes_.shown[1].message, "Succeeded");
    EXPECT_THAT(Pane(), testing::AnyOf("*** Fail ***\nfailing\n*** Run ***\nto stdout\nto stderr\n",
                                       "*** Fail ***\nfailing\n*** Run ***\nto stderr\nto stdout\n"));
}

TEST_F(Runner, NoOutputShowsOnlyTheDescription)
{
    Cmd quiet{"$(standin) args $(dir)/args", "Quiet", false, true};
    Run({quiet});
    ASSERT_TRUE(WaitForBoxes(1));
    EXPECT_EQ(Pane(), "*** Quiet ***\n");
}

TEST_F(Runner, UnrecognisedInternalStepStopsSilently)
{
    Run({{"INTERNAL:SCP_SEND a", ""}, {"$(standin) args $(dir)/args", "Run"}});
    for (int i = 0; i < 20; ++i)
        wxtest::Turn();
    EXPECT_EQ(Title(), "Cap -- Running...");
    EXPECT_TRUE(boxes_.shown.empty());
    EXPECT_EQ(File("args"), "");
}

// Keys pressed on the keyboard, as a person answers a prompt: every key that
// stands for a byte reaches the child, arrows and function keys do not;
// Return ends a line as this platform does (a line feed), Ctrl+M still
// gives a carriage return.
TEST_F(Runner, KeysPressedByAPersonReachTheChild)
{
    Run({{"$(standin) keys $(dir)/keys 16", "Keys"}});
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Pane().find("Type: ") != std::string::npos; }));
    EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblems(dialog_)), "");
    wxtest::Screenshot(dialog_, STATION_BINARY_DIR "/unitbrowser/runner.png");

    wxtest::ClickOn(dialog_->OutputPane());
    wxtest::PressKeys(dialog_->GetTitle(), {"a", "b", "Tab", "BackSpace", "Left", "F1", "space", "Return", "KP_Enter",
                                            "ctrl+j", "ctrl+m", "z", "Escape"});
    wxtest::TypeText(dialog_->GetTitle(), "Yes-1?");
    ASSERT_TRUE(WaitForBoxes(1)) << File("keys");
    EXPECT_EQ(boxes_.shown[0].message, "Succeeded");
    EXPECT_EQ(File("keys"), "ab\t\b \n\n\n\rzYes-1?");
    EXPECT_EQ(Pane(), "*** Keys ***\nType: ");   // typed keys are the child's, not the pane's
}

// A tool's question that reads a whole line is answered with "y" and Return.
TEST_F(Runner, ReturnAnswersAPrompt)
{
    Run({{"$(standin) ask", "Ask"}});
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Pane().find("(y/n) ") != std::string::npos; }));
    wxtest::PressKeys(dialog_->GetTitle(), {"y", "Return"});
    ASSERT_TRUE(WaitForBoxes(1)) << Pane();
    EXPECT_EQ(boxes_.shown[0].message, "Succeeded");
    EXPECT_EQ(Pane(), "*** Ask ***\nStore key in cache? (y/n) answer=y\n");
    wxtest::Screenshot(dialog_, STATION_BINARY_DIR "/unitbrowser/runner-answered.png");
}

// The runner made as small as a person can make it and made large, with a
// question waiting in the pane: the pane stays whole inside the window.
TEST_F(Runner, LayoutHoldsAtEverySize)
{
    Run({{"$(standin) ask", "Ask"}});
    ASSERT_TRUE(wxtest::TurnUntil([&] { return Pane().find("(y/n) ") != std::string::npos; }));
    const struct {
        const char* name;
        wxSize size;
    } sizes[] = {{"small", wxSize(50, 50)}, {"large", wxSize(1200, 900)}};
    for (const auto& size : sizes) {
        wxtest::ResizeWindow(dialog_, size.size);
        wxtest::Settle();
        EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblems(dialog_)), "") << size.name;
        wxtest::Screenshot(dialog_, STATION_BINARY_DIR "/unitbrowser/runner-" + std::string(size.name) + ".png");
    }
}

// Escape closes the runner as its close button does, but only once nothing
// runs: while a child runs or a wait counts down it is only a key.
TEST_F(Runner, EscapeClosesTheRunnerOnceItsCommandEnded)
{
    Run({{"$(standin) sleep $(dir)/pid", "Sleep"}});
    ASSERT_TRUE(wxtest::TurnUntil([&] { return !File("pid").empty(); }));
    pid_t pid = std::stoi(File("pid"));
    wxWeakRef<ExternalDialog> runner(dialog_);
    wxtest::PressKeys(dialog_->GetTitle(), {"Escape"});
    wxtest::Settle();
    ASSERT_TRUE(runner);
    EXPECT_TRUE(dialog_->HasChild());
    EXPECT_EQ(kill(pid, 0), 0);
    kill(pid, SIGTERM);
    ASSERT_TRUE(WaitForBoxes(1));
    EXPECT_EQ(Title(), "Cap -- ERROR");

    wxtest::PressKeys(dialog_->GetTitle(), {"Escape"});
    EXPECT_TRUE(wxtest::TurnUntil([&] { return !runner; }));
    dialog_ = nullptr;

    Run({{"INTERNAL:WAIT 3", "Wait"}});
    runner = dialog_;
    wxtest::PressKeys(dialog_->GetTitle(), {"Escape"});
    wxtest::Settle();
    ASSERT_TRUE(runner);
    ASSERT_TRUE(WaitForBoxes(2));
    EXPECT_EQ(Title(), "Cap -- Finished");
    wxtest::PressKeys(dialog_->GetTitle(), {"Escape"});
    EXPECT_TRUE(wxtest::TurnUntil([&] { return !runner; }));
    dialog_ = nullptr;
}

// A copy of a dynamically linked program whose loader is gone: the kernel
// refuses it only when it is started, so nothing can tell beforehand. ""
// when this machine's programs name no loader that could be renamed.
std::string ProgramWithoutItsLoader(const std::string& path)
{
    std::string image = harness::ReadFile("/bin/true");
    std::string::size_type loader = image.find("/ld-linux");
    if (loader == std::string::npos)
        return "";
    image.replace(loader + 1, 8, "no-such-");
    std::ofstream(path, std::ios::binary) << image;
    chmod(path.c_str(), 0755);
    return path;
}

// A program that cannot be started is reported in the pane where the step's
// output would have gone, with its reason, and the sequence ends there even
// for a nofail step. Most reasons are found before anything starts; a refusal
// that only the start meets is reported in the same words.
TEST_F(Runner, ProgramThatCannotRunEndsTheSequence)
{
    auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
        ASSERT_TRUE(std::ofstream(dir_ + "/" + name) << text);
        ASSERT_EQ(chmod((dir_ + "/" + name).c_str(), mode), 0);
    };
    write("plain", "#!/bin/sh\nexit 0\n", 0644);
    write("badinterp.sh", "#!/no/such/interpreter -x\nexit 0\n", 0755);
    write("plaininterp.sh", "#!" + dir_ + "/plain\nexit 0\n", 0755);
    write("nointerp.sh", "#!\nexit 0\n", 0755);   // no interpreter named: the shell runs it
    const std::string without_loader = ProgramWithoutItsLoader(dir_ + "/noloader");
    struct Case {
        const char* name;
        std::string command;
        const char* pane;   // nullptr: the program runs; $(dir) stands for the test's folder
    } cases[] = {
        {"not-on-search-path", "plink -l root -pw Tq3vex -C -ssh 192.0.2.1",
         "*** Step ***\nno program plink to run\n"},
        {"missing", "$(dir)/missing", "*** Step ***\nno program $(dir)/missing to run\n"},
        {"not-executable", "$(dir)/plain", "*** Step ***\ncould not start $(dir)/plain: it is not executable\n"},
        {"directory", "$(dir)", "*** Step ***\ncould not start $(dir): it is a directory\n"},
        {"missing-interpreter", "$(dir)/badinterp.sh -v",
         "*** Step ***\ncould not start $(dir)/badinterp.sh: its interpreter /no/such/interpreter is missing\n"},
        {"interpreter-not-executable", "$(dir)/plaininterp.sh",
         "*** Step ***\ncould not start $(dir)/plaininterp.sh: its interpreter $(dir)/plain is not executable\n"},
        {"missing-loader", without_loader + " x",
         "*** Step ***\ncould not start $(dir)/noloader: No such file or directory\n"},
        {"empty", "\"\"", "*** Step ***\nempty command\n"},
        {"on-search-path", "true", nullptr},
        {"script-without-interpreter", "$(dir)/nointerp.sh", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.command == " x") {
            std::cout << "This machine's programs name no loader: " << c.name << " left out" << std::endl;
            continue;
        }
        boxes_.shown.clear();
        testing::internal::CaptureStdout();
        Run({{c.command, "Step", true}, {"$(standin) args $(dir)/args ran", "Run"}});
        ASSERT_TRUE(WaitForBoxes(1)) << c.command;
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find("execvp"), std::string::npos) << printed;
        if (!c.pane) {
            EXPECT_EQ(Title(), "Cap -- Finished") << c.command;
            EXPECT_EQ(File("args"), "ran\n") << c.command;
        } else {
            std::string pane = c.pane;
            for (std::string::size_type at; (at = pane.find("$(dir)")) != std::string::npos;)
                pane.replace(at, 6, dir_);
            EXPECT_EQ(Title(), "Cap -- ERROR") << c.command;
            EXPECT_EQ(boxes_.shown[0].message, "Unable to execute command 'Step'") << c.command;
            EXPECT_EQ(Pane(), pane) << c.command;
            EXPECT_EQ(File("args"), "") << c.command;
            EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblems(dialog_)), "") << c.command;
            wxtest::Screenshot(dialog_, STATION_BINARY_DIR "/unitbrowser/runner-cannot-start-" + std::string(c.name) +
                                            ".png");
        }
        std::remove((dir_ + "/args").c_str());
        dialog_->Destroy();
        dialog_ = nullptr;
        wxtest::Turn();
    }
}

// As a person meets it: a click on the main window's button whose script
// names a missing interpreter opens the runner with the reason in its pane;
// Escape closes it.
TEST_F(Runner, AClickedButtonWhoseScriptCannotStartSaysWhy)
{
    ASSERT_TRUE(std::ofstream(dir_ + "/badinterp.sh") << "#!/no/such/interpreter\nexit 0\n");
    ASSERT_EQ(chmod((dir_ + "/badinterp.sh").c_str(), 0755), 0);
    std::ofstream(dir_ + "/unitbrowser.xml") << "<config><title>Runner Browser</title><buttons><b standalone>"
                                                "<caption>Script</caption><cmds><c description=\"Run it\">"
                                             << dir_ << "/badinterp.sh</c></cmds></b></buttons></config>";
    auto* frame = new MyFrame("NIVAR Unit Browser", dir_ + "/unitbrowser");
    frame->Show();
    wxtest::Settle();
    ASSERT_EQ(frame->Buttons().size(), 1u);
    wxtest::ClickOn(frame->Buttons()[0].button);
    ASSERT_TRUE(WaitForBoxes(1));
    EXPECT_EQ(boxes_.shown[0].title, "Script -- ERROR");
    EXPECT_EQ(boxes_.shown[0].message, "Unable to execute command 'Run it'");
    ExternalDialog* runner = nullptr;
    for (wxWindow* window : wxTopLevelWindows) {
        if (auto* dialog = dynamic_cast<ExternalDialog*>(window))
            runner = dialog;
    }
    ASSERT_TRUE(runner);
    wxWeakRef<ExternalDialog> shown(runner);
    EXPECT_EQ(runner->OutputPane()->GetValue().utf8_string(),
              "*** Run it ***\ncould not start " + dir_ + "/badinterp.sh: its interpreter /no/such/interpreter is missing\n");
    EXPECT_EQ(wxtest::Lines(wxtest::LayoutProblems(runner)), "");
    wxtest::Screenshot(runner, STATION_BINARY_DIR "/unitbrowser/runner-clicked-missing-interpreter.png");
    wxtest::PressKeys(runner->GetTitle(), {"Escape"});
    EXPECT_TRUE(wxtest::TurnUntil([&] { return !shown; }));
    frame->Destroy();
}

TEST_F(Runner, ServiceDataCannotStartAnOption)
{
    CommandDefines defines;
    defines["name"] = DefineText("-oProxyCommand=x", TextSource::Outside);
    Run({{"$(standin) args $(dir)/args $(name)", "Run"}}, defines);
    ASSERT_TRUE(WaitForBoxes(1));
    EXPECT_EQ(boxes_.shown[0].title, "Cap -- ERROR");
    EXPECT_EQ(boxes_.shown[0].message, "Unable to execute command 'Run'");
    EXPECT_EQ(Pane(), "*** Run ***\na service's data would start an option: -oProxyCommand=x\n");
    EXPECT_EQ(File("args"), "");
}

TEST_F(Runner, ChildGetsOnlyItsThreePipes)
{
    Run({{FDREPORT " $(dir)/fds", "Fds"}});
    ASSERT_TRUE(WaitForBoxes(1));
    std::istringstream lines(File("fds"));
    std::string line;
    std::vector<int> fds;
    while (std::getline(lines, line)) {
        fds.push_back(std::stoi(line));
        EXPECT_NE(line.find("pipe:"), std::string::npos) << line;
    }
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
}

TEST_F(Runner, ClosingTheDialogEndsItsChild)
{
    Run({{"$(standin) sleep $(dir)/pid", "Sleep"}});
    ASSERT_TRUE(wxtest::TurnUntil([&] { return !File("pid").empty(); }));
    pid_t pid = std::stoi(File("pid"));
    ASSERT_TRUE(dialog_->HasChild());
    dialog_->Close();
    dialog_ = nullptr;
    EXPECT_TRUE(wxtest::TurnUntil([&] { return kill(pid, 0) != 0; }));
    EXPECT_TRUE(boxes_.shown.empty());
}

TEST(ExternalTextCtrl, AppendAndReplaceLastLine)
{
    ButtonConfig button("Pane", "", "", true);
    auto* dialog = new ExternalDialog(nullptr, button, "");
    ExternalTextCtrl* pane = dialog->OutputPane();
    struct Case {
        const char* before;
        const char* chunk;
        const char* after;
    } cases[] = {
        {"a\nProgress 10%", "\rProgress 50%", "a\nProgress 50%"},
        {"Progress 10%", "\rProgress 50%", "Progress 50%"},
        {"a\n", "\rX1", "a\nX1"},
        {"a\nb", "\r\nX", "a\nb\r\nX"},   // a line feed after the return appends
        {"a\nb", "\rX", "a\nb\rX"},       // so does a chunk of two characters
        {"a", "", "a"},
        {"a", "b\n", "ab\n"},
    };
    for (const Case& c : cases) {
        pane->ChangeValue(wxString::FromUTF8(c.before));
        pane->AppendOutput(wxString::FromUTF8(c.chunk));
        EXPECT_EQ(pane->GetValue().utf8_string(), c.after) << c.before << " + " << c.chunk;
    }
    EXPECT_EQ(WaitTimeText(65), "01:05");
    EXPECT_EQ(WaitTimeText(6000), "100:00");
    EXPECT_EQ(WaitTimeText(0), "00:00");
    dialog->Destroy();
}

const bool kApp = (::testing::AddGlobalTestEnvironment(new wxtest::AppEnvironment<wxApp>), true);

}  // namespace
