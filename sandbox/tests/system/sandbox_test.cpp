// What the station sandbox promises, checked from inside it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "devices.h"
#include "lineclient.h"
#include "program.h"
#include "records.h"

namespace {

using namespace std::chrono_literals;
using harness::ReadFile;

// Bit positions of CAP_SYS_BOOT and CAP_SYS_TIME in the kernel's capability masks, which
// HasCapability shifts out of the hexadecimal sets in /proc/self/status.
constexpr int kCapSysBoot = 22;
constexpr int kCapSysTime = 25;

// Returns the file system type mounted at point, or an empty string when nothing is mounted there.
// Each mountinfo line gives the mount point as its fifth field and the type right after the lone
// "-". For "36 25 0:32 / /run rw,nosuid shared:5 - tmpfs tmpfs rw" the result is "tmpfs". Points
// are compared as exact text, so "/run/" never matches "/run".
std::string MountType(const std::string& point) {
  // mountinfo: "id parent major:minor root point options ... - type source ..."
  std::istringstream lines(ReadFile("/proc/self/mountinfo"));
  std::string line, type;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, where, word;
    fields >> id >> parent >> device >> root >> where;
    if (where != point) continue;
    // The optional fields before the separator vary in number, so words are skipped up to "-"
    // rather than counted.
    while (fields >> word && word != "-") {}
    fields >> type;  // the last mount on the point is the one in use
  }
  return type;
}

// Drops trailing newlines and spaces, so a sysfs value such as "02:4e:56:00:00:01\n" compares as
// plain text.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(Sandbox, RunsInItsOwnNamespacesWithThePrivateFileSystems) {
  ASSERT_TRUE(harness::InSandbox()) << "run this test through sandbox/station-sandbox";
  // The initial namespaces have fixed inode numbers; ours must differ.
  struct stat ns;
  ASSERT_EQ(stat("/proc/self/ns/uts", &ns), 0);
  EXPECT_NE(ns.st_ino, 0xEFFFFFFEu);
  ASSERT_EQ(stat("/proc/self/ns/pid", &ns), 0);
  EXPECT_NE(ns.st_ino, 0xEFFFFFFCu);
  // Process 1 is the sandbox's init: the host's processes are out of sight.
  std::string init = ReadFile("/proc/1/cmdline");
  // cmdline holds NUL-separated arguments; a substring search still finds the agent's name among
  // them.
  EXPECT_NE(init.find("station-sandbox-agent"), std::string::npos) << init;

  // MountType reports the last mount on each point, the one a process here sees, so a host mount
  // underneath does not pass.
  for (const char* point : {"/run", "/home", "/tmp", "/dev", "/dev/shm"})
    EXPECT_EQ(MountType(point), "tmpfs") << point;
  EXPECT_EQ(MountType("/etc"), "overlay");
  EXPECT_EQ(MountType("/sys"), "sysfs");
  EXPECT_EQ(MountType("/dev/pts"), "devpts");
  struct stat home;
  ASSERT_EQ(stat("/home/nivar", &home), 0);
  EXPECT_TRUE(S_ISDIR(home.st_mode));
}

TEST(Sandbox, TheHostNameBelongsToTheSandbox) {
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_STREQ(name, "stn-sandbox");
  EXPECT_EQ(ReadFile("/etc/hostname"), "stn-sandbox\n");
  // Setting it changes only the sandbox's UTS namespace.
  ASSERT_EQ(sethostname("STN-0042", 8), 0);
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_STREQ(name, "STN-0042");
  // Restores the name that later checks expect; an assertion failing before this line leaves the
  // namespace named STN-0042.
  ASSERT_EQ(sethostname("stn-sandbox", 11), 0);
}

TEST(Sandbox, TheDaemonsFilesInEtcAreWritable) {
  struct stat localtime;
  ASSERT_EQ(lstat("/etc/localtime", &localtime), 0);
  EXPECT_TRUE(S_ISREG(localtime.st_mode)) << "a regular file, not a link";
  EXPECT_EQ(ReadFile("/etc/localtime"), ReadFile("/usr/share/zoneinfo/UTC"));
  EXPECT_EQ(ReadFile("/etc/timezone"), "UTC\n");

  // Written as the daemon writes its files: a temporary file renamed over.
  const std::string zone = ReadFile("/usr/share/zoneinfo/UTC");
  struct File {
    const char* path;
    std::string text;
  } files[] = {{"/etc/fieldrec.conf", "<nivar></nivar>\n"},
               {"/etc/localtime", zone},
               {"/etc/hostname", "stn-sandbox\n"},
               {"/etc/sysconfig/network-static", "address=192.0.2.10\n"}};
  // Each file goes to "<path>.new" and is renamed onto the path, which needs the directory itself
  // writable, not only the file; reading it back shows the new text took effect.
  for (const auto& file : files) {
    std::string temporary = std::string(file.path) + ".new";
    std::ofstream(temporary) << file.text;
    ASSERT_EQ(rename(temporary.c_str(), file.path), 0) << file.path;
    EXPECT_EQ(ReadFile(file.path), file.text) << file.path;
  }
  const char* wants = "/etc/systemd/system/multi-user.target.wants/network-static.service";
  // Enables and disables a unit in one go: the link is made and removed at once, so /etc is left
  // as it was.
  EXPECT_EQ(symlink("/usr/lib/systemd/system/network-static.service", wants), 0);
  EXPECT_EQ(unlink(wants), 0);
  // The pid file's directory.
  std::ofstream("/var/run/fieldrec.pid") << getpid() << "\n";
  EXPECT_EQ(ReadFile("/var/run/fieldrec.pid"), std::to_string(getpid()) + "\n");
}

TEST(Sandbox, DevHoldsTheUsualNodes) {
  struct Node {
    const char* path;
    unsigned major, minor;
  } nodes[] = {{"/dev/null", 1, 3},    {"/dev/zero", 1, 5}, {"/dev/full", 1, 7},
               {"/dev/random", 1, 8},  {"/dev/urandom", 1, 9}, {"/dev/tty", 5, 0}};
  // Each node is checked by type and by device numbers, so a regular file or a node for another
  // driver at the same path fails.
  for (const auto& node : nodes) {
    struct stat info;
    ASSERT_EQ(stat(node.path, &info), 0) << node.path;
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << node.path;
    EXPECT_EQ(major(info.st_rdev), node.major) << node.path;
    EXPECT_EQ(minor(info.st_rdev), node.minor) << node.path;
  }
  // Fresh ptys come from the sandbox's own devpts.
  auto pty = harness::PtyMaster::Open();
  // rfind from position 0 is a prefix test: it returns 0 only when the slave path starts with
  // /dev/pts/.
  EXPECT_EQ(pty.slave_path().rfind("/dev/pts/", 0), 0u);
  // The board has no real-time clock device.
  EXPECT_NE(access("/dev/rtc0", F_OK), 0);
}

class SerialDevice : public ::testing::TestWithParam<const char*> {};

TEST_P(SerialDevice, IsARawPtyWhoseMasterTheTestDrives) {
  // Flush clears bytes an earlier instance or test may have left on the master before anything is
  // compared.
  auto master = harness::PtyMaster::Attach(GetParam());
  master.Flush();
  // Opened non-blocking so an empty read returns EAGAIN instead of waiting, which the flush check
  // below relies on.
  int slave = open(GetParam(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  EXPECT_TRUE(isatty(slave));
  termios settings;
  ASSERT_EQ(tcgetattr(slave, &settings), 0);
  // Raw mode: no line editing, echo, signal characters, CR/LF translation, flow control or
  // stripping of the eighth bit, and eight data bits, so binary bytes pass untouched.
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(settings.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u);
  EXPECT_EQ(settings.c_oflag & OPOST, 0u);
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

  // Every byte value passes unchanged in both directions.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  master.Write(all);
  std::string got;
  // Reads may return any part of the 256 bytes; WaitUntil repeats the read, appending each piece,
  // until all have arrived or it gives up.
  ASSERT_TRUE(harness::WaitUntil([&] {
    char buffer[512];
    ssize_t n = read(slave, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
    return got.size() >= all.size();
  }));
  EXPECT_EQ(got, all);
  ASSERT_EQ(write(slave, all.data(), all.size()), 256);
  EXPECT_EQ(master.ReadCount(256), all);

  // Flush drops what either side left unread, as a later test needs.
  ASSERT_EQ(write(slave, "stale", 5), 5);
  master.Write("stale");
  // Waits until the master's five bytes sit in the slave's queue; flushing sooner could let them
  // arrive after the flush and show up in the read below.
  ASSERT_TRUE(harness::WaitUntil([&] {
    int queued = 0;
    return ioctl(slave, FIONREAD, &queued) == 0 && queued == 5;
  }));
  master.Flush();
  EXPECT_EQ(master.Read(50ms), "");
  char stale[8];
  // After the master's flush the slave's queue is empty, so the non-blocking read fails with
  // EAGAIN rather than returning "stale".
  EXPECT_EQ(read(slave, stale, sizeof stale), -1);
  EXPECT_EQ(errno, EAGAIN);

  // Closing the device does not hang up the master: bytes wait for the next open.
  close(slave);
  master.Write("D");
  // Reopened without O_NONBLOCK, so the read waits for the byte written while the device was
  // closed.
  slave = open(GetParam(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  char byte = 0;
  EXPECT_EQ(read(slave, &byte, 1), 1);
  EXPECT_EQ(byte, 'D');
  close(slave);
}

// Each device path runs the whole test as an instance of its own.
INSTANTIATE_TEST_SUITE_P(Board, SerialDevice,
                         ::testing::Values("/dev/ttyO2", "/dev/ttyO4", "/dev/usb_btn"));

TEST(Sandbox, ThePpsStandInDeliversPulseRecords) {
  struct stat info;
  ASSERT_EQ(stat("/dev/nivar-pps", &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  // Opened read-write as the driver opens it.
  int device = open("/dev/nivar-pps", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(device, 0);
  harness::PpsFifo pps;
  // Three whole records of two 32-bit fields each, one with a negative first field, then four
  // bytes that make only part of a record.
  pps.WritePulses({{1700000000, 0}, {1700000001, 999999999}, {-1, 5}});
  pps.WriteRaw(std::string("\x01\x02\x03\x04", 4));
  char buffer[16384];
  ssize_t n = read(device, buffer, sizeof buffer);
  // Three records of 8 bytes plus 4 stray bytes give 28; the large buffer lets a single read take
  // all of it, partial record included.
  ASSERT_EQ(n, 28) << "three records and a partial one, in one read";
  int32_t fields[6];
  std::memcpy(fields, buffer, sizeof fields);
  EXPECT_EQ(fields[0], 1700000000);
  EXPECT_EQ(fields[1], 0);
  EXPECT_EQ(fields[2], 1700000001);
  EXPECT_EQ(fields[3], 999999999);
  EXPECT_EQ(fields[4], -1);
  EXPECT_EQ(fields[5], 5);
  close(device);
}

TEST(Sandbox, SyslogMessagesAreRecorded) {
  std::string output;
  // logger sets the tag and facility.priority; the entry's priority must be the two combined into
  // one value.
  auto status = harness::Run("logger", {"-t", "sandbox-logger", "-p", "daemon.warning",
                                        "from logger"}, &output);
  EXPECT_TRUE(status.Success()) << output;
  auto entry = harness::WaitForSyslog("sandbox-logger", "from logger");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->priority, LOG_DAEMON | LOG_WARNING);
  EXPECT_EQ(entry->message, "from logger");

  openlog("sandbox-syslog", LOG_PID, LOG_USER);
  // The embedded newline must stay inside one recorded message, not split it into two entries.
  syslog(LOG_INFO, "first line\nsecond line");
  closelog();
  entry = harness::WaitForSyslog("sandbox-syslog", "first line");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->pid, getpid());
  EXPECT_EQ(entry->priority, LOG_USER | LOG_INFO);
  EXPECT_EQ(entry->message, "first line\nsecond line");
}

// Bit `cap` in one of the hexadecimal capability sets of /proc/self/status.
bool HasCapability(const std::string& status, const std::string& set, int cap) {
  // Finds the set's line by its "Name:\t" prefix and parses the 16 hex digits after it. For
  // "CapBnd:\t000001ffffffffff" bits 0 to 40 are set, so shifting by 25 leaves 1 and CAP_SYS_TIME
  // counts as held.
  auto at = status.find(set + ":\t");
  if (at == std::string::npos) ADD_FAILURE() << "no " << set;
  return (std::stoull(status.substr(at + set.size() + 2, 16), nullptr, 16) >> cap) & 1;
}

// True only when neither capability appears in any of the five sets, inheritable, permitted,
// effective, bounding or ambient.
bool CapabilitiesDropped(const std::string& status) {
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
    if (HasCapability(status, set, kCapSysTime) || HasCapability(status, set, kCapSysBoot))
      return false;
  return true;
}

TEST(Sandbox, CannotSetTheClockOrReboot) {
  EXPECT_TRUE(CapabilitiesDropped(ReadFile("/proc/self/status")));
  // The mount work still needs the others.
  EXPECT_TRUE(HasCapability(ReadFile("/proc/self/status"), "CapEff", 21));  // CAP_SYS_ADMIN

  // Straight to the kernel, past the shim. Both probes are harmless even
  // with the capabilities: a bad reboot magic and a bad tick are refused
  // (EINVAL) after the capability check that must refuse them first.
  errno = 0;
  // errno was zeroed just before, so EPERM here can only come from this call.
  EXPECT_EQ(syscall(SYS_reboot, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(errno, EPERM);
  struct timex tick{};
  tick.modes = ADJ_TICK;
  tick.tick = 0;
  errno = 0;
  EXPECT_EQ(syscall(SYS_adjtimex, &tick), -1);
  EXPECT_EQ(errno, EPERM);

  // Programs started from here inherit the limit, with or without the shim.
  harness::ProgramOptions plain;
  // With the shim off the child runs without the preload, so dropped sets there show the limit
  // comes from the sandbox itself, not from the library.
  plain.shim = harness::Shim::kOff;
  std::string status;
  ASSERT_TRUE(harness::Run("/bin/cat", {"/proc/self/status"}, &status, plain).Success());
  EXPECT_TRUE(CapabilitiesDropped(status));
}

class Shim : public ::testing::Test {
 protected:
  void SetUp() override {
    // Calls below would reach the kernel if the shim were missing; only go
    // on when it is loaded and the kernel would refuse them anyway.
    ASSERT_NE(dlsym(RTLD_DEFAULT, "station_shim_active"), nullptr)
        << "the sandbox runs this test with --shim";
    ASSERT_TRUE(CapabilitiesDropped(ReadFile("/proc/self/status")));
  }

  // Scans every recorded call and keeps the last whose name matches, so when several calls share a
  // name the most recent one wins; nothing is returned if none matches.
  static std::optional<harness::ShimCall> Last(const std::string& name) {
    std::optional<harness::ShimCall> last;
    for (auto& call : harness::ReadShimCalls())
      if (call.call == name) last = call;
    return last;
  }
};

TEST_F(Shim, RecordsClockChangesInsteadOfMakingThem) {
  timeval tv{1700000000, 1};
  // The shim records the time and returns 0 without setting the clock; the test expects the record
  // to carry this process's pid as well.
  EXPECT_EQ(settimeofday(&tv, nullptr), 0);
  auto call = Last("settimeofday");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Get("sec"), "1700000000");
  EXPECT_EQ(call->Get("usec"), "1");
  EXPECT_EQ(call->Get("pid"), std::to_string(getpid()));
  EXPECT_GT(time(nullptr), 1700000000 + 86400) << "the clock did not move back";

  timespec ts{1700000000, 999};
  // The shim's clock_settime returns 0 for any clock and records the nanoseconds of a non-null
  // timespec.
  EXPECT_EQ(clock_settime(CLOCK_REALTIME, &ts), 0);
  call = Last("clock_settime");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Get("nsec"), "999");

  struct timex frequency{};
  frequency.modes = ADJ_FREQUENCY;
  frequency.freq = -136500;
  // A mode other than 0 or the single-shot read is recorded, and the call answers with the
  // kernel's current clock state, or TIME_OK if reading it fails, so the result is not negative.
  EXPECT_GE(adjtimex(&frequency), 0);
  call = Last("adjtimex");
  ASSERT_TRUE(call);
  // ADJ_FREQUENCY is the only mode bit set and the shim writes modes in hexadecimal, hence "0x2".
  EXPECT_EQ(call->Get("modes"), "0x2");
  EXPECT_EQ(call->Get("freq"), "-136500");

  // Reading the kernel's state is no change: it passes through unrecorded.
  size_t before = harness::ReadShimCalls().size();
  struct timex state{};
  // Value-initialised, so modes is 0 and is_read_only sends the call straight to the next
  // adjtimex.
  EXPECT_GE(adjtimex(&state), 0);
  EXPECT_EQ(harness::ReadShimCalls().size(), before);
}

// The board's hardware clock has a stand-in: it opens, its set-time request
// is recorded, and the test can have it (or the system time) refused.
TEST_F(Shim, HardwareClockStandInRecordsItsSettingAndCanRefuseIt) {
  // is_rtc matches the exact path and the shim opens a memory file instead; O_CLOEXEC becomes
  // MFD_CLOEXEC, which the FD_CLOEXEC check confirms.
  int fd = open("/dev/rtc0", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  auto call = Last("open");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Get("path"), "/dev/rtc0");
  EXPECT_EQ(call->Get("result"), std::to_string(fd));

  rtc_time time{};
  time.tm_year = 124;
  time.tm_mon = 5;
  time.tm_mday = 15;
  time.tm_hour = 12;
  time.tm_min = 34;
  time.tm_sec = 59;
  EXPECT_EQ(ioctl(fd, RTC_SET_TIME, &time), 0);
  call = Last("ioctl");
  ASSERT_TRUE(call);
  // The whole line is compared, so the field order set_rtc writes matters, with result before the
  // pid.
  EXPECT_EQ(call->line, "ioctl fd=" + std::to_string(fd) +
                            " request=RTC_SET_TIME year=2024 month=6 day=15 hour=12 minute=34 second=59"
                            " result=0 pid=" + std::to_string(getpid()));

  // The shim reads this list with getenv at each call, so it takes effect at once: the clock
  // request fails with EIO and settimeofday with EPERM, and both are still recorded with their
  // errno names.
  setenv("STATION_SHIM_REFUSE", "settimeofday,RTC_SET_TIME", 1);
  errno = 0;
  EXPECT_EQ(ioctl(fd, RTC_SET_TIME, &time), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(Last("ioctl")->Get("errno"), "EIO");
  timeval tv{1700000000, 0};
  errno = 0;
  EXPECT_EQ(settimeofday(&tv, nullptr), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(Last("settimeofday")->Get("errno"), "EPERM");
  unsetenv("STATION_SHIM_REFUSE");
  // With the variable gone the same call succeeds again.
  EXPECT_EQ(settimeofday(&tv, nullptr), 0);
  close(fd);

  // The same request on any other descriptor is the kernel's to answer.
  size_t before = harness::ReadShimCalls().size();
  int other = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  errno = 0;
  EXPECT_EQ(ioctl(other, RTC_SET_TIME, &time), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(other);
  EXPECT_EQ(harness::ReadShimCalls().size(), before);
}

TEST_F(Shim, RecordsARebootAndTheCallerGoesOn) {
  // The shim records howto in hexadecimal and returns 0, so this process carries on past the call.
  EXPECT_EQ(reboot(RB_AUTOBOOT), 0);
  auto call = Last("reboot");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Get("howto"), "0x1234567");
}

// Compares the device of path with that of its parent; a bind from the same file system keeps
// st_dev and would read as no mount point.
bool IsMountPoint(const std::string& path) {
  struct stat inside, parent;
  return stat(path.c_str(), &inside) == 0 && stat((path + "/..").c_str(), &parent) == 0 &&
         inside.st_dev != parent.st_dev;
}

TEST_F(Shim, TheUsbDiskMountBindsThePreparedDirectory) {
  // The prepared directory the shim binds in place of the disk; the marker shows the bind exposes
  // its content.
  std::string disk = harness::SandboxSetting(harness::kUsbDiskDirEnv);
  std::ofstream(disk + "/marker") << "on the disk\n";
  mkdir("/home/nivar/data", 0744);
  ASSERT_FALSE(IsMountPoint("/home/nivar/data"));

  const char* options = "uid=0,gid=0,fmask=0133,dmask=0022";
  // Only a source of /dev/sda1 is redirected: the shim binds STATION_USB_DISK_DIR onto the target,
  // ignores the vfat type and options, and remembers the target for a later unmount by device
  // name.
  ASSERT_EQ(mount("/dev/sda1", "/home/nivar/data", "vfat", 0, options), 0) << strerror(errno);
  EXPECT_TRUE(IsMountPoint("/home/nivar/data"));
  EXPECT_EQ(ReadFile("/home/nivar/data/marker"), "on the disk\n");
  auto call = Last("mount");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Get("source"), "/dev/sda1");
  EXPECT_EQ(call->Get("target"), "/home/nivar/data");
  EXPECT_EQ(call->Get("type"), "vfat");
  // The options are recorded as text even though the bind never applies them.
  EXPECT_EQ(call->Get("data"), options);
  EXPECT_EQ(call->Get("result"), "0");

  // /home/nivar/data is a disk target, so the unmount goes through unmount_disk, which records it
  // and forgets the remembered target.
  ASSERT_EQ(umount("/home/nivar/data"), 0) << strerror(errno);
  EXPECT_FALSE(IsMountPoint("/home/nivar/data"));
  call = Last("umount");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Get("target"), "/home/nivar/data");
  EXPECT_EQ(call->Get("result"), "0");

  // A second unmount fails as the kernel says, and is recorded too.
  EXPECT_EQ(umount2("/home/nivar/data", 0), -1);
  // Nothing is mounted there any more, so the kernel's EINVAL comes back; unmount_disk records the
  // call with that errno all the same.
  EXPECT_EQ(errno, EINVAL);
  call = Last("umount2");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Get("errno"), "EINVAL");

  // Without the prepared directory there is no disk to mount, and its
  // partition is not there either, as on a board with the disk pulled.
  EXPECT_EQ(access("/dev/sda1", F_OK), 0);
  std::string away = disk + ".away";
  // Moving the prepared directory away leaves the bind without a source, and the test expects
  // /dev/sda1 to disappear along with it.
  ASSERT_EQ(rename(disk.c_str(), away.c_str()), 0);
  EXPECT_NE(access("/dev/sda1", F_OK), 0);
  EXPECT_EQ(mount("/dev/sda1", "/home/nivar/data", "vfat", 0, options), -1);
  // The shim's bind of a missing directory fails in the kernel with ENOENT, which mount records
  // and hands back through errno.
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(rename(away.c_str(), disk.c_str()), 0);
  EXPECT_EQ(access("/dev/sda1", F_OK), 0);
  // The failed attempt left no mount behind.
  EXPECT_FALSE(IsMountPoint("/home/nivar/data"));
  call = Last("mount");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Get("errno"), "ENOENT");

  // Other mounts are not the shim's business.
  mkdir("/tmp/shim-other", 0755);
  // Neither the tmpfs source nor the target outside the disk paths is the shim's, so mount and
  // umount pass straight through and the last mount record is still the failed one.
  ASSERT_EQ(mount("tmpfs", "/tmp/shim-other", "tmpfs", 0, nullptr), 0);
  EXPECT_EQ(MountType("/tmp/shim-other"), "tmpfs");
  ASSERT_EQ(umount("/tmp/shim-other"), 0);
  EXPECT_EQ(Last("mount")->Get("errno"), "ENOENT") << "no new record";
}

TEST(Sandbox, ServiceProgramsAreRecordedNotRun) {
  // Started through the shell with fixed text, as the daemon starts them.
  std::string output;
  EXPECT_TRUE(harness::Run("/bin/sh", {"-c", "/usr/bin/systemctl stop ntpd"}, &output).Success());
  EXPECT_TRUE(
      harness::Run("/bin/sh", {"-c", "/etc/rc.d/init.d/ptpd restartgps"}, &output).Success());
  auto systemctl = harness::WaitForShimCall("run", [](const harness::ShimCall& call) {
    return call.Get("program") == "/usr/bin/systemctl";
  });
  ASSERT_TRUE(systemctl);
  // Each argument is recorded as a field of its own, arg1 first.
  EXPECT_EQ(systemctl->Get("arg1"), "stop");
  EXPECT_EQ(systemctl->Get("arg2"), "ntpd");
  auto ptpd = harness::WaitForShimCall("run", [](const harness::ShimCall& call) {
    return call.Get("program") == "/etc/rc.d/init.d/ptpd";
  });
  ASSERT_TRUE(ptpd);
  EXPECT_EQ(ptpd->Get("arg1"), "restartgps");
}

TEST(Sandbox, HasTheBoardsNetwork) {
  std::set<std::string> interfaces;
  // The exact set of names is compared, so any extra interface, such as one from the host, fails.
  for (const char* name : {"lo", "br0", "veth0", "veth1"}) interfaces.insert(name);
  std::set<std::string> seen;
  std::string output;
  ASSERT_TRUE(harness::Run("/bin/ls", {"/sys/class/net"}, &output).Success());
  std::istringstream names(output);
  for (std::string name; names >> name;) seen.insert(name);
  EXPECT_EQ(seen, interfaces) << "sysfs shows this namespace's interfaces only";
  EXPECT_EQ(access("/sys/class/net/br0/brif/veth0", F_OK), 0) << "veth0 is a port of br0";
  EXPECT_EQ(Trim(ReadFile("/sys/class/net/br0/address")), "02:4e:56:00:00:01");

  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  bool br0_found = false;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // Entries of other families, or with no address, are skipped; only br0's IPv4 entry is
    // checked.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (std::string(entry->ifa_name) != "br0") continue;
    char address[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, address,
              sizeof address);
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr, mask,
              sizeof mask);
    EXPECT_STREQ(address, "192.0.2.10");
    EXPECT_STREQ(mask, "255.255.255.0");
    EXPECT_TRUE(entry->ifa_flags & IFF_UP);
    br0_found = true;
  }
  freeifaddrs(list);
  EXPECT_TRUE(br0_found);

  // Loopback is up for both families, and br0's address answers locally.
  struct Listener {
    const char* connect_to;
    const char* socat_address;
  } listeners[] = {{"127.0.0.1", "TCP4-LISTEN:50999,bind=127.0.0.1,reuseaddr"},
                   {"[::1]", "TCP6-LISTEN:50999,bind=[::1],reuseaddr"},
                   {"192.0.2.10", "TCP4-LISTEN:50999,bind=192.0.2.10,reuseaddr"}};
  // The same port is used for each address in turn; reuseaddr lets socat bind it again while an
  // earlier connection lingers.
  for (const auto& listener : listeners) {
    const char* address = listener.connect_to;
    SCOPED_TRACE(address);
    // With -u, socat copies one way into /dev/null and exits once the client closes, so a
    // successful Wait shows the connection was made.
    harness::Program server("socat", {"-u", listener.socat_address, "OPEN:/dev/null"});
    ASSERT_TRUE(harness::WaitForListen(50999)) << server.Errors();
    harness::LineClient client(address, 50999);
    client.SendLine("hello");
    client.Close();
    EXPECT_TRUE(server.Wait().value_or(harness::ExitStatus{}).Success()) << server.Errors();
  }
}

TEST(Sandbox, HasAPrivateSystemBusWithAvahiAndTheProjectsPolicy) {
  struct stat bus;
  ASSERT_EQ(stat("/run/dbus/system_bus_socket", &bus), 0);
  EXPECT_TRUE(S_ISSOCK(bus.st_mode));
  std::string output;
  auto status = harness::Run(
      "dbus-send", {"--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Avahi"},
      &output);
  EXPECT_TRUE(status.Success()) << output;
  // print-reply prints the boolean answer; true means Avahi owns its name on this bus.
  EXPECT_NE(output.find("boolean true"), std::string::npos) << output;

  // The policy installed where a board keeps it: only root may send on the
  // board's event interface, any user anything else. The bus answers a call
  // it lets through with its own error, one it refuses with AccessDenied.
  EXPECT_EQ(harness::ReadFile("/etc/dbus-1/system.d/com.nivar.event.conf"),
            harness::ReadFile(STATION_SOURCE_DIR "/fieldrec/dbus/com.nivar.event.conf"));
  // setpriv runs dbus-send as uid and gid 65534 with no supplementary groups; an empty launcher
  // runs it as this test's own user.
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  struct Case {
    std::vector<std::string> launcher;
    std::string interface;
    bool refused;
  } cases[] = {
      {{}, "com.nivar.event", false},
      {nobody, "com.nivar.event", true},
      {nobody, "com.nivar.other", false},
  };
  // The command is the launcher followed by dbus-send, so command.front() names the program to
  // start in either case.
  for (const Case& c : cases) {
    std::vector<std::string> command = c.launcher;
    command.insert(command.end(), {"dbus-send", "--system", "--print-reply",
                                   "--dest=org.freedesktop.DBus", "/com/nivar/event/Disk",
                                   c.interface + ".Disk", "string:add", "string:sda"});
    harness::Program send(command.front(),
                          std::vector<std::string>(command.begin() + 1, command.end()));
    ASSERT_TRUE(send.Wait());
    output = send.Errors();
    const std::string where = (c.launcher.empty() ? "root " : "nobody ") + c.interface + ": " + output;
    // AccessDenied must appear exactly in the refused case; an allowed call must not show it.
    EXPECT_EQ(c.refused, output.find("org.freedesktop.DBus.Error.AccessDenied") != std::string::npos)
        << where;
    // Every case must end in some bus error, so a call that got an ordinary reply fails here too.
    EXPECT_NE(output.find("Error org.freedesktop.DBus.Error."), std::string::npos) << where;
  }
}

// A checkout under /tmp or /home, which the sandbox covers with empty file
// systems: the sandbox still finds its helpers and runs the command there.
TEST(Sandbox, RunsFromACheckoutUnderTmpOrHome) {
  namespace fs = std::filesystem;
  // Each top gets the layout the script looks for: the script under sandbox/, the agent and the
  // shim under build/sandbox/.
  for (const std::string top : {"/tmp/checkout", "/home/nivar/checkout"}) {
    fs::create_directories(top + "/sandbox");
    fs::create_directories(top + "/build/sandbox");
    const auto overwrite = fs::copy_options::overwrite_existing;
    fs::copy_file(STATION_SOURCE_DIR "/sandbox/station-sandbox", top + "/sandbox/station-sandbox",
                  overwrite);
    for (const char* helper : {"station-sandbox-agent", "libstation_shim.so"})
      fs::copy_file(std::string(STATION_BINARY_DIR "/sandbox/") + helper,
                    top + "/build/sandbox/" + helper, overwrite);
    std::ofstream(top + "/build/hello") << "#!/bin/sh\necho hello from \"$0\"\n";
    // Made executable for its owner; the script prints $0, so its output shows it ran from the
    // checkout's own path.
    fs::permissions(top + "/build/hello", fs::perms::owner_all, fs::perm_options::add);

    std::string output;
    auto status = harness::Run(top + "/sandbox/station-sandbox",
                               {"--no-dbus", "--", top + "/build/hello"}, &output);
    EXPECT_TRUE(status.Success()) << top << ": " << status.ToString() << "\n" << output;
    EXPECT_EQ(output, "hello from " + top + "/build/hello\n") << top;
    // Removed after each run so nothing is left under /tmp or /home for later tests.
    fs::remove_all(top);
  }
}

// A checkout that was never built: the sandbox says which build directory it
// looked for, its own default or the one it was told of.
TEST(Sandbox, NamesTheBuildDirectoryItDidNotFind) {
  namespace fs = std::filesystem;
  const std::string top = "/tmp/fresh-checkout";
  // Only the script is copied and no build directory exists, so each case must fail before
  // starting anything.
  fs::create_directories(top + "/sandbox");
  fs::copy_file(STATION_SOURCE_DIR "/sandbox/station-sandbox", top + "/sandbox/station-sandbox",
                fs::copy_options::overwrite_existing);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string variable;  // STATION_BUILD_DIR as the command gets it
    const char* message;
  } cases[] = {
      {"default", {"--", "true"}, "STATION_BUILD_DIR",
       "station-sandbox: no build directory at /tmp/fresh-checkout/build: build the project first "
       "(scripts/build)\n"},
      {"variable", {"--", "true"}, "STATION_BUILD_DIR=/tmp/fresh-checkout/out",
       "station-sandbox: no build directory at /tmp/fresh-checkout/out: build the project first "
       "(scripts/build)\n"},
      {"option", {"--build-dir", "/tmp/fresh-checkout/other build", "--", "true"}, "STATION_BUILD_DIR",
       "station-sandbox: no build directory at /tmp/fresh-checkout/other build: build the project "
       "first (scripts/build)\n"},
  };
  // One case passes a path holding a space, which the message must show whole.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness::ProgramOptions options;
    // env holds a single entry per case, the bare name or NAME=value, and the message must name
    // the directory the script looked for in each.
    options.env = {c.variable};
    harness::Program sandbox(top + "/sandbox/station-sandbox", c.args, options);
    auto status = sandbox.Wait();
    ASSERT_TRUE(status);
    // The script must exit with code 125, write only its message to standard error and nothing to
    // standard output.
    EXPECT_TRUE(status->exited && status->code == 125) << status->ToString();
    EXPECT_EQ(sandbox.Errors(), c.message);
    EXPECT_EQ(sandbox.Output(), "");
  }
  fs::remove_all(top);
}

}  // namespace
