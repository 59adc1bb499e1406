// The "clock" branch of the "cfg" element shared by the analyzer head's
// document and the daemon's document: date, time, time zone and PTP role.
#ifndef INSTRUMENTS_CFGCLOCK_H
#define INSTRUMENTS_CFGCLOCK_H

#include <ctime>
#include <string>
#include <vector>

#include "configbuiltin.h"
#include "configurable.h"

// The zone choice over one process-wide list of zone names. A type text
// ("{UTC|A|B}") sent to any zone element replaces the list for all of them.
class ConfigTimezone : public ConfigurableMultipleChoice {
public:
    ConfigTimezone();

    // The process-wide list; the daemon fills it with the system's zones.
    static std::vector<std::string>& zone_list();

    // Selects the first option equal to the name; nothing when none is.
    void set_zone(const std::string& name);
    // The selected name; empty when the list no longer reaches the selection.
    std::string zone() const;

    std::istream& read_type(std::istream& in, std::ostream& err) override;
};

// "auto", "slaveonly" or "preferred".
class ConfigCfgClockPTP : public ConfigurableMultipleChoice {
public:
    ConfigCfgClockPTP();
};

class ConfigCfgClock : public ConfigurableComposite {
public:
    ConfigCfgClock();

    // Date and time texts from the local time of now.
    void set_time(time_t now);
    // The local time that the date and time texts give; std::runtime_error
    // when either does not read.
    time_t get_time();

    ConfigurableString _time;
    ConfigurableString _date;
    ConfigTimezone _zone;
    ConfigCfgClockPTP _ptp;
};

#endif
