// What the daemon holds, seen from outside as its operator would see it: its
// resident memory, its descriptors, and its own side of a client's connection.
#ifndef FIELDREC_TESTS_SYSTEM_DAEMONSIDE_H
#define FIELDREC_TESTS_SYSTEM_DAEMONSIDE_H

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "harness_util.h"
#include "lineclient.h"
#include "program.h"

namespace daemonside {

// The daemon's resident memory in KiB, as the kernel counts it.
inline long ResidentKiB(pid_t pid)
{
    std::istringstream status(harness::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

inline size_t Descriptors(pid_t pid)
{
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// Waits until the daemon has started in full. Its DNS-SD operations are
// made on a thread of their own, each holding descriptors of the library's,
// and may still be under way when it first greets a client; they are made
// once the mDNS daemon announces the station's service.
inline bool WaitUntilStarted()
{
    harness::ProgramOptions unshimmed;
    unshimmed.shim = harness::Shim::kOff;
    return harness::WaitUntil([&] {
        std::string found;
        harness::Run("avahi-browse", {"-p", "-t", "_nivar-fieldrec._tcp"}, &found, unshimmed);
        return found.find(";_nivar-fieldrec._tcp;") != std::string::npos;
    });
}

// The daemon's descriptors once it has started in full.
inline size_t StartedDescriptors(pid_t pid)
{
    WaitUntilStarted();
    return Descriptors(pid);
}

// The address and port of a socket end, IPv4 ones as the daemon's IPv6
// sockets see them (mapped).
inline bool SameEnd(const sockaddr_storage& a, const sockaddr_storage& b)
{
    auto as_v6 = [](const sockaddr_storage& s, in6_addr& address, in_port_t& port) {
        if (s.ss_family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
            address = v6.sin6_addr;
            port = v6.sin6_port;
            return true;
        }
        if (s.ss_family != AF_INET)
            return false;
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
        std::memset(&address, 0, sizeof address);
        address.s6_addr[10] = 0xff;
        address.s6_addr[11] = 0xff;
        std::memcpy(&address.s6_addr[12], &v4.sin_addr, 4);
        port = v4.sin_port;
        return true;
    };
    in6_addr first, second;
    in_port_t first_port = 0, second_port = 0;
    return as_v6(a, first, first_port) && as_v6(b, second, second_port) && first_port == second_port
           && std::memcmp(&first, &second, sizeof first) == 0;
}

// A copy of the daemon's own descriptor for the connection whose far end is
// `client` (taken with pidfd_getfd, as a debugger would); -1 when none.
inline int DaemonSideOf(pid_t pid, const harness::LineClient& client)
{
    sockaddr_storage ours{};
    socklen_t length = sizeof(ours);
    if (getsockname(client.fd(), reinterpret_cast<sockaddr*>(&ours), &length) != 0)
        return -1;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return -1;
    int found = -1;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         found < 0 && !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::stoi(it->path().filename()), 0));
        if (fd < 0)
            continue;
        sockaddr_storage theirs{};
        length = sizeof(theirs);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) == 0 && SameEnd(theirs, ours))
            found = fd;
        else
            close(fd);
    }
    close(pidfd);
    return found;
}

// Bytes the client sent that the daemon has not read yet; -1 when the
// daemon holds no such connection.
inline int UnreadByDaemon(pid_t pid, const harness::LineClient& client)
{
    const int fd = DaemonSideOf(pid, client);
    if (fd < 0)
        return -1;
    int unread = -1;
    ioctl(fd, FIONREAD, &unread);
    close(fd);
    return unread;
}

}  // namespace daemonside

#endif
