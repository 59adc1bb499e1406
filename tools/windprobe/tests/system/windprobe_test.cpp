// windprobe on the sandbox's sonic port "/dev/ttyO4", whose master plays the
// anemometer.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "devices.h"
#include "program.h"

#include "../../../../common-c++/tests/support/devicetest.h"

namespace {

// The built program, located through the STATION_BINARY_DIR macro.
const char kProgram[] = STATION_BINARY_DIR "/tools/windprobe/windprobe";
const char kSonicPort[] = "/dev/ttyO4";

// SIGINT is caught: from now on it ends the loop, not the process.
bool SigintCaught(const harness::Program& program)
{
    return harness::WaitUntil([&] {
        std::ifstream status("/proc/" + std::to_string(program.pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.compare(0, 7, "SigCgt:") == 0)
                return ((std::strtoull(line.c_str() + 7, nullptr, 16) >> (SIGINT - 1)) & 1) != 0;
        }
        // A missing SigCgt line, or an unreadable status file, counts as not caught yet.
        return false;
    });
}

std::string Frames()
{
    // Turns the frames text file into the bytes the anemometer would send.
    return devicetest::DecodeStream(devicetest::ReadFile(STATION_TEST_DIR "/data/frames.txt"));
}

class WindProbe : public testing::Test {
protected:
    WindProbe() : master(harness::PtyMaster::Attach(kSonicPort)) { master.Flush(); }

    harness::PtyMaster master;
};

}  // namespace

TEST_F(WindProbe, WithoutArgumentsPrintsUsage)
{
    std::string output;
    const harness::ExitStatus status = harness::Run(kProgram, {}, &output);
    // WindProbeMain returns -1, which the process reports as exit status 255.
    EXPECT_TRUE(status.exited && status.code == 255) << status.ToString();
    EXPECT_EQ("Usage: windprobe [-q] [/dev/ttyXXX]\n", output);
}

TEST_F(WindProbe, PortThatCannotBeOpenedEndsTheProgram)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    const Case cases[] = {
        {{"-q"}, "Error: LinuxTTY: Unable to open tty device: : No such file or directory\n"},
        {{"/dev/ttyA"}, "Error: LinuxTTY: Unable to open tty device: /dev/ttyA: No such file or directory\n"},
        {{"/dev/null", "-q"},
         "Error: LinuxTTY: Unable to read settings for tty device: /dev/null: Inappropriate ioctl for device\n"},
    };
    for (const Case& c : cases) {
        std::string output;
        const harness::ExitStatus status = harness::Run(kProgram, c.arguments, &output);
        EXPECT_TRUE(status.exited && status.code == 255) << status.ToString();
        EXPECT_EQ(c.output, output);
    }
}

TEST_F(WindProbe, PrintsFramesAndRecordsUntilSigint)
{
    // Captures the port settings before the program touches them, for comparison after exit.
    const struct termios before = [&] {
        struct termios settings;
        ::tcgetattr(master.fd(), &settings);
        return settings;
    }();
    // Of several paths the last counts.
    harness::Program program(kProgram, {"/dev/ttyA", kSonicPort});
    // Frames go out only after SIGINT is caught, so the later signal ends the poll loop instead of
    // killing the process.
    ASSERT_TRUE(SigintCaught(program));
    master.Write(Frames());
    // " u=" is the first value label GotSonicRecord prints, so at least one record has been
    // printed before the interrupt.
    EXPECT_TRUE(program.WaitForOutput("u=3.013"));
    program.Signal(SIGINT);
    const auto status = program.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString();
    EXPECT_EQ(devicetest::ReadFile(STATION_TEST_DIR "/data/frames.out"), program.Output());

    // The port's settings are back as they were.
    struct termios after;
    ASSERT_EQ(0, ::tcgetattr(master.fd(), &after));
    // Speed and input flags must match their values from before the run, once the probe has been
    // destroyed.
    EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
    EXPECT_EQ(before.c_iflag, after.c_iflag);
}

TEST_F(WindProbe, QuietPrintsNothingButExiting)
{
    harness::Program program(kProgram, {"-q", kSonicPort});
    ASSERT_TRUE(SigintCaught(program));
    master.Write(Frames());
    program.Signal(SIGINT);
    const auto status = program.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString();
    // In quiet mode records are not printed, leaving only the line printed after the loop ends.
    EXPECT_EQ("Exiting...\n", program.Output());
}
