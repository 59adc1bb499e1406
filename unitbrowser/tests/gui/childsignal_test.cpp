// The ends of child programs under the toolkit with its windows up (its
// libraries then run threads of their own): no thread but the GUI loop's
// takes SIGCHLD, so that the toolkit's handler never runs on two threads at
// once; a child starts with it unblocked, and its end reaches the toolkit.
#include "childsignal.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/process.h>
#include <wx/stream.h>
#include <wx/utils.h>

#include "wxloop.h"

namespace {

// A window like the program's, so that the toolkit's threads run.
class Window {
public:
    Window()
    {
        frame_ = new wxFrame(nullptr, wxID_ANY, "Children");
        new wxListCtrl(frame_, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
        frame_->Show();
        for (int i = 0; i < 50; ++i)
            wxtest::Turn();
    }
    ~Window()
    {
        frame_->Destroy();
        wxtest::Turn();
    }

private:
    wxFrame* frame_;
};

// A child program started by the toolkit, as the command runner starts one.
class Child {
public:
    explicit Child(const std::string& script)
    {
        process_ = new wxProcess();
        process_->Redirect();
        process_->Bind(wxEVT_END_PROCESS, [this](wxProcessEvent&) { ended_ = true; });
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        pid_ = wxExecute(argv, wxEXEC_ASYNC, process_);
    }
    ~Child()
    {
        if (ended_ || pid_ <= 0) {
            delete process_;
            return;
        }
        // Left running: it deletes itself when it ends.
        process_->Detach();
        wxProcess::Kill(static_cast<int>(pid_), wxSIGKILL);
    }
    bool Started() const { return pid_ > 0; }
    bool Ended() const { return ended_; }
    std::string Output() const
    {
        std::string text;
        wxInputStream* out = process_->GetInputStream();
        char buffer[256];
        while (out && out->CanRead()) {
            out->Read(buffer, sizeof(buffer));
            if (out->LastRead() == 0)
                break;
            text.append(buffer, out->LastRead());
        }
        return text;
    }

private:
    wxProcess* process_;
    long pid_ = 0;
    bool ended_ = false;
};

bool Blocked(const std::string& status_path)
{
    std::ifstream status(status_path);
    for (std::string line; std::getline(status, line);) {
        unsigned long long mask = 0;
        if (std::sscanf(line.c_str(), "SigBlk: %llx", &mask) == 1)
            return mask & (1ull << (SIGCHLD - 1));
    }
    ADD_FAILURE() << "no signal mask in " << status_path;
    return false;
}

TEST(ChildSignal, OnlyTheLoopTakesItAndAChildStartsWithItUnblocked)
{
    Window window;
    DIR* tasks = opendir("/proc/self/task");
    ASSERT_TRUE(tasks);
    int threads = 0;
    while (struct dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        ++threads;
        std::string dir = std::string("/proc/self/task/") + task->d_name;
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        EXPECT_TRUE(Blocked(dir + "/status")) << "thread " << task->d_name << " (" << name << ") takes SIGCHLD";
    }
    closedir(tasks);
    EXPECT_GE(threads, 2);   // the toolkit's own threads run

    Child child("grep SigBlk /proc/self/status");
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(wxtest::TurnUntil([&] { return child.Ended(); }));
    EXPECT_EQ(child.Output(), "SigBlk:\t0000000000000000\n");
}

const bool kApp = (::testing::AddGlobalTestEnvironment(new wxtest::AppEnvironment<wxApp>), true);

}  // namespace
