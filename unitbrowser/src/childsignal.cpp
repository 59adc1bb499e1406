/*
 * BlockChildSignal blocks SIGCHLD in the calling thread's mask once and registers a fork hook that
 * unblocks it in each child. WatchChildSignal then opens a nonblocking signalfd for the same
 * signal and registers a handler with the toolkit's event loop. When the loop sees the descriptor
 * readable, the handler drains every queued record and calls the installed SIGCHLD handler
 * directly on the loop's thread. A signalfd only receives signals that are blocked, so the
 * blocking call has to come first.
 */
#include "childsignal.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

namespace {

// One set holding only SIGCHLD, used by blocking, unblocking and the signalfd, so all three name
// the same signal.
sigset_t ChildSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    return set;
}

// In a child between fork and exec.
void UnblockInChild()
{
    // Runs through pthread_atfork in the forked child only; a signal mask survives exec, so
    // without this the child program would start with SIGCHLD blocked.
    sigset_t set = ChildSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

class ChildSignalWatch : public wxEventLoopSourceHandler {
public:
    explicit ChildSignalWatch(int fd) : fd_(fd) {}

    bool Start()
    {
        // Null when the active loop cannot watch descriptors; Start reports that as false.
        source_.reset(wxEventLoopBase::AddSourceForFD(fd_, this, wxEVENT_SOURCE_INPUT));
        return source_ != nullptr;
    }

    void OnReadWaiting() override
    {
        signalfd_siginfo info;
        // The descriptor is nonblocking, so the loop stops at the first short or failed read; any
        // number of queued records are followed by a single handler call.
        while (read(fd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        }
        // The toolkit's handler, as the signal would have run it: it notes the
        // signal and wakes its loop, which then reaps the ended children.
        struct sigaction action;
        // Only a plain one-argument handler is called; an SA_SIGINFO handler, the default or the
        // ignore disposition runs nothing.
        if (sigaction(SIGCHLD, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) &&
            action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN)
            action.sa_handler(SIGCHLD);
    }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}

private:
    int fd_;
    std::unique_ptr<wxEventLoopSource> source_;
};

}  // namespace

void BlockChildSignal()
{
    // Each pthread_atfork call adds one more hook, so repeat calls return here early.
    static bool blocked = false;
    if (blocked)
        return;
    blocked = true;
    sigset_t set = ChildSignalSet();
    // This changes only the calling thread's mask; threads created later inherit it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_atfork(nullptr, nullptr, UnblockInChild);
}

bool WatchChildSignal()
{
    // Lives as long as the process, as the signal's disposition does.
    static ChildSignalWatch* watch = nullptr;
    if (watch)
        return true;
    sigset_t set = ChildSignalSet();
    // CLOEXEC keeps the descriptor out of started programs.
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        std::cout << "WatchChildSignal(): signalfd: " << std::strerror(errno) << std::endl;
        return false;
    }
    auto* candidate = new ChildSignalWatch(fd);
    if (!candidate->Start()) {
        std::cout << "WatchChildSignal(): the loop does not watch the signal" << std::endl;
        delete candidate;
        close(fd);
        return false;
    }
    // Set only after Start succeeds, so a failed attempt leaves a later call free to try again.
    watch = candidate;
    return true;
}
