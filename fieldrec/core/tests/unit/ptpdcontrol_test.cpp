/*
 * Checks PtpdControl, which gets a mode number from the PTPD_OPTS line of a sysconfig file,
 * rewrites that line, and runs a control script with an action word. The fixture's script appends
 * its arguments to a calls file, so reading that file shows which actions ran and in what order.
 */
#include "ptpdcontrol.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "../../../../common-c++/tests/unit/test_system.h"

class PtpdControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A stand-in control script that records its arguments.
        dir.Write("ptpd", "#!/bin/sh\necho \"$@\" >> " + dir.Path("calls") + "\n");
        // The script runs through its shebang, so it must be executable.
        chmod(dir.Path("ptpd").c_str(), 0755);
    }
    PtpdControl Make() { return PtpdControl(dir.Path("sysconfig/ptpd"), dir.Path("ptpd")); }

    TestDir dir;
};

// The line is matched only when it starts exactly with PTPD_OPTS=, quoted or not. A -p anywhere
// gives 2, -g alone gives 1, and anything else gives 0. A missing file, a comment or a leading
// space also gives 0, and a final line without a newline still counts.
TEST_F(PtpdControlTest, ModeFromTheOptionsLine)
{
    const struct {
        const char* content;   // nullptr: no file
        int mode;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"PTPD_OPTS=\"-g\"\n", 1},
        {"PTPD_OPTS=-p\n", 2},
        {"PTPD_OPTS=\"-g -p\"\n", 2},
        {"PTPD_OPTS=\"-p -g\"\n", 2},
        {"# slave only: -g\nOTHER_OPTS=-g\n", 0},
        {" PTPD_OPTS=-g\n", 0},
        {"PTPD_OPTS=-i br0\n", 0},
        {"OTHER=1\nPTPD_OPTS=-g", 1},
    };
    for (const auto& c : cases) {
        // This removes the file left by the previous case so that the nullptr case really has no
        // file. Failure on a missing file is ignored.
        unlink(dir.Path("sysconfig/ptpd").c_str());
        if (c.content)
            dir.Write("sysconfig/ptpd", c.content);
        EXPECT_EQ(c.mode, Make().GetMode()) << (c.content ? c.content : "(no file)");
    }
}

TEST_F(PtpdControlTest, ScriptRunsWithEachAction)
{
    PtpdControl ptpd = Make();
    EXPECT_FALSE(ptpd.IsGPSStarted());
    ptpd.RestartGPS();
    EXPECT_TRUE(ptpd.IsGPSStarted());
    ptpd.Start();
    ptpd.Stop();
    ptpd.Restart();
    ptpd.StartGPS();
    // Each action passes one word to the script, in call order. RestartGPS is what made
    // IsGPSStarted true.
    EXPECT_EQ("restartgps\nstart\nstop\nrestart\nstartgps\n", dir.Read("calls"));
}

TEST_F(PtpdControlTest, GPSCountsAsStartedWhateverTheScriptAnswers)
{
    // A script that exits with status 3 still leaves the GPS counted as started.
    dir.Write("ptpd", "#!/bin/sh\nexit 3\n");
    PtpdControl ptpd = Make();
    ptpd.RestartGPS();
    EXPECT_TRUE(ptpd.IsGPSStarted());
}

TEST_F(PtpdControlTest, SetModeRewritesOnlyTheOptionsLine)
{
    dir.Write("sysconfig/ptpd", "# ptpd settings\nPTPD_OPTS=\"-g\"\nEXTRA=1\nPTPD_OPTS=-x\n");
    PtpdControl ptpd = Make();
    ptpd.SetMode(2);
    EXPECT_EQ(2, ptpd.GetMode());
    // Every PTPD_OPTS line is removed and a single new one is appended at the end, while other
    // lines keep their order.
    EXPECT_EQ("# ptpd settings\nEXTRA=1\nPTPD_OPTS=-p\n", dir.Read("sysconfig/ptpd"));
    EXPECT_EQ(0644u, dir.Mode("sysconfig/ptpd"));
    // Only the settings file is in the directory, so no temporary file is left behind.
    EXPECT_EQ("ptpd ", dir.Listing("sysconfig"));
    EXPECT_EQ(2, Make().GetMode());

    ptpd.SetMode(1);
    EXPECT_EQ("# ptpd settings\nEXTRA=1\nPTPD_OPTS=-g\n", dir.Read("sysconfig/ptpd"));
    // An unknown mode writes no options line, so the mode reads back as 0.
    ptpd.SetMode(7);
    EXPECT_EQ(0, ptpd.GetMode());
    EXPECT_EQ("# ptpd settings\nEXTRA=1\n", dir.Read("sysconfig/ptpd"));
    EXPECT_FALSE(dir.Exists("calls"));   // the service is not restarted
}

// The daemon ignores SIGXFSZ, and a caller that sends files SIGPIPE; the
// control script must not inherit that, as no child started here does.
TEST_F(PtpdControlTest, ScriptGetsTheDefaultActionForSignalsTheDaemonIgnores)
{
    dir.Write("ptpd", "#!/bin/sh\nsed -n 's/^SigIgn:\\t//p' /proc/$$/status >> " + dir.Path("calls") + "\n");
    // Both signals are ignored in the test process so that the script would inherit them if the
    // child did not reset them. They are restored right after the one call.
    void (*old_xfsz)(int) = signal(SIGXFSZ, SIG_IGN);
    void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);
    Make().Start();
    signal(SIGXFSZ, old_xfsz);
    signal(SIGPIPE, old_pipe);
    // A hexadecimal mask; signal N is its bit N - 1.
    const std::string line = dir.Read("calls");
    ASSERT_FALSE(line.empty());
    // SigIgn is a hexadecimal mask, so it is parsed in base 16.
    const unsigned long long ignored = std::stoull(line, nullptr, 16);
    EXPECT_EQ(0u, ignored & (1ull << (SIGXFSZ - 1))) << line;
    EXPECT_EQ(0u, ignored & (1ull << (SIGPIPE - 1))) << line;
}
