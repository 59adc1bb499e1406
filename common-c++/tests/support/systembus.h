// The sandbox's private system bus, stopped and started again as a board's
// bus restarts (an update, a crash): the same configuration, the same socket.
// A test may start it with a configuration of its own in place of the
// sandbox's (LimitedConfiguration), at the same socket.
#ifndef COMMON_TESTS_SYSTEMBUS_H
#define COMMON_TESTS_SYSTEMBUS_H

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness_util.h"
#include "program.h"

namespace systembus {

inline std::string SandboxConfigurationFile()
{
    return harness::SandboxSetting(harness::kSandboxDirEnv) + "/dbus-system.conf";
}

inline std::string Configuration(const std::string& file = SandboxConfigurationFile())
{
    return "--config-file=" + file;
}

// A configuration file of the sandbox's bus with a limit of the daemon's
// changed ("max_match_rules_per_connection", "1"), written into `dir`.
inline std::string LimitedConfiguration(const std::string& dir, const std::string& limit, const std::string& value)
{
    const std::string file = dir + "/dbus-limited.conf";
    std::ofstream out(file);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <include>" << SandboxConfigurationFile() << "</include>\n"
           "  <limit name=\"" << limit << "\">" << value << "</limit>\n"
           "</busconfig>\n";
    return file;
}

// The running bus daemon's process, or -1.
inline pid_t Daemon(const std::string& file = SandboxConfigurationFile())
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "cmdline");
        std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state;
        stat >> pid >> comm >> state;
        if (state != "Z" && command.rfind("dbus-daemon", 0) == 0 &&
            command.find(Configuration(file)) != std::string::npos)
            return std::stoi(name);
    }
    return -1;
}

// Ends the bus, also one that was stopped (SIGSTOP); true once it is gone.
inline bool Stop(const std::string& file = SandboxConfigurationFile())
{
    const pid_t bus = Daemon(file);
    if (bus < 0 || kill(bus, SIGTERM) != 0)
        return false;
    kill(bus, SIGCONT);   // a stopped one takes the signal once it goes on
    return harness::WaitUntil([&] { return Daemon(file) < 0; });
}

// Starts it as the sandbox does; true once it listens.
inline bool Start(const std::string& file = SandboxConfigurationFile())
{
    std::string output;
    harness::ProgramOptions options;
    options.shim = harness::Shim::kOff;
    return harness::Run("dbus-daemon", {Configuration(file), "--fork", "--nopidfile", "--nosyslog"}, &output,
                        options)
        .Success();
}

}  // namespace systembus

#endif
