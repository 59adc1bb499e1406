// The methane analyzer head's configuration document, root "nivar" with the
// one child "nv5630", in the form the head's XML request language uses.
//
// The analyzer form mirrors the whole head; the desktop form holds only the
// identity and the "cpld" branch that the desktop's CPLD panel reads and sets.
#ifndef INSTRUMENTS_DOC5630_H
#define INSTRUMENTS_DOC5630_H

#include <ctime>
#include <cstdint>
#include <istream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "config5630cal.h"
#include "config5630cfg.h"
#include "configbuiltin.h"
#include "configurable.h"
#include "socketaddress.h"

enum class Doc5630Form { Analyzer, Desktop };

// The head's data output rate in lines per second.
class ConfigRate : public ConfigurableMultipleChoice {
public:
    ConfigRate();
    ~ConfigRate() override;

    // The selected rate as a number.
    int rate() const;

private:
    const std::vector<int>* _rates;
};

class ConfigOutput : public ConfigurableComposite {
public:
    ConfigOutput();
    ~ConfigOutput() override;

    ConfigRate rate;
    ConfigurableBool waveforms;
    ConfigurableBool status;
    ConfigurableBool dataclock;
    ConfigurableBool dataclocksync;
};

// The columns of a data box output or of USB logging, one bool each. The
// date and time columns are offered only where the output can carry them.
class ConfigBoxData : public ConfigurableComposite {
public:
    explicit ConfigBoxData(bool with_date_time);
    ~ConfigBoxData() override;

    // The names, in capitals, of the columns switched on.
    void columns(std::set<std::string>& out) const;

    ConfigurableBool msec;
    ConfigurableBool seconds;
    ConfigurableBool nanoseconds;
    ConfigurableBool diag;
    ConfigurableBool ch4d;
    ConfigurableBool ch4;
    ConfigurableBool temp;
    ConfigurableBool pressure;
    ConfigurableBool rssi;
    ConfigurableBool droprate;
    ConfigurableBool aux1;
    ConfigurableBool aux2;
    ConfigurableBool aux3;
    ConfigurableBool aux4;
    ConfigurableBool aux5;
    ConfigurableBool aux6;
    ConfigurableBool aux7;
    ConfigurableBool aux8;
    ConfigurableBool auxtc1;
    ConfigurableBool auxtc2;
    ConfigurableBool auxtc3;
    ConfigurableBool chk;
    ConfigurableBool date;
    ConfigurableBool time;
};

class ConfigBoxOutput : public ConfigurableComposite {
public:
    ConfigBoxOutput();
    ~ConfigBoxOutput() override;

    ConfigBoxData data;
    ConfigurableBool waveforms;
    ConfigurableBool status;
    ConfigurableBool dataclock;
};

// "same_file", "separate_file" or "off".
class ConfigBoxUSBStatus : public ConfigurableMultipleChoice {
public:
    ConfigBoxUSBStatus();
    ~ConfigBoxUSBStatus() override;
};

// Minutes after which a log file is split; "0" never splits.
class ConfigBoxUSBSplit : public ConfigurableMultipleChoice {
public:
    ConfigBoxUSBSplit();
    ~ConfigBoxUSBSplit() override;
};

class ConfigBoxUSB : public ConfigurableComposite {
public:
    ConfigBoxUSB();
    ~ConfigBoxUSB() override;

    ConfigBoxData data;
    ConfigBoxUSBStatus status;
    ConfigBoxUSBSplit split;
    ConfigurableBool zip;
};

class ConfigBox : public ConfigurableComposite {
public:
    ConfigBox();
    ~ConfigBox() override;

    ConfigBoxOutput output;
    ConfigBoxUSB usb;
};

// One-shot commands: a request sets a bool, the owner acts and resets them.
class ConfigCmd : public ConfigurableComposite {
public:
    ConfigCmd();
    ~ConfigCmd() override;

    ConfigurableBool poll;
    ConfigurableBool ch4zero;
    ConfigurableBool ch4span;
    ConfigurableBool calcommit;
    ConfigurableBool calrollback;
    ConfigurableBool calabort;
    ConfigurableBool logusbstart;
    ConfigurableBool logusbstop;
    ConfigurableBool reboot;
    ConfigurableBool polltest;
    ConfigurableBool linelock;
};

// The mirror motor. Only the desktop form carries the control gains.
class ConfigCPLDMotor : public ConfigurableComposite {
public:
    explicit ConfigCPLDMotor(Doc5630Form form = Doc5630Form::Analyzer);
    ~ConfigCPLDMotor() override;

    int control() const { return _control.value(); }
    int desired_pos() const { return _desired_pos.value(); }
    // The gains throw std::logic_error on a motor without them.
    int Kp() const;
    int Ki() const;
    int Kd() const;
    void set_control(int value) { _control.set_value(value); }
    void set_desired_pos(int value) { _desired_pos.set_value(value); }
    void set_Kp(int value);
    void set_Ki(int value);
    void set_Kd(int value);

    ConfigurableInteger _control;
    ConfigurableInteger _desired_pos;
    ConfigurableInteger _actual_pos;
    ConfigurableInteger _Kp;
    ConfigurableInteger _Ki;
    ConfigurableInteger _Kd;

private:
    void require_gains(const ConfigurableInteger& gain) const;

    const bool _with_gains;
};

class ConfigCPLD : public ConfigurableComposite {
public:
    explicit ConfigCPLD(Doc5630Form form = Doc5630Form::Analyzer);
    ~ConfigCPLD() override;

    ConfigCPLDMotor& motor() { return _motor; }
    std::string ver() const { return _ver.value(); }

    ConfigurableString _ver;
    ConfigCPLDMotor _motor;
};

class ConfigFactoryCmd : public ConfigurableComposite {
public:
    ConfigFactoryCmd();
    ~ConfigFactoryCmd() override;

    ConfigurableBool commit;
    ConfigurableBool rollback;
};

class ConfigFactory : public ConfigurableComposite {
public:
    ConfigFactory();
    ~ConfigFactory() override;

    ConfigurableString serialnumber;
    ConfigurableInteger lasermoddepth;
    ConfigurableFloat laserstarttemp;
    ConfigurableFloat blockstarttemp;
    ConfigurableFloat blockstarttemplowrange;
    ConfigurableFloat rssidropthresh;
    ConfigurableFloat pzero;
    ConfigurableFloat pspan;
    ConfigurableInteger samplegain;
    ConfigurableInteger refgain;
    ConfigurableInteger mirrorpos;
    ConfigurableInteger offset1;
    ConfigurableInteger delta1;
    ConfigurableInteger offset2;
    ConfigurableInteger delta2;
    ConfigurableInteger dither;
    ConfigurableInteger sampledcoffset;
    ConfigurableInteger sampleacoffset;
    ConfigurableInteger sampleopticaloffset;
    ConfigFactoryCmd cmd;
};

// "nv5630". Both forms construct every member; only the form's own members
// are children, so requests and queries reach nothing else.
class Config5630 : public ConfigurableComposite {
public:
    explicit Config5630(Doc5630Form form = Doc5630Form::Analyzer);
    ~Config5630() override;

    Doc5630Form form() const { return _form; }
    // Whether a setting of the head changed, not only a command, the CPLD
    // or the reply elements.
    bool has_config_changed() const;
    ConfigCPLD& cpld() { return _cpld; }

    // The children are members: a copy would list the other tree's.
    Config5630(const Config5630&) = delete;
    Config5630& operator=(const Config5630&) = delete;

private:
    const Doc5630Form _form;

public:
    ConfigurableBool ack;
    ConfigurableString ver;
    ConfigurableString name;
    ConfigurableString ipaddress;
    ConfigOutput output;
    ConfigBox box;
    ConfigCmd cmd;
    ConfigCfg cfg;
    ConfigCal cal;
    ConfigCPLD _cpld;
    ConfigFactory factory;
    // Shows factory/serialnumber: the head's number is set at the factory.
    ConfigurableStringProxyReadOnly serialnumber;
    ConfigurableString error;
    // The desktop form's own identity elements.
    ConfigurableString hostname;
    ConfigurableString desktop_serialnumber;
};

class Doc5630 : public ConfigurableComposite {
public:
    typedef Doc5630Form Form;

    // Told by apply_request which settings and commands a request changed.
    class Listener {
    public:
        virtual ~Listener();
        virtual void set_temp_range(int option);
        virtual void set_output_rate(int rate);
        virtual void do_ch4_zero();
        virtual void do_ch4_span(float span_concentration);
        virtual void cal_commit();
        virtual void cal_rollback();
        virtual void cal_abort();
        virtual void cal_changed();
        virtual void poll();
        virtual void poll_test();
        virtual void line_lock();
        virtual void log_usb_start();
        virtual void log_usb_stop();
        virtual void set_top_heater(int heaterpower, int control, int ontime, int offtime, float deltat);
        virtual void set_bottom_heater(int heaterpower, int control, int signalstrengthlevel, int ontime,
                                       int offtime);
        virtual void set_spin_mirror(int control, int signalstrengthlevel, int ontime, int offtime,
                                     int duration, int repeatinterval);
        virtual void set_line_lock(int cooler_control, float cooler_temp, std::uint16_t cooler_daccount,
                                   int block_control, float block_temp, std::uint16_t block_daccount);
        virtual void set_time(time_t time);
        virtual void set_time_zone(const std::string& zone);
        virtual void set_ptp(int option);
        virtual void set_network(const std::string& name, bool automatic, const SocketAddress& ipaddress,
                                 const SocketAddress& netmask, const SocketAddress& gateway);
        virtual void set_aux(int number, int type, float a0, float a1, float a2, float a3);
        virtual void factory_changed();
        virtual void factory_commit();
        virtual void factory_rollback();
        virtual void reboot();
        virtual void config_changed();
    };

    explicit Doc5630(Form form = Form::Analyzer);
    ~Doc5630() override;

    Config5630& config() { return _config; }
    Form form() const { return _config.form(); }

    // The "ack" element as a query from the root, although requests cannot
    // reach it.
    void write_ack(std::ostream& out);
    // Stores the message in "error" and writes that element as a query from
    // the root.
    void write_error(std::ostream& out, const std::string& message);

    // The listener of apply_request, not owned; returns the previous one.
    Listener* set_change_listener(Listener* listener);
    // Resets the commands, processes the request and tells the listener what
    // it changed. Analyzer form only (std::logic_error otherwise).
    std::istream& apply_request(std::istream& request, std::ostream& reply);

    Doc5630(const Doc5630&) = delete;
    Doc5630& operator=(const Doc5630&) = delete;

private:
    void require_analyzer(const char* operation) const;
    void notify_cfg(bool& settings_changed);
    void notify_commands();

    Config5630 _config;
    Listener* _listener;
};

#endif
