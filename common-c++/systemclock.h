// The board's wall clock and time zone: reading the time, setting the system
// time together with the hardware clock, the zone names of the zone database,
// and switching the system's zone. Linux only.
#ifndef COMMON_SYSTEMCLOCK_H
#define COMMON_SYSTEMCLOCK_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "timestamp.h"

class SystemClock {
public:
    SystemClock(const std::string& zone_dir = "/usr/share/zoneinfo/posix",
                const std::string& localtime_file = "/etc/localtime",
                const std::string& zone_name_file = "/etc/timezone",
                const std::string& clock_device = "/dev/rtc0");

    void GetTime(int32_t& seconds, int32_t& nanoseconds);
    void GetTime(int32_t& seconds);
    Timestamp GetLocalTime();

    // System time and hardware clock, with super-user rights.
    void SetTime(int32_t seconds, int32_t nanoseconds);
    void SetTime(time_t seconds);
    void SetTime(const Timestamp& local);

    // The zone's standard offset east of UTC in seconds.
    int UTCOffset();

    bool ZoneExists(const std::string& name) const;
    // Only a name of the zone list is accepted; one leading '/' is ignored.
    void SetTimezone(std::string name);
    const std::vector<std::string>& GetZones() const { return zones_; }
    const std::string& GetTimezone() const { return zone_; }

    // Appends every file below dir, depth first and sorted by name, as
    // prefix + its path below dir. A directory met again below itself (a link
    // back up the tree) is not entered twice.
    static void ListZones(std::vector<std::string>& list, const std::string& dir,
                          const std::string& prefix);

private:
    void SetTimeval(time_t seconds, long microseconds);

    std::string zone_dir_;
    std::string localtime_file_;
    std::string zone_name_file_;
    std::string clock_device_;
    std::vector<std::string> zones_;
    std::string zone_;
};

#endif
