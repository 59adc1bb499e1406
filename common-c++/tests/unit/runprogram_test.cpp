/*
 * Tests for starting external programs: how one command line is split into arguments, exit
 * statuses, which descriptors and which input the program gets, detaching into a new session, and
 * the scheduling policy and signal actions it starts with. Small helpers share one temporary
 * directory, read a file whole, and poll for a file that another process writes. Tests that change
 * the caller's scheduling policy or signal actions make those changes inside RunInChild and check
 * the outcome with EXPECT_CHILD_PASSED.
 */
#include "runprogram.h"

#include "errors.h"

#include "../support/child.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sched.h>
#include <sys/stat.h>

namespace {

std::string TempDir()
{
    // The lambda runs only on the first call, so every test in the process shares one directory.
    // mkdtemp fills in the six X's in place, which is why the pattern is a writable array and not
    // a literal.
    static std::string dir = [] {
        char pattern[] = "/tmp/runprogram_test.XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return dir;
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, because nothing is copied from an
    // unopened buffer.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits, with a generous limit, for a file that another process writes.
std::string WaitForFile(const std::string& path)
{
    // Text without a final newline counts as still being written. The loop polls every 10 ms and
    // gives an empty string after 30 s.
    long long deadline = ChildNowMs() + 30000;
    while (ChildNowMs() < deadline) {
        std::string text = ReadFile(path);
        if (!text.empty() && text.back() == '\n')
            return text;
        usleep(10000);
    }
    return "";
}

} // namespace

TEST(ProgramCommand, SplitsCommandLines)
{
    // Unclosed quotes run to the end of the line, and empty quotes give no argument. A backslash
    // is kept as it is, and quoted text next to plain text becomes a separate argument: ab"c d"ef
    // gives ab, c d and ef.
    struct Case {
        const char* line;
        std::vector<std::string> arguments;
    } cases[] = {
        {"/bin/echo a  \"b c\"", {"/bin/echo", "a", "b c"}},
        {"/bin/echo 'x", {"/bin/echo", "x"}},
        {"/bin/echo \"\"", {"/bin/echo"}},
        {"/bin/echo 'a b", {"/bin/echo", "a b"}},
        {"\t/bin/echo\t\t a \t", {"/bin/echo", "a"}},
        {"/bin/echo ab\"c d\"ef", {"/bin/echo", "ab", "c d", "ef"}},
        {"/bin/echo \"it's\" 'say \"hi\"'", {"/bin/echo", "it's", "say \"hi\""}},
        {"/bin/echo a\\ b", {"/bin/echo", "a\\", "b"}},
        {"/bin/echo '' \"\" x", {"/bin/echo", "x"}},
        {"/bin/echo 'unclosed \"inner", {"/bin/echo", "unclosed \"inner"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.arguments, ProgramCommand(c.line).Arguments()) << "[" << c.line << "]";
}

TEST(ProgramCommand, SplitLineKeepsAtMost127Arguments)
{
    std::string line = "/bin/echo";
    // This builds 201 words in all, but only 127 are kept: the program name plus a1 to a126.
    for (int i = 1; i <= 200; ++i)
        line += " a" + std::to_string(i);
    std::vector<std::string> arguments = ProgramCommand(line).Arguments();
    ASSERT_EQ(127u, arguments.size());
    EXPECT_EQ("a126", arguments.back());

    std::vector<std::string> list(300, "x");
    EXPECT_EQ(300u, ProgramCommand(list).Arguments().size()) << "a list is passed as it stands";
}

TEST(RunProgram, ArgumentsReachTheProgram)
{
    std::string output;
    // printf repeats its format for each argument. The tab stays inside 'd\te', and x""y splits
    // into x and y.
    EXPECT_EQ(0, RunProgramWithOutput("/usr/bin/printf [%s] a  \"b c\" 'd\te' x\"\"y", output));
    EXPECT_EQ("[a][b c][d\te][x][y]", output);

    EXPECT_EQ(0, RunProgramWithOutput({"/usr/bin/printf", "[%s]", "$(id)", "a b", "'q'"}, output));
    EXPECT_EQ("[$(id)][a b]['q']", output) << "no shell sees a list";

    // $0 is "zero", and both empty quotes are dropped, so $# is 0.
    EXPECT_EQ(0, RunProgramWithOutput("/bin/sh -c 'echo $#' zero \"\" ''", output));
    EXPECT_EQ("0\n", output) << "empty quotes give no argument";
}

TEST(RunProgram, ExitStatusesAndMissingProgram)
{
    EXPECT_EQ(0, RunProgramAndWait("/bin/true"));
    EXPECT_EQ(42, RunProgramAndWait("/bin/sh -c 'exit 42'"));

    std::string output;
    // A failed exec gives status 127, and its message arrives on the captured output.
    EXPECT_EQ(127, RunProgramWithOutput("/nonexistent/program arg", output));
    EXPECT_EQ(std::string("RunProgram got exception: Unable to exec /nonexistent/program: ") +
                  std::strerror(ENOENT) + "\n",
              output);

    EXPECT_EQ(127, RunProgramWithOutput("", output));
    EXPECT_EQ(std::string("RunProgram got exception: Unable to exec : ") + std::strerror(ENOENT) + "\n", output);

    EXPECT_EQ(0, RunProgramWithOutput("/bin/sh -c 'echo no PATH search' ", output));
    EXPECT_EQ(127, RunProgramWithOutput("sh -c true", output)) << "a bare name is not looked up";
}

TEST(RunProgram, KilledChildGivesMinusOne)
{
    // SIGKILL leaves no exit status, which WaitProgram reports as -1. The second wait targets a
    // process that was already reaped.
    pid_t pid = SpawnProgram("/bin/sleep 1000");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, kill(pid, SIGKILL));
    EXPECT_EQ(-1, WaitProgram(pid));

    EXPECT_THROW(WaitProgram(pid), ErrnoError) << "already reaped";
}

// "descriptor target" lines, without standard error, which is inherited.
std::string ReportedDescriptors(const std::string& file)
{
    // Standard error's line is dropped. The pipe's identity differs on each run, so only "1 pipe"
    // is kept.
    std::istringstream in(ReadFile(file));
    std::string line, kept;
    while (std::getline(in, line))
        if (line.compare(0, 2, "2 ") != 0)
            kept += (line.compare(0, 7, "1 pipe:") == 0 ? "1 pipe" : line) + "\n";
    return kept;
}

TEST(RunProgram, ChildGetsOnlyStandardDescriptors)
{
    // Even a descriptor opened without close-on-exec stays with us.
    int leaked = open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaked, 3);
    std::string file = TempDir() + "/descriptors";

    EXPECT_EQ(0, RunProgramAndWait({FDREPORT, file}));
    EXPECT_EQ("0 /dev/null\n1 /dev/null\n", ReportedDescriptors(file));

    std::string output;
    EXPECT_EQ(0, RunProgramWithOutput({FDREPORT, file}, output));
    EXPECT_EQ("0 /dev/null\n1 pipe\n", ReportedDescriptors(file));
    close(leaked);
}

TEST(RunProgram, InputReachesTheProgram)
{
    std::string file = TempDir() + "/input";
    std::string text = "first line\nsecond line\n";
    EXPECT_EQ(0, RunProgramWithInput({"/bin/sh", "-c", "cat > " + file}, text));
    EXPECT_EQ(text, ReadFile(file));
}

TEST(RunProgram, ProgramThatStopsReadingDoesNotEndTheCaller)
{
    ChildResult r = RunInChild([] {
        // 4 MiB is far more than the programs read before exiting. If writing into their closed
        // pipe ended the caller, the child would not pass.
        std::string big(4 << 20, 'x');
        EXPECT_EQ(3, RunProgramWithInput("/bin/sh -c 'exit 3'", big));
        EXPECT_EQ(127, RunProgramWithInput("/nonexistent/program", big));
    });
    EXPECT_CHILD_PASSED(r);
}

TEST(RunProgram, DetachedProgramRunsInItsOwnSession)
{
    std::string file = TempDir() + "/detached";
    unlink(file.c_str());
    // The shell records its own pid and field 6 of its stat line, its session id. Writing to .tmp
    // and then renaming means the reader never sees half a line.
    pid_t first = RunProgram({"/bin/sh", "-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > " + file + ".tmp && mv " +
                                                   file + ".tmp " + file});
    EXPECT_GT(first, 0);
    // RunProgram returns the pid of an intermediate child that is already reaped, so waitpid finds
    // nothing to wait for.
    EXPECT_EQ(-1, waitpid(first, nullptr, WNOHANG)) << "the first child was reaped already";

    std::istringstream in(WaitForFile(file));
    long pid = 0, session = 0;
    ASSERT_TRUE(in >> pid >> session);
    EXPECT_NE(pid, first);
    // The program's pid differs from the returned one, while its session id equals it. So that
    // child started the session and then started the program, and the result is a session other
    // than the test's.
    EXPECT_EQ(first, session) << "the first child made the session the program runs in";
    EXPECT_NE(getsid(0), session);
}

// The daemon may run at first-in-first-out priority (-t); a program it starts,
// such as its archiver, must not: at the daemon's own priority it would keep
// the processor from the daemon until it blocks, and "nice" has no effect on
// that policy.
TEST(RunProgram, ProgramOfARealTimeCallerRunsAtOrdinaryPriority)
{
    ChildResult r = RunInChild([] {
        struct sched_param param = {};
        // Even the lowest FIFO priority switches the policy, and the program must still start with
        // policy 0.
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        ASSERT_EQ(0, sched_setscheduler(0, SCHED_FIFO, &param));
        // Field 41 of the stat line is the scheduling policy: 0 ordinary, 1 FIFO.
        std::string output;
        EXPECT_EQ(0, RunProgramWithOutput({"/bin/sh", "-c", "cut -d' ' -f41 /proc/$$/stat"}, output));
        EXPECT_EQ("0\n", output);
        EXPECT_EQ(SCHED_FIFO, sched_getscheduler(0)) << "the caller keeps its own";
    });
    EXPECT_CHILD_PASSED(r);
}

// A caller that sends files ignores SIGPIPE, and the daemon SIGXFSZ; the
// programs it starts must not inherit that (a pipeline's writer would run on
// after its reader left, an archiver past its file-size limit).
TEST(RunProgram, ProgramGetsTheDefaultActionForSignalsTheCallerIgnores)
{
    for (int sig : {SIGPIPE, SIGXFSZ}) {
        SCOPED_TRACE(strsignal(sig));
        ChildResult r = RunInChild([sig] {
            ASSERT_NE(SIG_ERR, signal(sig, SIG_IGN));
            // SigIgn is a hexadecimal mask; signal N is its bit N - 1.
            std::string output;
            EXPECT_EQ(0, RunProgramWithOutput({"/bin/sh", "-c", "grep SigIgn /proc/$$/status"}, output));
            ASSERT_EQ(0u, output.find("SigIgn:\t"));
            // The first 8 characters are the "SigIgn:" label and its tab. For SIGPIPE, signal 13,
            // the bit checked is 1 << 12, or 0x1000.
            unsigned long long mask = std::stoull(output.substr(8), nullptr, 16);
            EXPECT_EQ(0u, mask & (1ull << (sig - 1))) << output;
        });
        EXPECT_CHILD_PASSED(r);
    }
}
