// scripts/test-all in a copy of the scripts folder whose other scripts, and
// ctest, are stand-ins that note each call and fail where a case says: every
// stage runs whatever failed before it, and the command fails at the end,
// naming the stages that failed.
#include "program.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A stand-in that notes "WHAT ARGS" in $top/calls and fails when the file
// $top/fail-KEY exists.
void WriteStandIn(const std::string& path, const std::string& what, const std::string& key)
{
    std::ofstream(path) << "#!/bin/sh\n"
                        << "top=$(cd \"$(dirname \"$0\")/..\" && pwd)\n"
                        << what << "\n"
                        << "echo \"$call\" >> \"$top/calls\"\n"
                        << "[ ! -e \"$top/fail-" << key << "\" ]\n";
    chmod(path.c_str(), 0755);
}

class TestAll : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/testall.XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        top_ = pattern;
        mkdir((top_ + "/scripts").c_str(), 0755);
        mkdir((top_ + "/bin").c_str(), 0755);
        ASSERT_TRUE(std::ofstream(top_ + "/scripts/test-all")
                    << harness::ReadFile(STATION_SOURCE_DIR "/scripts/test-all"));
        WriteStandIn(top_ + "/scripts/install-deps", "call=install-deps", "install-deps");
        WriteStandIn(top_ + "/scripts/build",
                     "while [ \"$1\" = --target ]; do shift 2; done; mkdir -p \"$1\"; call=\"build $(basename \"$1\")\"",
                     "build-$(basename \"$1\")");
        WriteStandIn(top_ + "/scripts/fuzz-configurable", "call=\"fuzz $*\"", "fuzz");
        // ctest: the build it runs in, and the label it is limited to.
        WriteStandIn(top_ + "/bin/ctest",
                     "label=all; while [ $# -gt 0 ]; do [ \"$1\" != -L ] || label=$2; shift; done\n"
                     "call=\"ctest $(basename \"$PWD\") $label\"",
                     "ctest-$(basename \"$PWD\")");
    }

    // Runs test-all with these stand-ins failing; its exit status, its
    // standard error and the calls it made.
    struct Result {
        harness::ExitStatus status;
        std::string errors;
        std::string calls;
    };
    Result Run(const std::vector<std::string>& failing)
    {
        for (const std::string& key : failing)
            std::ofstream(top_ + "/fail-" + key);
        harness::ProgramOptions options;
        options.env = {"PATH=" + top_ + "/bin:" + getenv("PATH")};
        harness::Program run("/bin/bash", {top_ + "/scripts/test-all"}, options);
        auto status = run.Wait();
        EXPECT_TRUE(status);
        return {status.value_or(harness::ExitStatus{}), run.Errors(), harness::ReadFile(top_ + "/calls")};
    }

    std::string top_;
};

const char kEveryCall[] =
    "install-deps\n"
    "build build\n"
    "ctest build all\n"
    "build build-asan\n"
    "ctest build-asan unit\n"
    "build build-tsan\n"
    "ctest build-tsan all\n"
    "fuzz 60\n";
const char kStages[] =
    "test-all: every test in a plain build\n"
    "test-all: the unit tests under AddressSanitizer and UBSan\n"
    "test-all: the daemon's start and stop under ThreadSanitizer\n"
    "test-all: a fuzz run of the configuration request parser\n";

TEST_F(TestAll, EveryStagePassing)
{
    Result result = Run({});
    EXPECT_TRUE(result.status.Success()) << result.status.ToString();
    EXPECT_EQ(result.calls, kEveryCall);
    EXPECT_EQ(result.errors, std::string(kStages) + "test-all: every stage passed\n");
}

TEST_F(TestAll, AFailedPlainBuildLeavesItsTestsButNotTheLaterStages)
{
    Result result = Run({"build-build"});
    EXPECT_TRUE(result.status.exited && result.status.code == 1) << result.status.ToString();
    EXPECT_EQ(result.calls,
              "install-deps\n"
              "build build\n"
              "build build-asan\n"
              "ctest build-asan unit\n"
              "build build-tsan\n"
              "ctest build-tsan all\n"
              "fuzz 60\n");
    EXPECT_EQ(result.errors, std::string(kStages) + "test-all: FAILED: every test in a plain build\n");
}

TEST_F(TestAll, FailedTestsAndFuzzRunAreBothNamed)
{
    Result result = Run({"ctest-build", "fuzz"});
    EXPECT_TRUE(result.status.exited && result.status.code == 1) << result.status.ToString();
    EXPECT_EQ(result.calls, kEveryCall);
    EXPECT_EQ(result.errors, std::string(kStages) +
                                 "test-all: FAILED: every test in a plain build\n"
                                 "test-all: FAILED: a fuzz run of the configuration request parser\n");
}

// Without what it needs installed, nothing can be built: it stops there.
TEST_F(TestAll, AFailedInstallStopsEverything)
{
    Result result = Run({"install-deps"});
    EXPECT_FALSE(result.status.Success()) << result.status.ToString();
    EXPECT_EQ(result.calls, "install-deps\n");
    EXPECT_EQ(result.errors, "");
}

}  // namespace
