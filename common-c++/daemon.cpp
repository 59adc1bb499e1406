#include "daemon.h"

#include "errors.h"
#include "forking.h"
#include "signalset.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads until the end of input, an error, or `limit` bytes.
std::string ReadUpTo(int fd, size_t limit)
{
    std::string text;
    char chunk[512];
    while (text.size() < limit) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0)
            text.append(chunk, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    return text;
}

// Closes what the process inherited (descriptors without close-on-exec) among
// 3 to 63; its own descriptors, all close-on-exec, such as the signal set's
// wake-up pipe, stay open.
void CloseInheritedDescriptors()
{
    for (int fd = 3; fd < 64; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            close(fd);
    }
}

} // namespace

size_t RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is more than the kernel gives one process:
        // the soft one stays then.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<size_t>(-1) : static_cast<size_t>(limit.rlim_cur);
}

bool daemon_init()
{
    // The intermediate child reports a failure of the second fork through this
    // pipe, so that the starting process can report it instead of success.
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0)
        throw ErrnoError("Unable to create pipe");
    pid_t pid = ForkFlushed();
    if (pid < 0) {
        int error_number = errno;
        close(report[0]);
        close(report[1]);
        throw ErrnoError("Unable to fork first time", error_number);
    }
    if (pid > 0) {
        close(report[1]);
        std::string failure = ReadUpTo(report[0], 4096);
        close(report[0]);
        int status;
        WaitForChild(pid, &status);
        if (!failure.empty())
            throw std::runtime_error(failure);
        return false;
    }

    close(report[0]);
    try {
        setsid();
        SignalSet::Instance()->Ignore(SIGHUP);
        pid_t second = ForkFlushed();
        if (second < 0)
            throw ErrnoError("Unable to fork second time");
        if (second > 0)
            _exit(0);   // never back into the caller's code
    } catch (const std::exception& e) {
        (void)!write(report[1], e.what(), std::strlen(e.what()));
        _exit(1);
    }
    close(report[1]);

    (void)!chdir("/");
    umask(0);
    CloseInheritedDescriptors();
    for (int fd = 0; fd <= 2; ++fd) {
        close(fd);
        OpenDevNullOn(fd);
    }
    return true;
}

DaemonApp::DaemonApp(const std::string& pid_path)
    : pid_path_(pid_path), pid_fd_(-1)
{
}

DaemonApp::~DaemonApp()
{
    if (pid_fd_ < 0)
        return;
    // Removed while the lock still holds: a starting instance either fails to
    // lock or, locking after this, finds its file gone and opens the path anew.
    unlink(pid_path_.c_str());
    close(pid_fd_);
}

void DaemonApp::CreatePidFile()
{
    // An instance that ends removes the file before it lets the lock go; a
    // file opened just before that removal and locked just after is no longer
    // at the path, and its lock guards nothing: open the path again.
    for (;;) {
        pid_fd_ = open(pid_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (pid_fd_ < 0)
            throw ErrnoError("Unable to open pid file");
        LockPidFile();
        if (HoldsFileAtPath())
            break;
        close(pid_fd_);
        pid_fd_ = -1;
    }
    if (ftruncate(pid_fd_, 0) < 0)
        throw ErrnoError("Unable to truncate pid file");
    std::string text = std::to_string(getpid()) + "\n";
    ssize_t written = write(pid_fd_, text.data(), text.size());
    if (written < 0)
        throw ErrnoError("Unable to write to pid file");
    if (static_cast<size_t>(written) != text.size())
        throw ErrnoError("Unable to write to pid file", ENOSPC);
    int flags = fcntl(pid_fd_, F_GETFD);
    if (flags < 0)
        throw ErrnoError("Unable to read close-on-exec flag for pid file");
    if (fcntl(pid_fd_, F_SETFD, flags | FD_CLOEXEC) < 0)
        throw ErrnoError("Unable to set close-on-exec flag for pid file");
}

bool DaemonApp::HoldsFileAtPath() const
{
    struct stat held, named;
    if (fstat(pid_fd_, &held) != 0)
        return true;   // nothing to compare: keep what was locked
    if (stat(pid_path_.c_str(), &named) != 0)
        return errno != ENOENT;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void DaemonApp::LockPidFile()
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(pid_fd_, F_SETLK, &lock) == 0)
        return;
    int error_number = errno;
    if (pid_fd_ >= 0)
        close(pid_fd_);
    pid_fd_ = -1;
    if (error_number == EACCES || error_number == EAGAIN)
        throw ErrnoError("Another process is already running", error_number);
    throw ErrnoError("Unable to lock pid file", error_number);
}

void DaemonApp::SignalRunning(int sig)
{
    int fd = open(pid_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("PID file not found: " + pid_path_);
    // A pid file holds one short line.
    std::string text = ReadUpTo(fd, 256);

    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int lock_result = fcntl(fd, F_GETLK, &lock);
    close(fd);

    std::istringstream in(text);
    long pid = 0;
    if (!(in >> pid))
        throw std::runtime_error("Unable to read PID file: " + pid_path_);
    // A stale file could name any process, or 0, -1 and 1, which kill() would
    // take as a whole group or init; only the lock's holder is the instance.
    if (pid <= 1 || lock_result < 0 || lock.l_type == F_UNLCK || lock.l_pid != pid)
        throw std::runtime_error("No running process holds PID file: " + pid_path_);
    if (kill(static_cast<pid_t>(pid), sig) < 0)
        throw ErrnoError("Unable to signal");
}
