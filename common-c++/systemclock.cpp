/*
 * Reads and sets the system clock and the local time zone. The constructor lists every zone name
 * below zone_dir_ once and picks up the stored zone name. SetTimezone accepts only names from that
 * list, copies the zone file over localtime_file_ as root, and then saves the name. Setting the
 * time goes through SetTimeval, which, as root, sets the system time and then the hardware clock
 * in UTC.
 */
#include "systemclock.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <memory>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

#include "errors.h"
#include "streamfile.h"
#include "superuser.h"
#include "systemfile.h"

namespace {

using DirectoryId = std::pair<dev_t, ino_t>;

// Appends names relative to the zone root in sorted order and recurses into subdirectories, so the
// file Europe/Paris becomes "Europe/Paris". ancestors holds the device and inode of each directory
// on the current path, so a link back up the tree is not followed forever.
void ListZonesBelow(std::vector<std::string>& list, const std::string& dir,
                    const std::string& prefix, std::vector<DirectoryId>& ancestors)
{
    std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(dir.c_str()), closedir);
    if (!directory)
        throw ErrnoError("Unable to open timezone directory: " + dir);
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(directory.get())) {
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    }
    // The directory is closed before recursing so that open handles do not pile up with depth.
    directory.reset();
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        struct stat info;
        // Anything that is not a directory, including an entry that stat() cannot follow, counts
        // as a zone name.
        if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            list.push_back(prefix + name);
            continue;
        }
        DirectoryId id(info.st_dev, info.st_ino);
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end())
            continue;   // a link back up the tree
        ancestors.push_back(id);
        ListZonesBelow(list, path, prefix + name + "/", ancestors);
        ancestors.pop_back();
    }
}

}  // namespace

SystemClock::SystemClock(const std::string& zone_dir, const std::string& localtime_file,
                         const std::string& zone_name_file, const std::string& clock_device)
    : zone_dir_(zone_dir), localtime_file_(localtime_file), zone_name_file_(zone_name_file),
      clock_device_(clock_device), zone_("UTC")
{
    ListZones(zones_, zone_dir_, "");
    std::string content;
    // The zone stays "UTC" unless the first line of the name file is a listed zone.
    if (ReadSmallFile(zone_name_file_, content, 4096) && !content.empty()) {
        std::string line = content.substr(0, content.find('\n'));
        if (ZoneExists(line))
            zone_ = line;
    }
}

void SystemClock::ListZones(std::vector<std::string>& list, const std::string& dir,
                            const std::string& prefix)
{
    std::vector<DirectoryId> ancestors;
    struct stat info;
    // Seeding the list with the root's identity makes a link back to the root itself count as a
    // cycle.
    if (stat(dir.c_str(), &info) == 0)
        ancestors.emplace_back(info.st_dev, info.st_ino);
    ListZonesBelow(list, dir, prefix, ancestors);
}

void SystemClock::GetTime(int32_t& seconds, int32_t& nanoseconds)
{
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0)
        throw ErrnoError("Unable to get current time");
    seconds = static_cast<int32_t>(now.tv_sec);
    // Converts microseconds to nanoseconds, so 250000 becomes 250000000.
    nanoseconds = static_cast<int32_t>(now.tv_usec * 1000);
}

void SystemClock::GetTime(int32_t& seconds)
{
    int32_t nanoseconds;
    GetTime(seconds, nanoseconds);
}

Timestamp SystemClock::GetLocalTime()
{
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0)
        throw ErrnoError("Unable to get current time");
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    Timestamp result(0);
    // The fraction comes from the microseconds, so tm_sec 7 with 500000 µs gives 7.5.
    result.Set(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
               local.tm_sec + now.tv_usec / 1000000.0);
    return result;
}

void SystemClock::SetTime(int32_t seconds, int32_t nanoseconds)
{
    // Sub-microsecond precision is dropped, so 1500 ns becomes 1 µs.
    SetTimeval(seconds, nanoseconds / 1000);
}

void SystemClock::SetTime(time_t seconds)
{
    SetTimeval(seconds, 0);
}

void SystemClock::SetTime(const Timestamp& local)
{
    double second = local.Second();
    struct tm fields;
    std::memset(&fields, 0, sizeof fields);
    fields.tm_year = local.Year() - 1900;
    fields.tm_mon = local.Month() - 1;
    fields.tm_mday = local.Day();
    fields.tm_hour = local.Hour();
    fields.tm_min = local.Minute();
    fields.tm_sec = static_cast<int>(second);
    // -1 lets mktime() decide whether daylight saving time applies to the given local time.
    fields.tm_isdst = -1;
    time_t seconds = mktime(&fields);
    // The fraction of the second becomes microseconds, so 12.25 gives tm_sec 12 and 250000.
    SetTimeval(seconds, static_cast<long>((second - std::floor(second)) * 1000000.0));
}

void SystemClock::SetTimeval(time_t seconds, long microseconds)
{
    // Root is held for the whole call, covering both the system time and the hardware clock. If
    // settimeofday() fails, the hardware clock is left untouched.
    SuperUser root;
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    if (settimeofday(&tv, nullptr) != 0)
        throw ErrnoError("Unable to set system time");

    int fd = open(clock_device_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw ErrnoError("Unable to open clock device: " + clock_device_);
    // The owner closes the device descriptor on every exit, including the throw after a failed
    // ioctl.
    StreamFileBase device(fd);
    struct tm utc;
    // The hardware clock is written in UTC to whole seconds; the microseconds are not passed on.
    gmtime_r(&seconds, &utc);
    struct rtc_time hardware;
    std::memset(&hardware, 0, sizeof hardware);
    hardware.tm_sec = utc.tm_sec;
    hardware.tm_min = utc.tm_min;
    hardware.tm_hour = utc.tm_hour;
    hardware.tm_mday = utc.tm_mday;
    hardware.tm_mon = utc.tm_mon;
    hardware.tm_year = utc.tm_year;
    hardware.tm_wday = utc.tm_wday;
    hardware.tm_yday = utc.tm_yday;
    hardware.tm_isdst = utc.tm_isdst;
    if (ioctl(device.GetFd(), RTC_SET_TIME, &hardware) != 0)
        throw ErrnoError("Unable to set hardware clock");
}

int SystemClock::UTCOffset()
{
    tzset();
    // timezone counts seconds west of UTC, so negating it makes east positive: a zone one hour
    // ahead of UTC yields 3600.
    return static_cast<int>(-timezone);
}

bool SystemClock::ZoneExists(const std::string& name) const
{
    return std::find(zones_.begin(), zones_.end(), name) != zones_.end();
}

void SystemClock::SetTimezone(std::string name)
{
    // A leading slash is dropped, so "/Europe/Paris" is checked as "Europe/Paris".
    if (!name.empty() && name[0] == '/')
        name.erase(0, 1);
    // Only listed names reach the file system, so a name can never lead
    // outside the zone database.
    if (!ZoneExists(name))
        throw std::runtime_error("Invalid timezone \"" + name + "\"");

    std::string zone_path = zone_dir_ + "/" + name;
    int fd = open(zone_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Unable to open timezone file: " + zone_path);
    StreamFileBase zone_file(fd);

    {
        // Root lasts only until this block ends, so tzset() and saving the name run as the earlier
        // effective user.
        SuperUser root;
        std::unique_ptr<AtomicFile> localtime;
        try {
            localtime.reset(new AtomicFile(localtime_file_));
        } catch (const std::exception&) {
            throw std::runtime_error("Unable to open timezone file: " + localtime_file_);
        }
        try {
            char buffer[8192];
            for (;;) {
                ssize_t n = read(zone_file.GetFd(), buffer, sizeof buffer);
                // Interrupted reads are retried; any other read error throws.
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    throw ErrnoError("Unable to read " + zone_path);
                if (n == 0)
                    break;
                localtime->Write(buffer, static_cast<size_t>(n));
            }
            localtime->Commit();
        } catch (const std::exception&) {
            throw std::runtime_error("Unable to write timezone file: " + localtime_file_);
        }
    }
    tzset();
    // zone_ changes only after Commit returns. A failure while saving the name below still leaves
    // it set.
    zone_ = name;

    try {
        WriteFileAtomically(zone_name_file_, name + "\n");
    } catch (const std::exception&) {
        throw std::runtime_error("Unable to save timezone string to file: " + zone_name_file_);
    }
}
