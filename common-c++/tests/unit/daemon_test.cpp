#include "daemon.h"

#include "pollprocessor.h"
#include "signalset.h"

#include "../support/child.h"

#include <climits>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

// This program is linked with --wrap=fcntl64, the name that fcntl() takes in
// a large-file build: a case may run a step of another process just before
// the next lock is taken.
std::function<void()> g_before_lock;

extern "C" int __real_fcntl64(int fd, int cmd, ...);

extern "C" int __wrap_fcntl64(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (cmd == F_SETLK && g_before_lock) {
        std::function<void()> step = std::move(g_before_lock);
        g_before_lock = nullptr;
        step();
    }
    return __real_fcntl64(fd, cmd, arg);
}

namespace {

std::string TempDir()
{
    static std::string dir = [] {
        char pattern[] = "/tmp/daemon_test.XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return dir;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A detached process reports through a file: written whole, then renamed into
// place, and the process ends there.
[[noreturn]] void WriteReport(const std::string& path, const std::string& text)
{
    std::string tmp = path + ".tmp";
    std::ofstream(tmp) << text;
    rename(tmp.c_str(), path.c_str());
    _exit(0);
}

// The report of a detached process, waited for with a generous limit.
std::string WaitForReport(const std::string& path)
{
    std::string text;
    for (long long deadline = ChildNowMs() + 30000; text.empty() && ChildNowMs() < deadline; usleep(10000))
        text = ReadFile(path);
    return text;
}

std::string ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// A second process that holds the pid file, reports each SIGUSR1 it takes with
// a 'U', and on SIGINT removes its pid file and ends.
class RunningInstance {
public:
    explicit RunningInstance(const std::string& path)
    {
        int to_parent[2];
        EXPECT_EQ(0, pipe2(to_parent, O_CLOEXEC));
        pid_ = fork();
        if (pid_ == 0) {
            close(to_parent[0]);
            Serve(path, to_parent[1]);
        }
        close(to_parent[1]);
        from_child_ = to_parent[0];
        EXPECT_EQ('R', Next());
    }

    ~RunningInstance()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(from_child_);
    }

    pid_t Pid() const { return pid_; }

    // The next report, or 0 when the instance ended (or after a generous limit).
    char Next()
    {
        struct pollfd p = {from_child_, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, 30000) == 1 && read(from_child_, &c, 1) == 1)
            return c;
        return 0;
    }

    int WaitForEnd()
    {
        int status = -1;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    [[noreturn]] static void Serve(const std::string& path, int report)
    {
        SignalSet* signals = SignalSet::Instance();
        sigset_t both, none;
        sigemptyset(&both);
        sigaddset(&both, SIGINT);
        sigaddset(&both, SIGUSR1);
        sigemptyset(&none);
        // Handlers run only inside sigsuspend(), so no signal slips past a test.
        sigprocmask(SIG_BLOCK, &both, nullptr);
        signals->Catch(SIGINT);
        signals->Catch(SIGUSR1);
        {
            DaemonApp app(path);
            app.CreatePidFile();
            (void)!write(report, "R", 1);
            for (;;) {
                if (signals->TestAndClear(SIGUSR1))
                    (void)!write(report, "U", 1);
                if (signals->TestAndClear(SIGINT))
                    break;
                sigsuspend(&none);
            }
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int from_child_ = -1;
};

} // namespace

TEST(PidFile, CreatedLockedAndRemoved)
{
    std::string path = TempDir() + "/created.pid";
    WriteFile(path, "99999999999 leftover from an older run\n");
    {
        DaemonApp app(path);
        app.CreatePidFile();
        EXPECT_EQ(std::to_string(getpid()) + "\n", ReadFile(path));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 0777);

        // The descriptor must not reach a child program: find it and check.
        int found = 0;
        for (int fd = 3; fd < 1024; ++fd) {
            char link[PATH_MAX] = {};
            std::string proc = "/proc/self/fd/" + std::to_string(fd);
            if (readlink(proc.c_str(), link, sizeof link - 1) > 0 && path == link) {
                ++found;
                EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
            }
        }
        EXPECT_EQ(1, found);
    }
    EXPECT_FALSE(Exists(path)) << "removed when the owner goes";

    WriteFile(path, "1\n");
    { DaemonApp unused(path); }
    EXPECT_TRUE(Exists(path)) << "an owner that created nothing removes nothing";
}

TEST(PidFile, SecondInstanceIsRefused)
{
    std::string path = TempDir() + "/second.pid";
    RunningInstance first(path);
    std::string first_text = std::to_string(first.Pid()) + "\n";
    ASSERT_EQ(first_text, ReadFile(path));
    {
        DaemonApp second(path);
        std::string error = ErrorOf([&] { second.CreatePidFile(); });
        EXPECT_EQ(0u, error.find("Another process is already running: ")) << error;
        EXPECT_TRUE(error == std::string("Another process is already running: ") + std::strerror(EAGAIN) ||
                    error == std::string("Another process is already running: ") + std::strerror(EACCES))
            << error;
    }
    EXPECT_EQ(first_text, ReadFile(path)) << "the running instance's file is untouched";
}

// The instance that ends removes its file and then lets the lock go. A start
// that opened the file just before the removal and locks it just after holds
// a lock on a file no one can find: it must lock a file at the path instead.
TEST(PidFile, LockOnAFileRemovedMeanwhileIsTakenAgain)
{
    std::string path = TempDir() + "/removed.pid";
    RunningInstance first(path);
    DaemonApp second(path);
    g_before_lock = [&] {
        kill(first.Pid(), SIGINT);
        first.WaitForEnd();
    };
    second.CreatePidFile();
    EXPECT_FALSE(g_before_lock) << "the first instance ended between open and lock";
    EXPECT_EQ(std::to_string(getpid()) + "\n", ReadFile(path));
}

TEST(PidFile, OpenFailure)
{
    DaemonApp app(TempDir() + "/no/such/dir/x.pid");
    EXPECT_EQ(std::string("Unable to open pid file: ") + std::strerror(ENOENT), ErrorOf([&] { app.CreatePidFile(); }));
}

TEST(SignalRunning, ReachesTheInstanceThatHoldsTheLock)
{
    std::string path = TempDir() + "/running.pid";
    RunningInstance instance(path);
    DaemonApp other(path);
    other.SignalRunning(SIGUSR1);
    EXPECT_EQ('U', instance.Next());
    other.SignalRunning(SIGINT);
    EXPECT_EQ(0, instance.Next()) << "ended";
    int status = instance.WaitForEnd();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(Exists(path));
}

// Signal 0 only probes: should a refusal ever let a bad pid through, nothing
// is delivered.
TEST(SignalRunning, RefusesWhatIsNotTheRunningInstance)
{
    std::string path = TempDir() + "/refused.pid";
    DaemonApp app(path);
    unlink(path.c_str());
    EXPECT_EQ("PID file not found: " + path, ErrorOf([&] { app.SignalRunning(0); }));

    const char* unreadable[] = {"", "\n", "abc\n", "x123\n"};
    for (const char* text : unreadable) {
        WriteFile(path, text);
        EXPECT_EQ("Unable to read PID file: " + path, ErrorOf([&] { app.SignalRunning(0); })) << text;
    }

    // No process holds the lock: a stale file, whatever it names.
    std::string stale = "No running process holds PID file: " + path;
    const std::string stale_texts[] = {"-1\n", "0\n", "1\n", std::to_string(getpid()) + "\n",
                                       "  \t" + std::to_string(getppid()) + "\n"};
    for (const std::string& text : stale_texts) {
        WriteFile(path, text);
        EXPECT_EQ(stale, ErrorOf([&] { app.SignalRunning(0); })) << text;
    }
}

TEST(SignalRunning, RefusesAPidOtherThanTheLockHolder)
{
    std::string path = TempDir() + "/other.pid";
    RunningInstance instance(path);
    DaemonApp app(path);
    // The file names another process while the instance still holds the lock.
    std::ofstream(path) << getppid() << "\n";
    EXPECT_EQ("No running process holds PID file: " + path, ErrorOf([&] { app.SignalRunning(0); }));
    std::ofstream(path) << instance.Pid() << "\n";
    EXPECT_EQ("(no error)", ErrorOf([&] { app.SignalRunning(0); }));
}

TEST(DaemonInit, DetachesIntoAFreshGrandchild)
{
    std::string report = TempDir() + "/detached";
    unlink(report.c_str());
    pid_t starter_session = getsid(0);
    ChildResult r = RunInChild([&] {
        int inherited = open("/dev/zero", O_RDONLY);            // from whoever started us
        int own = open("/dev/zero", O_RDONLY | O_CLOEXEC);      // ours
        SignalSet::Instance()->Catch(SIGUSR1);
        umask(022);
        if (!daemon_init())
            return;   // the caller: ends normally

        std::ostringstream out;
        out << "session " << (getsid(0) != starter_session) << "\n";
        out << "leader " << (getsid(0) == getpid()) << "\n";
        char cwd[PATH_MAX] = {};
        out << "cwd " << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
        out << "umask " << umask(0) << "\n";
        for (int fd = 0; fd <= 2; ++fd) {
            char link[PATH_MAX] = {};
            std::string proc = "/proc/self/fd/" + std::to_string(fd);
            out << fd << " " << (readlink(proc.c_str(), link, sizeof link - 1) > 0 ? link : "closed") << "\n";
        }
        out << "inherited " << (fcntl(inherited, F_GETFD) >= 0 ? "open" : "closed") << "\n";
        out << "own " << (fcntl(own, F_GETFD) >= 0 ? "open" : "closed") << "\n";
        struct sigaction hup;
        sigaction(SIGHUP, nullptr, &hup);
        out << "hup " << (hup.sa_handler == SIG_IGN ? "ignored" : "not ignored") << "\n";
        // The signal set's wake-up still works after the descriptors were closed.
        PollProcessor::Instance()->Poll(0);
        raise(SIGUSR1);
        PollProcessor::Instance()->Poll(-1);
        out << "woken " << SignalSet::Instance()->TestAndClear(SIGUSR1) << "\n";

        WriteReport(report, out.str());
    });
    EXPECT_CHILD_PASSED(r);

    EXPECT_EQ("session 1\nleader 0\ncwd /\numask 0\n0 /dev/null\n1 /dev/null\n2 /dev/null\n"
              "inherited closed\nown open\nhup ignored\nwoken 1\n",
              WaitForReport(report));
}

namespace {

class IdleCounter : public PollIdleHandler {
public:
    IdleCounter() : PollIdleHandler(true) {}
    bool HandleIdle() override
    {
        ++calls;
        return false;
    }
    int calls = 0;
};

} // namespace

// Started with standard descriptors closed, as some start-up scripts do: the
// signal set's wake-up pipe must not take 0 to 2, where detaching puts
// "/dev/null", which is always readable: the loop would never rest.
TEST(DaemonInit, LoopRestsWhenStartedWithStandardDescriptorsClosed)
{
    std::string report = TempDir() + "/closed-at-start";
    unlink(report.c_str());
    ChildResult r = RunInChild([&] {
        close(0);
        close(2);   // 1 carries this child's output to the test
        SignalSet::Instance()->Catch(SIGUSR1);
        if (!daemon_init())
            return;

        std::ostringstream out;
        IdleCounter idle;
        for (int turn = 0; turn < 5; ++turn)
            PollProcessor::Instance()->Poll(0);
        out << "rested " << (idle.calls > 0) << "\n";
        raise(SIGUSR1);
        PollProcessor::Instance()->Poll(-1);
        out << "woken " << SignalSet::Instance()->TestAndClear(SIGUSR1) << "\n";
        WriteReport(report, out.str());
    });
    EXPECT_CHILD_PASSED(r);
    EXPECT_EQ("rested 1\nwoken 1\n", WaitForReport(report));
}
