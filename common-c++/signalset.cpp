#include "signalset.h"

#include "errors.h"
#include "pollprocessor.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// One independent flag per signal, each set with a single store by the handler.
volatile sig_atomic_t g_pending[NSIG];
volatile sig_atomic_t g_wake_fd = -1;

bool ValidSignal(int sig)
{
    return sig > 0 && sig < NSIG;
}

extern "C" void CatchingHandler(int sig)
{
    int saved_errno = errno;
    if (ValidSignal(sig))
        g_pending[sig] = 1;
    if (g_wake_fd >= 0) {
        char byte = 0;
        // A full pipe already holds a wake-up; nothing is lost by dropping it.
        (void)!write(g_wake_fd, &byte, 1);
    }
    errno = saved_errno;
}

void Install(int sig, void (*handler)(int), const char* failure)
{
    if (!ValidSignal(sig))
        throw ErrnoError(failure, EINVAL);
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // An alarm must interrupt a blocking call (the connect with a time-out).
    action.sa_flags = sig == SIGALRM ? 0 : SA_RESTART;
    if (sigaction(sig, &action, nullptr) < 0)
        throw ErrnoError(failure);
}

void ClearMark(int sig)
{
    if (ValidSignal(sig))
        g_pending[sig] = 0;
}

class SignalWakeItem : public PollItem {
public:
    explicit SignalWakeItem(int fd) : PollItem(POLLIN, true), fd_(fd) {}

    int GetFd() override { return fd_; }
    const char* GetName() override { return "SignalWakeItem"; }

    void HandleRead() override
    {
        char buffer[256];
        while (read(fd_, buffer, sizeof buffer) > 0) {
        }
    }

private:
    int fd_;
};

} // namespace

SignalSet* SignalSet::Instance()
{
    static SignalSet* instance = new SignalSet;
    return instance;
}

SignalSet::SignalSet()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0)
        throw ErrnoError("SignalSet: Unable to create wake-up pipe");
    // A process started with standard descriptors closed would get the pipe
    // there, and detaching later puts "/dev/null" over them: keep it above.
    for (int& fd : fds) {
        if (fd > 2)
            continue;
        int above = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int error_number = errno;
        close(fd);
        fd = above;
        if (above < 0) {
            close(fds[0] >= 0 ? fds[0] : fds[1]);
            throw ErrnoError("SignalSet: Unable to create wake-up pipe", error_number);
        }
    }
    wake_item_ = new SignalWakeItem(fds[0]);
    g_wake_fd = fds[1];
}

void SignalSet::Catch(int sig)
{
    ClearMark(sig);
    Install(sig, CatchingHandler, "Unable to install signal handler");
}

void SignalSet::Ignore(int sig)
{
    Install(sig, SIG_IGN, "Unable to ignore signal");
    ClearMark(sig);
}

void SignalSet::Default(int sig)
{
    Install(sig, SIG_DFL, "Unable to set default action on signal");
    ClearMark(sig);
}

bool SignalSet::TestAndClear(int sig)
{
    if (!ValidSignal(sig) || !g_pending[sig])
        return false;
    g_pending[sig] = 0;
    return true;
}

void SignalSet::Wait(int sig)
{
    if (!ValidSignal(sig))
        return;
    sigset_t only_this, previous;
    sigemptyset(&only_this);
    sigaddset(&only_this, sig);
    sigprocmask(SIG_BLOCK, &only_this, &previous);
    // Tested while blocked, so the signal cannot slip in before the suspend.
    if (!g_pending[sig]) {
        sigset_t during = previous;
        sigdelset(&during, sig);
        sigsuspend(&during);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}
