// The parts of Timestamp that ask the system for the time and the zone.
#include "timestamp.h"

#include "errors.h"

#include <string>
#include <sys/time.h>
#include <time.h>

namespace {

struct LocalZone {
    long offset;        // seconds east of UTC
    std::string name;
};

// Taken once from the current local time; later zone or daylight-saving
// changes do not reach it. Never destroyed, so it stays valid in exit paths.
const LocalZone& Zone()
{
    static const LocalZone* zone = [] {
        auto* z = new LocalZone{0, ""};
        const time_t now = time(nullptr);
        struct tm local;
        if (localtime_r(&now, &local) != nullptr) {
            z->offset = local.tm_gmtoff;
            if (local.tm_zone != nullptr)
                z->name = local.tm_zone;
        }
        return z;
    }();
    return *zone;
}

}  // namespace

Timestamp Timestamp::Now()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        throw ErrnoError("Unable to get current time");
    struct tm local;
    const time_t seconds = tv.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr)
        throw ErrnoError("Unable to get current time");
    Timestamp now;
    now.Set(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
            local.tm_sec);
    now.value_ += tv.tv_usec / 1000000.0;
    return now;
}

void Timestamp::LocalToUTC()
{
    value_ -= Zone().offset;
}

void Timestamp::UTCToLocal()
{
    value_ += Zone().offset;
}

const char* Timestamp::TimezoneName()
{
    return Zone().name.c_str();
}
