// The sandbox's private system bus, stopped and started again as a board's
// bus restarts (an update, a crash): the same configuration, the same socket.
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

inline std::string Configuration()
{
    return "--config-file=" + harness::SandboxSetting(harness::kSandboxDirEnv) + "/dbus-system.conf";
}

// The running bus daemon's process, or -1.
inline pid_t Daemon()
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
        if (state != "Z" && command.rfind("dbus-daemon", 0) == 0 && command.find(Configuration()) != std::string::npos)
            return std::stoi(name);
    }
    return -1;
}

// Ends the bus; true once it is gone.
inline bool Stop()
{
    const pid_t bus = Daemon();
    if (bus < 0 || kill(bus, SIGTERM) != 0)
        return false;
    return harness::WaitUntil([] { return Daemon() < 0; });
}

// Starts it as the sandbox does; true once it listens.
inline bool Start()
{
    std::string output;
    harness::ProgramOptions options;
    options.shim = harness::Shim::kOff;
    return harness::Run("dbus-daemon", {Configuration(), "--fork", "--nopidfile", "--nosyslog"}, &output, options)
        .Success();
}

}  // namespace systembus

#endif
