// The "cfg" branch of the analyzer head's document: temperature range, clock
// and network, auxiliary inputs, analog outputs, heaters, line lock, spin
// mirror and SDM address.
#ifndef INSTRUMENTS_CONFIG5630CFG_H
#define INSTRUMENTS_CONFIG5630CFG_H

#include <memory>
#include <string>
#include <vector>

#include "cfgclock.h"
#include "cfgnetwork.h"
#include "configbuiltin.h"
#include "configurable.h"

// "low" or "high". Every text sent to it marks it changed, so that the head
// applies the range again after each such request.
class ConfigCfgTempRange : public ConfigurableMultipleChoice {
public:
    ConfigCfgTempRange();
    ~ConfigCfgTempRange() override;
    std::istream& read_value(std::istream& in, std::ostream& errors) override;
};

// "poly", "steinhart" or "linear-rt".
class ConfigCfgAuxType : public ConfigurableMultipleChoice {
public:
    ConfigCfgAuxType();
    ~ConfigCfgAuxType() override;
};

class ConfigCfgAux : public ConfigurableComposite {
public:
    explicit ConfigCfgAux(const std::string& name);
    ~ConfigCfgAux() override;

    ConfigCfgAuxType type;
    ConfigurableFloat a0;
    ConfigurableFloat a1;
    ConfigurableFloat a2;
    ConfigurableFloat a3;
};

// The measured value an analog output follows, or "set" for a fixed voltage.
class ConfigCfgDacSrc : public ConfigurableMultipleChoice {
public:
    explicit ConfigCfgDacSrc(int default_source);
    ~ConfigCfgDacSrc() override;
};

class ConfigCfgDac : public ConfigurableComposite {
public:
    ConfigCfgDac(const std::string& name, int default_source);
    ~ConfigCfgDac() override;

    ConfigurableFloat set;
    ConfigCfgDacSrc src;
    ConfigurableFloat low;
    ConfigurableFloat high;
};

// "auto", "on" or "off".
class ConfigControl : public ConfigurableMultipleChoice {
public:
    ConfigControl();
    explicit ConfigControl(const std::string& name);
    ~ConfigControl() override;
};

// "off" or "on".
class ConfigOnOffControl : public ConfigurableMultipleChoice {
public:
    ConfigOnOffControl(const std::string& name, int default_index);
    ~ConfigOnOffControl() override;
};

// A time-of-day leaf's value in whole seconds, truncated toward zero.
int TimeOfDaySeconds(const ConfigurableTimestamp& time);

class ConfigTopHeater : public ConfigurableComposite {
public:
    ConfigTopHeater();
    ~ConfigTopHeater() override;

    ConfigurableInteger heaterpower;
    ConfigControl control;
    ConfigurableTime_HourMinutes ontime;
    ConfigurableTime_HourMinutes offtime;
    ConfigurableFloat deltat;
};

class ConfigBottomHeater : public ConfigurableComposite {
public:
    ConfigBottomHeater();
    ~ConfigBottomHeater() override;

    ConfigurableInteger heaterpower;
    ConfigControl control;
    ConfigurableTime_HourMinutes ontime;
    ConfigurableTime_HourMinutes offtime;
    ConfigurableInteger signalstrengthlevel;
};

class ConfigHeater : public ConfigurableComposite {
public:
    ConfigHeater();
    ~ConfigHeater() override;

    ConfigTopHeater top;
    ConfigBottomHeater bottom;
};

// "auto", "manual" or "daccount".
class ConfigLaserCoolerAutoManual : public ConfigurableMultipleChoice {
public:
    ConfigLaserCoolerAutoManual();
    ~ConfigLaserCoolerAutoManual() override;
};

// "off", "on" or "daccount".
class ConfigLaserBlockOnOff : public ConfigurableMultipleChoice {
public:
    ConfigLaserBlockOnOff();
    ~ConfigLaserBlockOnOff() override;
};

class ConfigLaserCooler : public ConfigurableComposite {
public:
    ConfigLaserCooler();
    ~ConfigLaserCooler() override;

    ConfigLaserCoolerAutoManual control;
    ConfigurableFloat temp;
    ConfigurableInteger daccount;
};

class ConfigLaserBlock : public ConfigurableComposite {
public:
    ConfigLaserBlock();
    ~ConfigLaserBlock() override;

    ConfigLaserBlockOnOff control;
    ConfigurableFloat temp;
    ConfigurableInteger daccount;
};

class ConfigLineLock : public ConfigurableComposite {
public:
    ConfigLineLock();
    ~ConfigLineLock() override;

    ConfigLaserCooler lasercooler;
    ConfigLaserBlock laserblock;
};

class ConfigSpinMirror : public ConfigurableComposite {
public:
    ConfigSpinMirror();
    ~ConfigSpinMirror() override;

    int ontime_seconds() const;
    int offtime_seconds() const;
    int repeatinterval_seconds() const;

    ConfigControl control;
    ConfigurableTime_HourMinutes ontime;
    ConfigurableTime_HourMinutes offtime;
    ConfigurableInteger duration;
    ConfigurableTime_HourMinutes repeatinterval;
    ConfigurableInteger signalstrengthlevel;
};

class ConfigCfg : public ConfigurableComposite {
public:
    typedef std::vector<std::shared_ptr<ConfigCfgAux>> AuxList;
    typedef std::vector<std::shared_ptr<ConfigCfgDac>> DacList;

    ConfigCfg();
    ~ConfigCfg() override;

    const AuxList& aux_list() const { return _aux; }
    const DacList& dac_list() const { return _dac; }
    // The n-th input or output, counted from 1; std::runtime_error for a
    // number outside the list.
    ConfigCfgAux& aux(int n) const;
    ConfigCfgDac& dac(int n) const;

    ConfigCfgTempRange temprange;
    ConfigCfgClock clock;
    ConfigCfgNetwork network;

private:
    AuxList _aux;
    DacList _dac;

public:
    ConfigHeater heater;
    ConfigLineLock linelock;
    ConfigSpinMirror spinmirror;
    ConfigurableInteger sdmaddress;
};

#endif
