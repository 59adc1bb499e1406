// The daemon's start-up as a whole program, run inside the station sandbox
// (private /run, so the real pid file path is the sandbox's own).
#include "runprogram.h"

#include "../support/usage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const std::string kFieldRec = STATION_BINARY_DIR "/fieldrec/fieldrec";
const std::string kPidFile = "/var/run/fieldrec.pid";
const int kLimitMs = 30000;

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Polls a condition until it holds or a generous limit passes.
bool Eventually(const std::function<bool()>& condition)
{
    for (long long deadline = NowMs() + kLimitMs; NowMs() < deadline; usleep(10000))
        if (condition())
            return true;
    return condition();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Gone, or a zombie waiting for the sandbox's init to reap it.
bool ProcessEnded(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
}

// One run of the program with its standard output read through a pipe.
class Daemon {
public:
    explicit Daemon(const std::vector<std::string>& options)
    {
        std::vector<std::string> arguments{kFieldRec};
        arguments.insert(arguments.end(), options.begin(), options.end());
        int fds[2];
        EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
        pid_ = SpawnProgram(arguments, -1, fds[1]);
        close(fds[1]);
        out_ = fds[0];
    }

    ~Daemon()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            WaitProgram(pid_);
        }
        close(out_);
    }

    pid_t Pid() const { return pid_; }

    // Reads its output to the end and returns its exit status (-2: it did not
    // end within the limit and was killed).
    int Finish()
    {
        long long deadline = NowMs() + kLimitMs;
        for (;;) {
            long long left = deadline - NowMs();
            struct pollfd p = {out_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
                kill(pid_, SIGKILL);
                WaitProgram(pid_);
                pid_ = -1;
                return -2;
            }
            char chunk[4096];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n > 0)
                output_.append(chunk, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
        int status = WaitProgram(pid_);
        pid_ = -1;
        return status;
    }

    const std::string& Output() const { return output_; }

    // Started and holding the pid file.
    bool IsRunningInstance() const
    {
        std::string expected = std::to_string(pid_) + "\n";
        return Eventually([&] { return ReadFile(kPidFile) == expected; });
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

struct Result {
    int status;
    std::string output;
};

Result RunFieldRec(const std::vector<std::string>& options)
{
    Daemon run(options);
    int status = run.Finish();
    return {status, run.Output()};
}

class FieldRecStartup : public ::testing::Test {
protected:
    void SetUp() override { unlink(kPidFile.c_str()); }
};

} // namespace

TEST_F(FieldRecStartup, HelpAndUnknownOptionShowUsage)
{
    for (const char* option : {"-h", "-q", "--no-such-option"}) {
        Result r = RunFieldRec({option});
        EXPECT_EQ(0, r.status) << option;
        EXPECT_EQ(kUsage, r.output) << option;
    }
    EXPECT_FALSE(Exists(kPidFile));
}

TEST_F(FieldRecStartup, SecondInstanceIsRefused)
{
    Daemon first({});
    ASSERT_TRUE(first.IsRunningInstance());

    Result second = RunFieldRec({"-x"});
    EXPECT_EQ(255, second.status);
    EXPECT_EQ(std::string("ERROR: Another process is already running: ") + std::strerror(EAGAIN) + "\n",
              second.output);
    EXPECT_EQ(std::to_string(first.Pid()) + "\n", ReadFile(kPidFile)) << "the first one's file is untouched";

    EXPECT_EQ(0, RunFieldRec({"-k"}).status);
    EXPECT_EQ(0, first.Finish());
}

TEST_F(FieldRecStartup, KillStopsTheRunningInstance)
{
    Daemon running({"-d", "--sonic"});
    ASSERT_TRUE(running.IsRunningInstance());

    Result kill = RunFieldRec({"-k"});
    EXPECT_EQ(0, kill.status);
    EXPECT_EQ("", kill.output);
    EXPECT_EQ(0, running.Finish());
    EXPECT_EQ("Exiting...\n", running.Output());
    EXPECT_FALSE(Exists(kPidFile)) << "removed at exit";
}

TEST_F(FieldRecStartup, ReadConfigSignalsWithoutStopping)
{
    Daemon running({});
    ASSERT_TRUE(running.IsRunningInstance());

    EXPECT_EQ(0, RunFieldRec({"-r"}).status);
    EXPECT_EQ(0, RunFieldRec({"-r"}).status);
    // SIGUSR1's default action would have ended it; it still holds its file.
    EXPECT_EQ(0, RunFieldRec({"-k"}).status);
    EXPECT_EQ(0, running.Finish());
    EXPECT_EQ("Exiting...\n", running.Output());
}

TEST_F(FieldRecStartup, SignallingNeedsARunningInstance)
{
    Result k = RunFieldRec({"-k"});
    EXPECT_EQ(255, k.status);
    EXPECT_EQ("shutdown: Got exception: PID file not found: " + kPidFile + "\n", k.output);

    // A stale file naming a live process that is not the daemon.
    pid_t bystander = SpawnProgram("/bin/sleep 1000");
    std::ofstream(kPidFile) << bystander << "\n";
    Result r = RunFieldRec({"-r"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("readconfig: Got exception: No running process holds PID file: " + kPidFile + "\n", r.output);
    EXPECT_EQ(255, RunFieldRec({"-k"}).status);
    EXPECT_EQ(0, kill(bystander, 0)) << "the bystander was not signalled";
    kill(bystander, SIGKILL);
    EXPECT_EQ(-1, WaitProgram(bystander));
}

TEST_F(FieldRecStartup, RealTimeScheduling)
{
    Daemon running({"-t"});
    ASSERT_TRUE(running.IsRunningInstance());
    EXPECT_EQ(SCHED_FIFO, sched_getscheduler(running.Pid()));
    struct sched_param param;
    ASSERT_EQ(0, sched_getparam(running.Pid(), &param));
    EXPECT_EQ(sched_get_priority_min(SCHED_FIFO), param.sched_priority);
    EXPECT_EQ(0, RunFieldRec({"-k"}).status);
    EXPECT_EQ(0, running.Finish());
}

TEST_F(FieldRecStartup, BackgroundDetaches)
{
    Result start = RunFieldRec({"-b"});
    EXPECT_EQ(0, start.status);
    EXPECT_EQ("", start.output);
    pid_t daemon_pid = 0;
    ASSERT_TRUE(Eventually([&] {
        std::istringstream(ReadFile(kPidFile)) >> daemon_pid;
        return daemon_pid > 1;
    }));
    EXPECT_NE(getsid(0), getsid(daemon_pid));
    char cwd[64] = {};
    std::string link = "/proc/" + std::to_string(daemon_pid) + "/cwd";
    EXPECT_GT(readlink(link.c_str(), cwd, sizeof cwd - 1), 0);
    EXPECT_STREQ("/", cwd);

    EXPECT_EQ(0, RunFieldRec({"-k"}).status);
    EXPECT_TRUE(Eventually([&] { return ProcessEnded(daemon_pid); }));
    EXPECT_FALSE(Exists(kPidFile));
}
