// The windprobe program run as a separate process against a pty whose master
// plays the anemometer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../../../../common-c++/tests/support/devicetest.h"

using devicetest::PtyPair;

namespace {

const char kProgram[] = STATION_BINARY_DIR "/tools/windprobe/windprobe";
const int kLimitMs = 10000;

bool Within(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        ::usleep(2000);
    }
    return true;
}

// One run of the program with its standard output read through a pipe.
class Program {
public:
    explicit Program(const std::vector<std::string>& arguments)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kProgram));
            for (const std::string& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            ::execv(kProgram, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~Program()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }

    // Reads what the program printed until the text appears (or the limit).
    bool WaitFor(const std::string& text)
    {
        return Within([&] {
            Drain(10);
            return output_.find(text) != std::string::npos;
        });
    }

    // SIGINT is caught: a signal now ends the loop, not the process.
    bool WaitForSigintCaught()
    {
        return Within([&] {
            std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.compare(0, 7, "SigCgt:") == 0)
                    return ((std::strtoull(line.c_str() + 7, nullptr, 16) >> (SIGINT - 1)) & 1) != 0;
            }
            return false;
        });
    }

    void Interrupt() { ::kill(pid_, SIGINT); }

    // Reads to the end of the output and returns the exit status (-1 if none).
    int Finish()
    {
        Within([&] { return Drain(10); });
        int status = 0;
        const pid_t waited = ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& Output() const { return output_; }

private:
    // Returns true at end of output.
    bool Drain(int wait_ms)
    {
        struct pollfd entry = {out_, POLLIN, 0};
        if (::poll(&entry, 1, wait_ms) <= 0)
            return false;
        char buffer[4096];
        const ssize_t count = ::read(out_, buffer, sizeof buffer);
        if (count <= 0)
            return true;
        output_.append(buffer, static_cast<size_t>(count));
        return false;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

// The program has the port open once the port is in raw mode; bytes sent
// before would meet the terminal's line editing.
bool PortOpened(PtyPair& pty)
{
    return Within([&] { return (pty.SlaveSettings().c_lflag & ICANON) == 0; });
}

}  // namespace

TEST(WindProbe, WithoutArgumentsPrintsUsage)
{
    Program run({});
    EXPECT_EQ(255, run.Finish());
    EXPECT_EQ("Usage: windprobe [-q] [/dev/ttyXXX]\n", run.Output());
}

TEST(WindProbe, PortThatCannotBeOpenedEndsTheProgram)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    const Case cases[] = {
        {{"-q"}, "Error: LinuxTTY: Unable to open tty device: : No such file or directory\n"},
        {{"/nonexistent/ttyA"}, "Error: LinuxTTY: Unable to open tty device: /nonexistent/ttyA: No such file or directory\n"},
        {{"/dev/null", "-q"},
         "Error: LinuxTTY: Unable to read settings for tty device: /dev/null: Inappropriate ioctl for device\n"},
    };
    for (const Case& c : cases) {
        Program run(c.arguments);
        EXPECT_EQ(255, run.Finish());
        EXPECT_EQ(c.output, run.Output());
    }
}

TEST(WindProbe, PrintsFramesAndRecordsUntilSigint)
{
    PtyPair pty;
    const struct termios before = pty.SlaveSettings();
    const std::string expected = devicetest::ReadFile(STATION_TEST_DIR "/data/frames.out");
    // Of several paths the last counts.
    Program run({"/nonexistent/ttyA", pty.SlavePath()});
    ASSERT_TRUE(run.WaitForSigintCaught());
    ASSERT_TRUE(PortOpened(pty));
    pty.Send(devicetest::DecodeStream(devicetest::ReadFile(STATION_TEST_DIR "/data/frames.txt")));
    EXPECT_TRUE(run.WaitFor("u=3.013"));
    run.Interrupt();
    EXPECT_EQ(0, run.Finish());
    EXPECT_EQ(expected, run.Output());
    // The port's settings are back as they were.
    EXPECT_EQ(before.c_lflag, pty.SlaveSettings().c_lflag);
}

TEST(WindProbe, QuietPrintsNothingButExiting)
{
    PtyPair pty;
    Program run({"-q", pty.SlavePath()});
    ASSERT_TRUE(run.WaitForSigintCaught());
    ASSERT_TRUE(PortOpened(pty));
    pty.Send(devicetest::DecodeStream(devicetest::ReadFile(STATION_TEST_DIR "/data/frames.txt")));
    // The frames are taken off the port before the signal goes.
    Within([&] {
        int pending = -1;
        return ::ioctl(pty.Slave(), FIONREAD, &pending) == 0 && pending == 0;
    });
    run.Interrupt();
    EXPECT_EQ(0, run.Finish());
    EXPECT_EQ("Exiting...\n", run.Output());
}
