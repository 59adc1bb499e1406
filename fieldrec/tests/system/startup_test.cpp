// The daemon's start-up as a whole program, inside the station sandbox: its
// private /run holds the real pid file path, its /dev/log receiver records
// what the daemon sends to syslog.
#include "program.h"
#include "records.h"

#include "../support/usage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <syslog.h>
#include <unistd.h>

namespace {

using harness::ReadFile;

// The same binary runs as the long-lived instance and as each one-shot control run.
const std::string kFieldRec = STATION_BINARY_DIR "/fieldrec/fieldrec";
// SetUp unlinks it so a file from an earlier test is never taken for a live instance.
const std::string kPidFile = "/var/run/fieldrec.pid";

struct Result {
    int status;   // as the shell sees it: -1 is 255
    std::string output;
};

// Runs the binary to its end; a run ended by a signal fails the test but still returns.
Result FieldRec(const std::vector<std::string>& options)
{
    Result r;
    harness::ExitStatus status = harness::Run(kFieldRec, options, &r.output);
    EXPECT_TRUE(status.exited) << status.ToString();
    r.status = status.code;
    return r;
}

// A missing file reads as empty and leaves 0, which matches no started daemon.
pid_t PidInFile()
{
    pid_t pid = 0;
    std::istringstream(ReadFile(kPidFile)) >> pid;
    return pid;
}

// Started and holding the pid file.
bool HoldsPidFile(pid_t pid)
{
    // False if the wait times out before the file names this pid.
    return harness::WaitUntil([&] { return PidInFile() == pid; });
}

// Gone, or a zombie waiting for the sandbox's init.
bool ProcessEnded(pid_t pid)
{
    // An empty read means /proc has no entry for the pid, so the process is gone and reaped.
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter comes two past the last ')', which ends the command name: in "123
    // (fieldrec) Z" the ')' is at index 13 and the 'Z' at 15.
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
}

// Syslog entries of the daemon recorded after `first` entries.
std::vector<std::string> DaemonSyslogSince(size_t first)
{
    std::vector<harness::SyslogEntry> entries = harness::ReadSyslog();
    std::vector<std::string> messages;
    for (size_t i = first; i < entries.size(); ++i) {
        // Lines of other programs are skipped, not failed.
        if (entries[i].tag != "fieldrec")
            continue;
        // Every daemon line must carry user facility and info level; a mismatch fails the test,
        // but the message is still kept.
        EXPECT_EQ(LOG_USER | LOG_INFO, entries[i].priority) << entries[i].line;
        messages.push_back(entries[i].message);
    }
    return messages;
}

// The daemon reports at start how it found the USB disk: mounted by it, or
// already mounted by an earlier run in this sandbox.
bool IsDiskReport(const std::string& line)
{
    // Such lines vary with test order, so they are dropped before outputs are compared.
    return line.rfind("fieldrec: ", 0) == 0 && line.find("USB disk") != std::string::npos;
}

std::vector<std::string> WithoutDiskReports(const std::vector<std::string>& lines)
{
    std::vector<std::string> kept;
    for (const std::string& line : lines)
        if (!IsDiskReport(line))
            kept.push_back(line);
    return kept;
}

// Each kept line gets its newline back, so text that ends without one gains it.
std::string WithoutDiskReports(const std::string& text)
{
    std::istringstream in(text);
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (!IsDiskReport(line))
            kept += line + "\n";
    return kept;
}

// Polls, since a message through /dev/log can arrive after the daemon's exit; a match anywhere in
// a message counts.
bool SyslogHas(size_t first, const std::string& text)
{
    return harness::WaitUntil([&] {
        for (const std::string& m : DaemonSyslogSince(first))
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    });
}

class FieldRecStartup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(harness::InSandbox());
        unlink(kPidFile.c_str());
        // Entries before this count belong to earlier tests.
        syslog_start_ = harness::ReadSyslog().size();
    }

    size_t syslog_start_ = 0;
};

} // namespace

TEST_F(FieldRecStartup, HelpAndUnknownOptionShowUsage)
{
    // All three print the usage and exit 0.
    for (const char* option : {"-h", "-q", "--no-such-option"}) {
        Result r = FieldRec({option});
        EXPECT_EQ(0, r.status) << option;
        EXPECT_EQ(kUsage, r.output) << option;
    }
    EXPECT_NE(0, access(kPidFile.c_str(), F_OK)) << "no pid file";
}

TEST_F(FieldRecStartup, SecondInstanceIsRefused)
{
    harness::Program first(kFieldRec, {});
    ASSERT_TRUE(HoldsPidFile(first.pid()));

    Result second = FieldRec({"-x"});
    EXPECT_EQ(255, second.status);
    // Compared through strerror, so the C library's wording of EAGAIN does not matter.
    EXPECT_EQ(std::string("ERROR: Another process is already running: ") + std::strerror(EAGAIN) + "\n",
              second.output);
    EXPECT_EQ(first.pid(), PidInFile()) << "the first one's file is untouched";

    // Detached, the refusal goes to syslog.
    EXPECT_EQ(0, FieldRec({"-b"}).status);
    // The detaching run itself exits 0, so the refusal shows only in syslog.
    EXPECT_TRUE(SyslogHas(syslog_start_, "ERROR: Another process is already running"));
    EXPECT_EQ(first.pid(), PidInFile());

    EXPECT_EQ(0, FieldRec({"-k"}).status);
    auto status = first.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString();
}

TEST_F(FieldRecStartup, KillStopsTheRunningInstance)
{
    // Debug mode, whose printed document the output check below relies on.
    harness::Program running(kFieldRec, {"-d", "--sonic"});
    ASSERT_TRUE(HoldsPidFile(running.pid()));

    Result kill = FieldRec({"-k"});
    EXPECT_EQ(0, kill.status);
    EXPECT_EQ("", kill.output);
    auto status = running.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString();
    // Debug mode shows the document before the loop; the last line is the loop's end.
    std::string output = running.Output();
    EXPECT_NE(std::string::npos, output.find("<error>Test error message</error>"));
    // 12 is the length of a newline, "Exiting..." and a newline, so substr stays in range.
    ASSERT_GE(output.size(), 12u);
    EXPECT_EQ("\nExiting...\n", output.substr(output.size() - 12));
    EXPECT_NE(0, access(kPidFile.c_str(), F_OK)) << "removed at exit";
}

TEST_F(FieldRecStartup, ReadConfigSignalsWithoutStopping)
{
    harness::Program running(kFieldRec, {});
    ASSERT_TRUE(HoldsPidFile(running.pid()));

    // Two reloads in a row, each run exiting 0.
    EXPECT_EQ(0, FieldRec({"-r"}).status);
    EXPECT_EQ(0, FieldRec({"-r"}).status);
    // SIGUSR1's default action would have ended it: it still answers -k.
    EXPECT_EQ(0, FieldRec({"-k"}).status);
    auto status = running.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString();
    // With disk reports dropped, only the exit line is left: reloading printed nothing.
    EXPECT_EQ("Exiting...\n", WithoutDiskReports(running.Output()));
}

TEST_F(FieldRecStartup, SignallingNeedsARunningInstance)
{
    // With no pid file, -k exits -1 and names the path it looked for.
    Result k = FieldRec({"-k"});
    EXPECT_EQ(255, k.status);
    EXPECT_EQ("shutdown: Got exception: PID file not found: " + kPidFile + "\n", k.output);

    // A stale file that names a live process other than the daemon.
    harness::Program bystander("/bin/sleep", {"1000"});
    // A live process that is not the daemon, named in the file.
    std::ofstream(kPidFile) << bystander.pid() << "\n";
    Result r = FieldRec({"-r"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("readconfig: Got exception: No running process holds PID file: " + kPidFile + "\n", r.output);
    EXPECT_EQ(255, FieldRec({"-k"}).status);
    EXPECT_TRUE(bystander.Running()) << "the bystander was not signalled";
}

TEST_F(FieldRecStartup, RealTimeScheduling)
{
    harness::Program running(kFieldRec, {"-t"});
    ASSERT_TRUE(HoldsPidFile(running.pid()));
    // The pid file is held before the daemon switches its scheduling.
    EXPECT_TRUE(harness::WaitUntil([&] { return sched_getscheduler(running.pid()) == SCHED_FIFO; }))
        << "scheduling policy " << sched_getscheduler(running.pid());
    struct sched_param param;
    ASSERT_EQ(0, sched_getparam(running.pid(), &param));
    // The lowest FIFO priority as the system reports it.
    EXPECT_EQ(sched_get_priority_min(SCHED_FIFO), param.sched_priority);
    EXPECT_EQ(0, FieldRec({"-k"}).status);
    auto status = running.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString();
}

TEST_F(FieldRecStartup, SyslogOptionRoutesOutput)
{
    harness::Program running(kFieldRec, {"-s"});
    ASSERT_TRUE(HoldsPidFile(running.pid()));
    EXPECT_EQ(0, FieldRec({"-k"}).status);
    auto status = running.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString();
    // With -s, nothing reaches stdout.
    EXPECT_EQ("", running.Output());
    EXPECT_TRUE(SyslogHas(syslog_start_, "Exiting..."));
}

TEST_F(FieldRecStartup, BackgroundDetachesAndLogsToSyslog)
{
    // It returns at once, and the daemon it leaves is known only through the pid file.
    Result start = FieldRec({"-b"});
    EXPECT_EQ(0, start.status);
    EXPECT_EQ("", start.output);
    pid_t daemon = 0;
    // PidInFile gives 0 while the file is missing; 1 is excluded too.
    ASSERT_TRUE(harness::WaitUntil([&] { return (daemon = PidInFile()) > 1; }));
    // A session of its own shows it left the test's session.
    EXPECT_NE(getsid(0), getsid(daemon));
    // Zero-filled and read one byte short, so the target is always terminated.
    char cwd[64] = {};
    std::string link = "/proc/" + std::to_string(daemon) + "/cwd";
    EXPECT_GT(readlink(link.c_str(), cwd, sizeof cwd - 1), 0);
    EXPECT_STREQ("/", cwd);
    for (int fd = 0; fd <= 2; ++fd) {
        char target[64] = {};
        link = "/proc/" + std::to_string(daemon) + "/fd/" + std::to_string(fd);
        EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ("/dev/null", target) << fd;
    }

    EXPECT_EQ(0, FieldRec({"-k"}).status);
    // Not the test's child, so it cannot be waited for; ProcessEnded polls /proc instead.
    EXPECT_TRUE(harness::WaitUntil([&] { return ProcessEnded(daemon); }));
    EXPECT_NE(0, access(kPidFile.c_str(), F_OK)) << "removed at exit";
    EXPECT_TRUE(SyslogHas(syslog_start_, "Exiting..."));
    // Exactly one line once disk reports are dropped: the exit is logged once.
    EXPECT_EQ(std::vector<std::string>{"Exiting..."}, WithoutDiskReports(DaemonSyslogSince(syslog_start_)))
        << "one line each";
}
