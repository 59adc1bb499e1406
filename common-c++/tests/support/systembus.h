// The sandbox's private system bus, stopped and started again as a board's
// bus restarts (an update, a crash): the same configuration, the same socket.
// A test may start it with a configuration of its own in place of the
// sandbox's (LimitedConfiguration, RefusingConfiguration), at the same
// socket. The sandbox's avahi-daemon leaves with the bus; StartAvahi brings
// it back.
#ifndef COMMON_TESTS_SYSTEMBUS_H
#define COMMON_TESTS_SYSTEMBUS_H

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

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

// A configuration file of the sandbox's bus with `elements` added, written
// into `dir`.
inline std::string ConfigurationWith(const std::string& dir, const std::string& name, const std::string& elements)
{
    const std::string file = dir + "/" + name;
    std::ofstream out(file);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <include>" << SandboxConfigurationFile() << "</include>\n"
           "  " << elements << "\n"
           "</busconfig>\n";
    return file;
}

// A configuration file of the sandbox's bus with a limit of the daemon's
// changed ("max_match_rules_per_connection", "1"), written into `dir`.
inline std::string LimitedConfiguration(const std::string& dir, const std::string& limit, const std::string& value)
{
    return ConfigurationWith(dir, "dbus-limited.conf", "<limit name=\"" + limit + "\">" + value + "</limit>");
}

// A configuration file of the sandbox's bus that lets no connection of
// `user` in, written into `dir`.
inline std::string RefusingConfiguration(const std::string& dir, const std::string& user)
{
    return ConfigurationWith(dir, "dbus-refusing.conf",
                             "<policy context=\"mandatory\"><deny user=\"" + user + "\"/></policy>");
}

// A file of /proc; empty once its process has gone, also while it is read
// (the read then fails with ESRCH).
inline std::string ProcText(const std::filesystem::path& path)
{
    try {
        return harness::ReadFile(path);
    } catch (const std::system_error&) {
        return "";
    }
}

// The running bus daemon's process, or -1.
inline pid_t Daemon(const std::string& file = SandboxConfigurationFile())
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string command = ProcText(entry.path() / "cmdline");
        std::istringstream stat(ProcText(entry.path() / "stat"));
        std::string pid, comm, state;
        stat >> pid >> comm >> state;
        if (state != "Z" && command.rfind("dbus-daemon", 0) == 0 &&
            command.find(Configuration(file)) != std::string::npos)
            return std::stoi(name);
    }
    return -1;
}

// Whether the process holds a connection on the bus, as the bus itself
// tells: a program joins it on a thread of its own, some time after it
// started.
inline bool Holds(pid_t pid)
{
    harness::ProgramOptions options;
    options.shim = harness::Shim::kOff;
    auto ask = [&](const std::vector<std::string>& call, std::string& reply) {
        std::vector<std::string> args = {"--system", "--print-reply", "--dest=org.freedesktop.DBus",
                                         "/org/freedesktop/DBus"};
        args.insert(args.end(), call.begin(), call.end());
        return harness::Run("dbus-send", args, &reply, options).Success();
    };
    std::string names;
    if (!ask({"org.freedesktop.DBus.ListNames"}, names))
        return false;
    std::istringstream lines(names);
    for (std::string word; lines >> word;) {
        if (word.rfind("\":", 0) != 0)
            continue;
        std::string reply;
        const std::string name = word.substr(1, word.size() - 2);
        if (ask({"org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name}, reply) &&
            reply.find("uint32 " + std::to_string(pid) + "\n") != std::string::npos)
            return true;
    }
    return false;
}

// Waits until the process is on the bus.
inline bool WaitUntilHeld(pid_t pid)
{
    return harness::WaitUntil([&] { return Holds(pid); });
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

// The avahi-daemon processes of the sandbox.
inline std::vector<pid_t> Avahi()
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::istringstream stat(ProcText(entry.path() / "stat"));
        std::string pid, comm, state;
        stat >> pid >> comm >> state;
        if (comm == "(avahi-daemon)" && state != "Z")
            found.push_back(std::stoi(name));
    }
    return found;
}

// The sandbox's avahi-daemon leaves when the bus goes away: once the bus is
// back, this starts it again as the sandbox does. True once it serves.
inline bool StartAvahi()
{
    if (!harness::WaitUntil([] { return Avahi().empty(); }))
        return false;
    const std::string dir = harness::SandboxSetting(harness::kSandboxDirEnv);
    const std::string log = dir + "/avahi.log";
    const std::string ready = "interface enumeration completed";
    auto count = [&] {
        std::ifstream in(log);
        size_t seen = 0;
        for (std::string line; std::getline(in, line);)
            seen += line.find(ready) != std::string::npos;
        return seen;
    };
    const size_t before = count();
    std::string output;
    harness::ProgramOptions options;
    options.shim = harness::Shim::kOff;
    if (!harness::Run("/bin/sh",
                      {"-c", "setsid avahi-daemon --file=\"$1\" --no-chroot --no-drop-root --no-rlimits "
                             ">> \"$2\" 2>&1 < /dev/null &",
                       "sh", dir + "/avahi-daemon.conf", log},
                      &output, options)
             .Success())
        return false;
    return harness::WaitUntil([&] { return count() > before; });
}

// Whether one of the process's threads waits in connect() for room in the
// queue of a socket's connections not yet taken in.
inline bool WaitsForRoomInAQueue(pid_t pid)
{
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        if (ProcText(task.path() / "wchan") == "unix_wait_for_peer")
            return true;
    }
    return false;
}

// The bus restarted as on a board with a small queue of connections
// (somaxconn 8, which the bus's listen takes) and stopped (SIGSTOP) at once,
// its queue then filled with connections nobody takes in, as the board's own
// programs fill it while the bus hangs. Go, or the end of this object, lets
// the bus go on and closes those connections.
class HungBus {
public:
    HungBus() = default;
    ~HungBus() { Go(); }
    HungBus(const HungBus&) = delete;
    HungBus& operator=(const HungBus&) = delete;

    // Empty once the bus hangs so; else what went wrong.
    std::string Hang()
    {
        static const char kQueueLimit[] = "/proc/sys/net/core/somaxconn";
        const std::string limit = harness::ReadFile(kQueueLimit);
        if (Daemon() > 0 && !Stop())
            return "the bus did not end";
        std::ofstream(kQueueLimit) << "8\n";
        const bool started = Start();
        std::ofstream(kQueueLimit) << limit;
        bus_ = Daemon();
        if (!started || bus_ < 0)
            return "the bus did not start";
        if (kill(bus_, SIGSTOP) != 0)
            return std::string("SIGSTOP: ") + std::strerror(errno);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/run/dbus/system_bus_socket");
        while (fillers_.size() < 1000) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return std::string("socket: ") + std::strerror(errno);
            if (connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0) {
                const int error = errno;
                close(fd);
                return error == EAGAIN ? "" : std::string("connect: ") + std::strerror(error);
            }
            fillers_.push_back(fd);
        }
        return "the bus's queue of connections took " + std::to_string(fillers_.size());
    }

    // The bus goes on (SIGCONT); the connections that filled its queue go.
    void Go()
    {
        if (bus_ > 0)
            kill(bus_, SIGCONT);
        bus_ = -1;
        for (int fd : fillers_)
            close(fd);
        fillers_.clear();
    }

    pid_t pid() const { return bus_; }

private:
    pid_t bus_ = -1;
    std::vector<int> fillers_;
};

}  // namespace systembus

#endif
