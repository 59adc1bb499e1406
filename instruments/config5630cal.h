// The "cal" branch of the analyzer head's document: the methane zero and
// span, the span gas, the times of the last zero and span, and the history
// of calibration records.
#ifndef INSTRUMENTS_CONFIG5630CAL_H
#define INSTRUMENTS_CONFIG5630CAL_H

#include <string>

#include "configbuiltin.h"
#include "configurable.h"
#include "timestamp.h"

class ConfigCalRecord : public ConfigurableComposite {
public:
    // A record as a request's child element makes it, with the defaults.
    explicit ConfigCalRecord(const std::string& tag);
    // A record tagged "record" whose values are also its defaults.
    ConfigCalRecord(Timestamp time, const std::string& type, float ch4zero, float ch4span);
    // Same tag, flags and leaf state as the source.
    ConfigCalRecord(const ConfigCalRecord& other);
    // Copies the flags and the leaves' state; the tags stay.
    ConfigCalRecord& operator=(const ConfigCalRecord& other);
    ~ConfigCalRecord() override;

    // Records are the same calibration when their times are equal.
    bool operator==(const ConfigCalRecord& other) const;

    ConfigurableTimestamp time;
    ConfigurableString type;
    ConfigurableFloat ch4zero;
    ConfigurableFloat ch4span;

private:
    void add_leaves();
};

class ConfigCalHistory : public ConfigurableCompositeDynamic<ConfigCalRecord> {
public:
    ConfigCalHistory();
    ~ConfigCalHistory() override;

    // Keeps only the last zero record made at zero_time and the last span
    // record made at span_time: span first, then zero.
    void keep_records(Timestamp zero_time, Timestamp span_time);
};

class ConfigCal : public ConfigurableComposite {
public:
    ConfigCal();
    ~ConfigCal() override;

    // Trims the history to the records of the last zero and the last span.
    void trim_history();

    ConfigurableFloat ch4zero;
    ConfigurableFloat ch4span;
    ConfigurableFloat ch4spanconc;
    ConfigurableTimestamp ch4lastzero;
    ConfigurableTimestamp ch4lastspan;
    ConfigCalHistory history;
};

#endif
