// The clock-setting calls are wrapped at link time (see CMakeLists.txt), and
// the process gives up CAP_SYS_TIME before any test runs, so that nothing here
// can move this machine's clock.
#include "systemclock.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/rtc.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "test_system.h"
#include "errors.h"

namespace {

// Each settimeofday call caught by the wrapper below is appended here, so tests can count calls
// and check seconds and microseconds; SetUp empties it before every test.
std::vector<struct timeval> g_system_times;
// Copies of the rtc_time structs passed with RTC_SET_TIME, in call order; SetUp clears it.
std::vector<struct rtc_time> g_hardware_times;
// When true, the ioctl wrapper rejects RTC_SET_TIME with ENOTTY instead of recording it, which
// drives the hardware-clock error path; SetUp resets it to false.
bool g_hardware_fails = false;

// True once CAP_SYS_TIME is gone from every set of this process.
bool DropClockCapability()
{
    // Version 3 capability headers work with two 32-bit data words, hence the two-element array;
    // pid 0 means the calling process.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    syscall(SYS_capget, &header, data);
    // CAP_SYS_TIME picks a word (index / 32) and a bit inside it (index % 32), so the same mask is
    // cleared in whichever of the two words holds it.
    const unsigned bit = 1u << (CAP_SYS_TIME % 32);
    data[CAP_SYS_TIME / 32].effective &= ~bit;
    data[CAP_SYS_TIME / 32].permitted &= ~bit;
    data[CAP_SYS_TIME / 32].inheritable &= ~bit;
    syscall(SYS_capset, &header, data);
    // Removing it from the bounding set as well keeps a later execve from granting it back.
    prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0);
    // Success is judged by a fresh capget, not by the return codes above, so true means the kernel
    // itself reports the capability absent from the effective and permitted sets.
    struct __user_cap_data_struct now[2] = {};
    return syscall(SYS_capget, &header, now) == 0 && !(now[CAP_SYS_TIME / 32].effective & bit) &&
           !(now[CAP_SYS_TIME / 32].permitted & bit);
}

// Runs during static initialisation, before main and so before any test; SetUp asserts on it, so
// the fixture's tests fail instead of running while the clock could still be set.
const bool g_clock_capability_dropped = DropClockCapability();

}  // namespace

extern "C" {
// Takes the place of settimeofday through the linker's wrap option: it records the requested time
// and reports success, and ignores the zone argument.
int __wrap_settimeofday(const struct timeval* tv, const void*)
{
    g_system_times.push_back(*tv);
    return 0;
}

// The real ioctl, bound by the linker's wrap option; every request except RTC_SET_TIME is passed
// on to it.
int __real_ioctl(int fd, unsigned long request, ...);
int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    // Only one pointer-sized argument is taken from the variable list; it is forwarded unchanged
    // for other requests and read as an rtc_time for RTC_SET_TIME.
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request != RTC_SET_TIME)
        return __real_ioctl(fd, request, argument);
    // Fails the way a device without RTC support would, with errno ENOTTY, which
    // HardwareClockFailures expects to find in the error text.
    if (g_hardware_fails) {
        errno = ENOTTY;
        return -1;
    }
    g_hardware_times.push_back(*static_cast<struct rtc_time*>(argument));
    return 0;
}
}

// Fixture that builds a scratch tree for each test: a zone directory with nested, top-level and
// hidden entries and two directory links, an empty rtc0 file opened as the clock device, and an
// etc/localtime link into a separate zoneinfo tree.
class SystemClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An ASSERT in SetUp stops the test body, so no test goes on if the capability was not
        // dropped.
        ASSERT_TRUE(g_clock_capability_dropped);
        g_system_times.clear();
        g_hardware_times.clear();
        g_hardware_fails = false;
        // Every zone file holds its own text, so a test can tell which one was copied into the
        // local-time file.
        dir.Write("zones/b", "TZif-b");
        dir.Write("zones/a/z", "TZif-a/z");
        dir.Write("zones/a/y", "TZif-a/y");
        dir.Write("zones/.hidden", "x");
        dir.Symlink("..", "zones/a/up");   // links back to the top of the tree
        // A link to its own directory; together with the one above, a listing that followed
        // directory links would recurse without end.
        dir.Symlink(".", "zones/self");
        dir.Write("rtc0", "");
        // As on the board: the local-time file is a link into the database.
        dir.Write("zoneinfo/Europe/Berlin", "ORIGINAL");
        // The link target is absolute, so a test can check that replacing etc/localtime leaves
        // zoneinfo/Europe/Berlin unchanged.
        dir.Symlink(dir.Path("zoneinfo/Europe/Berlin"), "etc/localtime");
    }

    // Builds a SystemClock over the scratch tree; pointing the local-time path into a directory
    // that does not exist forces the write to fail. etc/timezone is absent unless a test writes
    // it.
    SystemClock Make(const std::string& localtime = "etc/localtime")
    {
        return SystemClock(dir.Path("zones"), dir.Path(localtime), dir.Path("etc/timezone"),
                           dir.Path("rtc0"));
    }

    TestDir dir;
};

TEST_F(SystemClockTest, ListsFilesDepthFirstSortedWithoutHiddenOrLoops)
{
    SystemClock clock = Make();
    // Names come back relative to the zone directory and sorted, with directories descended into;
    // the hidden file and both links are left out. "a" is a directory, so ZoneExists rejects it,
    // and a trailing blank also gives no match.
    EXPECT_EQ((std::vector<std::string>{"a/y", "a/z", "b"}), clock.GetZones());
    EXPECT_TRUE(clock.ZoneExists("a/y"));
    EXPECT_FALSE(clock.ZoneExists("a/y "));
    EXPECT_FALSE(clock.ZoneExists("a"));
}

TEST_F(SystemClockTest, MissingZoneDirectoryIsAnError)
{
    // The constructor lists the zone directory right away, so a missing directory fails at
    // construction with an errno-carrying error.
    EXPECT_THROW(SystemClock(dir.Path("nowhere"), dir.Path("etc/localtime"), dir.Path("etc/timezone"),
                             dir.Path("rtc0")),
                 ErrnoError);
}

TEST_F(SystemClockTest, CurrentZoneFromTheZoneNameFileOnlyWhenListed)
{
    // Each case pairs the content of the zone-name file with the zone GetTimezone should report:
    // only the first line counts, and it must name a listed zone exactly; anything else, an empty
    // file or no file gives UTC.
    struct Case {
        const char* content;   // nullptr: no file
        const char* zone;
    } cases[] = {
        {"a/y\n", "a/y"}, {"b", "b"}, {"a/z\nb\n", "a/z"}, {"a/y \n", "UTC"},
        {"Mars/Base\n", "UTC"}, {"", "UTC"}, {nullptr, "UTC"},
    };
    for (const Case& c : cases) {
        // Removing the file first lets the nullptr case run with no file, even after earlier cases
        // have written one.
        unlink(dir.Path("etc/timezone").c_str());
        if (c.content)
            dir.Write("etc/timezone", c.content);
        // Each case uses a fresh SystemClock because the zone-name file is read at construction;
        // the streamed text labels a failing case.
        EXPECT_EQ(c.zone, Make().GetTimezone()) << (c.content ? c.content : "(no file)");
    }
}

TEST_F(SystemClockTest, SetTimezoneReplacesTheLinkAndRecordsTheName)
{
    SystemClock clock = Make();
    // The leading slash is accepted and dropped, so the stored name is "a/z".
    clock.SetTimezone("/a/z");
    EXPECT_EQ("a/z", clock.GetTimezone());
    // The link is replaced by a regular copy of the zone file with mode 0644, and its former
    // target keeps its content.
    EXPECT_FALSE(dir.IsSymlink("etc/localtime"));
    EXPECT_EQ("TZif-a/z", dir.Read("etc/localtime"));
    EXPECT_EQ(0644u, dir.Mode("etc/localtime"));
    EXPECT_EQ("ORIGINAL", dir.Read("zoneinfo/Europe/Berlin"));   // never written through
    EXPECT_EQ("a/z\n", dir.Read("etc/timezone"));
    EXPECT_EQ(0644u, dir.Mode("etc/timezone"));
    // Only the two expected entries remain in etc, so no temporary file is left over.
    EXPECT_EQ("localtime timezone ", dir.Listing("etc"));
    EXPECT_EQ("a/z", Make().GetTimezone());   // read back at the next start
}

TEST_F(SystemClockTest, UnlistedZoneIsRefusedAndChangesNothing)
{
    dir.Write("etc/timezone", "b\n");
    SystemClock clock = Make();
    // Each name is refused before anything is written: an unknown zone, a path out of the zone
    // directory, a directory and the empty name. The message quotes the name as it was given.
    for (const char* name : {"Mars/Base", "../zones/b", "a", ""})
        ExpectError<std::runtime_error>(std::string("Invalid timezone \"") + name + "\"",
                                        [&] { clock.SetTimezone(name); });
    EXPECT_EQ("b", clock.GetTimezone());
    EXPECT_TRUE(dir.IsSymlink("etc/localtime"));
    EXPECT_EQ("b\n", dir.Read("etc/timezone"));
}

TEST_F(SystemClockTest, FailuresNameTheFileAndKeepTheZone)
{
    // The directory of the local-time file does not exist, so opening that file fails; the error
    // names the path, the zone stays UTC and etc/timezone is not created.
    SystemClock clock = Make("missing/localtime");
    ExpectError<std::runtime_error>("Unable to open timezone file: " + dir.Path("missing/localtime"),
                                    [&] { clock.SetTimezone("b"); });
    EXPECT_EQ("UTC", clock.GetTimezone());
    EXPECT_FALSE(dir.Exists("etc/timezone"));

    SystemClock other = Make();
    // The zones were listed at construction, so "b" still passes the name check and the failure
    // comes from opening its file; the error joins the zone directory and the zone name.
    unlink(dir.Path("zones/b").c_str());   // listed at construction, gone since
    ExpectError<std::runtime_error>("Unable to open timezone file: " + dir.Path("zones") + "/b",
                                    [&] { other.SetTimezone("b"); });
    EXPECT_TRUE(dir.IsSymlink("etc/localtime"));
}

TEST_F(SystemClockTest, SetTimeSetsSystemAndHardwareClock)
{
    SystemClock clock = Make();
    // With these arguments the system time becomes 1368000000 s and 1 µs, and the same second goes
    // to the hardware clock.
    clock.SetTime(int32_t(1368000000), int32_t(1999));
    ASSERT_EQ(1u, g_system_times.size());
    EXPECT_EQ(1368000000, g_system_times[0].tv_sec);
    EXPECT_EQ(1, g_system_times[0].tv_usec);
    ASSERT_EQ(1u, g_hardware_times.size());
    // 2013-05-08 08:00:00 UTC
    const struct rtc_time& hw = g_hardware_times[0];
    // rtc_time follows struct tm: the year counts from 1900 (113 is 2013) and the month from 0 (4
    // is May).
    EXPECT_EQ(113, hw.tm_year);
    EXPECT_EQ(4, hw.tm_mon);
    EXPECT_EQ(8, hw.tm_mday);
    EXPECT_EQ(8, hw.tm_hour);
    EXPECT_EQ(0, hw.tm_min);
    EXPECT_EQ(0, hw.tm_sec);

    // The time_t overload sets whole seconds only, so tv_usec is 0.
    clock.SetTime(time_t(1368000005));
    ASSERT_EQ(2u, g_system_times.size());
    EXPECT_EQ(1368000005, g_system_times[1].tv_sec);
    EXPECT_EQ(0, g_system_times[1].tv_usec);
}

TEST_F(SystemClockTest, SetTimeFromLocalCalendarTime)
{
    // POSIX TZ rule for Central European time: UTC+1, with summer time at UTC+2 from the last
    // Sunday of March to the last Sunday of October.
    ScopedTZ zone("CET-1CEST,M3.5.0,M10.5.0/3");
    SystemClock clock = Make();
    Timestamp local;
    // 08:09:05.25 local in summer time is 06:09:05.25 UTC, which is 1367906945 s plus 0.25 s, sent
    // as 250000 µs.
    local.Set(2013, 5, 7, 8, 9, 5.25);   // summer time: UTC+2
    clock.SetTime(local);
    ASSERT_EQ(1u, g_system_times.size());
    EXPECT_EQ(1367906945, g_system_times[0].tv_sec);
    EXPECT_EQ(250000, g_system_times[0].tv_usec);
}

TEST_F(SystemClockTest, HardwareClockFailures)
{
    SystemClock clock = Make();
    // From here the wrapped ioctl fails RTC_SET_TIME; the message is a fixed prefix followed by
    // strerror of errno.
    g_hardware_fails = true;
    ExpectError<ErrnoError>(std::string("Unable to set hardware clock: ") + strerror(ENOTTY),
                            [&] { clock.SetTime(time_t(1368000000)); });
    // Without the device file the open itself fails, and the message carries the device path and
    // ENOENT.
    unlink(dir.Path("rtc0").c_str());
    ExpectError<ErrnoError>("Unable to open clock device: " + dir.Path("rtc0") + ": " + strerror(ENOENT),
                            [&] { clock.SetTime(time_t(1368000000)); });
    EXPECT_EQ(0, geteuid());   // the super-user scope ended on the error paths too
}

TEST_F(SystemClockTest, UTCOffsetIsTheStandardOffset)
{
    SystemClock clock = Make();
    {
        ScopedTZ zone("CET-1CEST,M3.5.0,M10.5.0/3");
        // CET standard time is UTC+1, so the result is 3600 even though the rule also has summer
        // time.
        EXPECT_EQ(3600, clock.UTCOffset());
    }
    {
        ScopedTZ zone("EST5EDT");
        // Zones west of UTC give negative offsets: EST is UTC−5.
        EXPECT_EQ(-5 * 3600, clock.UTCOffset());
    }
}

TEST_F(SystemClockTest, LocalTimeFollowsTheZone)
{
    SystemClock clock = Make();
    // In POSIX TZ notation a negative offset lies east, so "XXX-3" is three hours ahead of UTC.
    ScopedTZ zone("XXX-3");
    int32_t before;
    // The UTC time read before GetLocalTime gives a lower bound: the local time can only be later
    // by the time that has passed.
    clock.GetTime(before);
    Timestamp local = clock.GetLocalTime();
    // Shifting by the offset and splitting with gmtime_r gives the expected local fields without
    // depending on the machine's zone.
    time_t shifted = before + 3 * 3600;
    struct tm expected;
    gmtime_r(&shifted, &expected);
    Timestamp reference;
    reference.Set(expected.tm_year + 1900, expected.tm_mon + 1, expected.tm_mday, expected.tm_hour,
                  expected.tm_min, expected.tm_sec);
    EXPECT_GE(local.Value(), reference.Value());
    EXPECT_LT(local.Value(), reference.Value() + 60);   // bounded, not a timing test
}
