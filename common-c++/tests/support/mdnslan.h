// The sandbox LAN's mDNS side for system tests: the sandbox's avahi-daemon
// stopped and started again as a board's would be, and a second host on the
// LAN that has only an IPv4 address and announces many services. Shared by
// the system tests of the DNS-SD client, the daemon and the unit browser.
#ifndef COMMON_TESTS_MDNSLAN_H
#define COMMON_TESTS_MDNSLAN_H

#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <vector>
#include <stdexcept>
#include <string>

#include "harness_util.h"
#include "program.h"

namespace mdnslan {

inline void Shell(const std::string& script)
{
    std::string output;
    harness::ProgramOptions options;
    options.shim = harness::Shim::kOff;
    const harness::ExitStatus status = harness::Run("/bin/sh", {"-c", script}, &output, options);
    if (!status.Success())
        throw std::runtime_error("mdnslan: " + script + ": " + status.ToString() + ": " + output);
}

// The sandbox's avahi-daemon ends, withdrawing what it announced; every
// client of it is told that it is gone.
inline void StopAvahi()
{
    Shell("pid=$(cat /run/avahi-daemon/pid) && kill \"$pid\" && "
          "while kill -0 \"$pid\" 2>/dev/null; do sleep 0.02; done");
}

// The sandbox's avahi-daemon stopped (as a hung one would be) for as long
// as the object lives.
class StalledAvahi {
public:
    StalledAvahi()
    {
        std::ifstream("/run/avahi-daemon/pid") >> pid_;
        if (pid_ > 1)
            kill(pid_, SIGSTOP);
    }
    ~StalledAvahi() { Resume(); }
    bool Stalled() const { return pid_ > 1; }
    void Resume()
    {
        if (pid_ > 1)
            kill(pid_, SIGCONT);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

// Started again as the sandbox started it; back once it owns its bus name.
// (It takes a fraction of a second alone; the bound, 40 s, leaves the
// shell's own time-out room to say more than that it still ran.)
inline void StartAvahi()
{
    const std::string dir = harness::SandboxSetting(harness::kSandboxDirEnv);
    Shell("log=" + dir + "/avahi.log; before=$(grep -c 'interface enumeration completed' \"$log\"); "
          "setsid avahi-daemon --file=" + dir + "/avahi-daemon.conf --no-chroot --no-drop-root --no-rlimits "
          ">> \"$log\" 2>&1 < /dev/null & "
          "i=0; while [ $(grep -c 'interface enumeration completed' \"$log\") = \"$before\" ]; do "
          "i=$((i + 1)); [ $i -lt 1600 ] || exit 1; sleep 0.025; done");
}

// A record published through the sandbox's avahi-daemon by a responder of
// its own (avahi-publish with these arguments), as another host on the LAN
// answers for itself; withdrawn with a goodbye when it ends.
class Publisher {
public:
    explicit Publisher(const std::vector<std::string>& args) : publisher_("avahi-publish", args, Options()) {}

    bool Established() const
    {
        return harness::WaitUntil([&] { return Said().find("Established under name") != std::string::npos; });
    }
    std::string Said() const { return publisher_.Output() + publisher_.Errors(); }

private:
    static harness::ProgramOptions Options()
    {
        harness::ProgramOptions options;
        options.shim = harness::Shim::kOff;
        return options;
    }

    harness::Program publisher_;
};

// An address of the sandbox's bridge for a while, where a host of the LAN
// would answer.
class BridgeAddress {
public:
    explicit BridgeAddress(const std::string& address) : address_(address)
    {
        Shell("ip address add " + address_ + "/24 dev br0");
    }
    ~BridgeAddress()
    {
        try {
            Shell("ip address del " + address_ + "/24 dev br0");
        } catch (const std::exception&) {
            // The sandbox, and its bridge, end with the test program.
        }
    }

    BridgeAddress(const BridgeAddress&) = delete;
    BridgeAddress& operator=(const BridgeAddress&) = delete;

private:
    std::string address_;
};

// Threads and open descriptors of a process.
inline int Entries(const std::string& dir)
{
    DIR* listing = opendir(dir.c_str());
    if (!listing)
        return -1;
    int count = 0;
    while (struct dirent* entry = readdir(listing))
        count += entry->d_name[0] != '.';
    closedir(listing);
    return count;
}
inline int Threads(const std::string& pid = "self") { return Entries("/proc/" + pid + "/task"); }
inline int Descriptors(const std::string& pid = "self") { return Entries("/proc/" + pid + "/fd"); }

// A host "ipv4host.local" at 192.0.2.20 (or another address of the LAN) on
// the far end of the sandbox's bridge port, with no IPv6 address at all,
// announcing the instances "Host4 0" to "Host4 <count-1>" of the type on port
// 5630, with the TXT record the file's lines hold when a file is named. Its
// address records answer for IPv4 only.
class Ipv4OnlyHost {
public:
    Ipv4OnlyHost(int count, const std::string& type, const std::string& txt_file = "",
                 const std::string& address = "192.0.2.20")
        : address_(address)
    {
        std::vector<std::string> args = {"--net", "--mount", "--propagation", "private", "--",
                                         STATION_SOURCE_DIR "/common-c++/tests/support/ipv4host.sh",
                                         std::to_string(count), type, address};
        if (!txt_file.empty())
            args.push_back(txt_file);
        harness::ProgramOptions options;
        options.shim = harness::Shim::kOff;
        host_ = std::make_unique<harness::Program>("unshare", args, options);
        // Once it has namespaces of its own, its end of the wire goes in.
        const std::string pid = std::to_string(host_->pid());
        Shell("while [ \"$(readlink /proc/" + pid + "/ns/net)\" = \"$(readlink /proc/self/ns/net)\" ]; do "
              "sleep 0.01; done; ip link set veth1 netns " + pid);
    }
    // Withdraws its services: the mDNS daemon says goodbye for each.
    ~Ipv4OnlyHost() { Leave(); }

    // Reboots as after an upgrade: gone without a goodbye, back with the
    // TXT record its file holds now.
    void Reboot() { host_->Signal(SIGHUP); }

    // Its interface moves to another address, as a DHCP lease may: its mDNS
    // daemon withdraws the old address record and announces the new one.
    void MoveTo(const std::string& address)
    {
        Shell("nsenter --net=/proc/" + std::to_string(host_->pid()) + "/ns/net sh -c 'ip address del " + address_ +
              "/24 dev veth1 && ip address add " + address + "/24 dev veth1'");
        address_ = address;
    }

    // Its mDNS daemon ends for good without a goodbye, as when the host
    // crashed: what it announced stays in the LAN's caches.
    void Crash()
    {
        const std::string daemon = "$(cat /proc/" + std::to_string(host_->pid()) + "/root/run/avahi-daemon/pid)";
        Shell("pid=" + daemon + " && kill -USR2 " + std::to_string(host_->pid()) +
              " && while kill -0 \"$pid\" 2>/dev/null; do sleep 0.02; done");
    }

    void Leave()
    {
        if (!host_)
            return;
        host_->Signal(SIGTERM);
        host_->Wait();
        host_.reset();
        Shell("ip link set veth1 up");
    }

    std::string Output() const { return host_ ? host_->Output() + host_->Errors() : std::string(); }

private:
    std::unique_ptr<harness::Program> host_;
    std::string address_;
};

}  // namespace mdnslan

#endif
