/*
 * Builds the "nivar" document of the head in one of two forms. The analyzer form registers ack,
 * version, name, serial number, address, output, box, cfg, cal, cmd, cpld, factory and error. The
 * desktop form registers only version, hostname, serial number, address and cpld. Members that are
 * not registered are still constructed but stay outside the document. Doc5630 wraps Config5630,
 * refuses analyzer-only writes in the desktop form, and keeps a single change listener.
 */
#include "doc5630.h"

#include <stdexcept>

#include "choicelist.h"

namespace {

// These are declared only, as template arguments that keep the ChoiceList instantiations distinct.
struct RateWords;
struct USBStatusWords;
struct USBSplitWords;

// The rates as numbers, index for index with the option words.
const std::vector<int>* RateNumbers()
{
    // The vector is allocated once and never freed, so the pointer each ConfigRate keeps stays
    // valid until the program ends. The empty test fills it only on the first call.
    static std::vector<int>* rates = new std::vector<int>;
    if (rates->empty())
        *rates = {0, 1, 2, 5, 10, 20, 40};
    return rates;
}

// Returns desktop for the desktop form and analyzer for every other form.
const char* Text(Doc5630Form form, const char* analyzer, const char* desktop)
{
    return form == Doc5630Form::Desktop ? desktop : analyzer;
}

}  // namespace

// ---------------------------------------------------------------------------
// output

ConfigRate::ConfigRate()
    : ConfigurableMultipleChoice("rate", ChoiceList<RateWords>({"0", "1", "2", "5", "10", "20", "40"}), 6),
      _rates(RateNumbers())
{
}

ConfigRate::~ConfigRate() = default;

// Maps the chosen index to its number, so index 3 gives 5.
int ConfigRate::rate() const
{
    const int index = selection();
    // An index outside the table, including a negative one, gives 0, the same number the word "0"
    // gives.
    if (index < 0 || static_cast<size_t>(index) >= _rates->size())
        return 0;
    return (*_rates)[static_cast<size_t>(index)];
}

// The rate defaults to 40, and the four flags default to false.
ConfigOutput::ConfigOutput()
    : ConfigurableComposite("output"),
      waveforms("waveforms", false),
      status("status", false),
      dataclock("dataclock", false),
      dataclocksync("dataclocksync", false)
{
    add_child(&rate);
    add_child(&waveforms);
    add_child(&status);
    add_child(&dataclock);
    add_child(&dataclocksync);
}

ConfigOutput::~ConfigOutput() = default;

// ---------------------------------------------------------------------------
// box

ConfigBoxData::ConfigBoxData(bool with_date_time)
    : ConfigurableComposite("data"),
      msec("msec", false),
      seconds("seconds", true),
      nanoseconds("nanoseconds", true),
      diag("diag", true),
      ch4d("ch4d", true),
      ch4("ch4", true),
      temp("temp", true),
      pressure("pressure", true),
      rssi("rssi", true),
      droprate("droprate", true),
      aux1("aux1", true),
      aux2("aux2", true),
      aux3("aux3", true),
      aux4("aux4", true),
      aux5("aux5", true),
      aux6("aux6", true),
      aux7("aux7", true),
      aux8("aux8", true),
      auxtc1("auxtc1", true),
      auxtc2("auxtc2", true),
      auxtc3("auxtc3", true),
      chk("chk", true),
      date("date", with_date_time),
      time("time", with_date_time)
{
    // Registers 22 columns in this order, with ch4 before ch4d. Date and time join the document
    // only when with_date_time is set.
    for (ConfigurableBool* column :
         {&msec, &seconds, &nanoseconds, &diag, &ch4, &ch4d, &temp, &pressure, &rssi, &droprate, &aux1, &aux2,
          &aux3, &aux4, &aux5, &aux6, &aux7, &aux8, &auxtc1, &auxtc2, &auxtc3, &chk})
        add_child(column);
    // Without date and time, those leaves still exist holding false, so columns() leaves DATE and
    // TIME out.
    if (with_date_time) {
        add_child(&date);
        add_child(&time);
    }
    // The head always sends these columns.
    seconds.set_read_only();
    nanoseconds.set_read_only();
    chk.set_read_only();
}

ConfigBoxData::~ConfigBoxData() = default;

// Rebuilds out from scratch, adding the upper-case name of each column whose flag is true. With
// the box output's defaults that is every column except MSEC, DATE and TIME. The USB data also
// includes DATE and TIME.
void ConfigBoxData::columns(std::set<std::string>& out) const
{
    // Holds references to the members, so the table sees their current values. It lives only for
    // this call.
    struct Column {
        const ConfigurableBool& element;
        const char* name;
    };
    const Column all[] = {{msec, "MSEC"},     {seconds, "SECONDS"},   {nanoseconds, "NANOSECONDS"},
                          {diag, "DIAG"},     {ch4d, "CH4D"},         {ch4, "CH4"},
                          {temp, "TEMP"},     {pressure, "PRESSURE"}, {rssi, "RSSI"},
                          {droprate, "DROPRATE"}, {aux1, "AUX1"},     {aux2, "AUX2"},
                          {aux3, "AUX3"},     {aux4, "AUX4"},         {aux5, "AUX5"},
                          {aux6, "AUX6"},     {aux7, "AUX7"},         {aux8, "AUX8"},
                          {auxtc1, "AUXTC1"}, {auxtc2, "AUXTC2"},     {auxtc3, "AUXTC3"},
                          {chk, "CHK"},       {date, "DATE"},         {time, "TIME"}};
    out.clear();
    for (const Column& column : all)
        if (column.element.value())
            out.insert(column.name);
}

// data(false) means the box output's data element has no date or time columns.
ConfigBoxOutput::ConfigBoxOutput()
    : ConfigurableComposite("output"),
      data(false),
      waveforms("waveforms", false),
      status("status", false),
      dataclock("dataclock", false)
{
    add_child(&data);
    add_child(&waveforms);
    add_child(&status);
    add_child(&dataclock);
}

ConfigBoxOutput::~ConfigBoxOutput() = default;

// The default index 0 selects "same_file".
ConfigBoxUSBStatus::ConfigBoxUSBStatus()
    : ConfigurableMultipleChoice("status", ChoiceList<USBStatusWords>({"same_file", "separate_file", "off"}), 0)
{
}

ConfigBoxUSBStatus::~ConfigBoxUSBStatus() = default;

// The default index 0 selects "0".
ConfigBoxUSBSplit::ConfigBoxUSBSplit()
    : ConfigurableMultipleChoice(
          "split", ChoiceList<USBSplitWords>({"0", "15", "30", "60", "90", "120", "180", "240", "1440"}), 0)
{
}

ConfigBoxUSBSplit::~ConfigBoxUSBSplit() = default;

// data(true) gives the USB data the date and time columns.
ConfigBoxUSB::ConfigBoxUSB() : ConfigurableComposite("usb"), data(true), zip("zip", false)
{
    add_child(&data);
    add_child(&status);
    add_child(&split);
    add_child(&zip);
}

ConfigBoxUSB::~ConfigBoxUSB() = default;

ConfigBox::ConfigBox() : ConfigurableComposite("box")
{
    add_child(&output);
    add_child(&usb);
}

ConfigBox::~ConfigBox() = default;

// ---------------------------------------------------------------------------
// cmd

ConfigCmd::ConfigCmd()
    : ConfigurableComposite("cmd"),
      poll("poll", false),
      ch4zero("ch4zero", false),
      ch4span("ch4span", false),
      calcommit("calcommit", false),
      calrollback("calrollback", false),
      calabort("calabort", false),
      logusbstart("logusbstart", false),
      logusbstop("logusbstop", false),
      reboot("reboot", false),
      polltest("polltest", false),
      linelock("linelock", false)
{
    // All eleven commands default to false and are registered in this order.
    for (ConfigurableBool* command : {&poll, &ch4zero, &ch4span, &calcommit, &calrollback, &calabort,
                                      &logusbstart, &logusbstop, &reboot, &polltest, &linelock})
        add_child(command);
}

ConfigCmd::~ConfigCmd() = default;

// ---------------------------------------------------------------------------
// cpld

ConfigCPLDMotor::ConfigCPLDMotor(Doc5630Form form)
    : ConfigurableComposite("motor"),
      _control("control", form == Doc5630Form::Desktop ? -1 : 0),
      _desired_pos("desired_pos", form == Doc5630Form::Desktop ? -1 : 0),
      _actual_pos("actual_pos", form == Doc5630Form::Desktop ? -1 : 0),
      _Kp("Kp", -1),
      _Ki("Ki", -1),
      _Kd("Kd", -1),
      _with_gains(form == Doc5630Form::Desktop)
{
    // The desktop form starts control and both positions at -1, and the analyzer form starts them
    // at 0. The gains start at -1 in both forms, but only the desktop form registers them.
    add_child(&_control);
    add_child(&_desired_pos);
    add_child(&_actual_pos);
    if (_with_gains) {
        add_child(&_Kp);
        add_child(&_Ki);
        add_child(&_Kd);
    }
}

ConfigCPLDMotor::~ConfigCPLDMotor() = default;

// In the analyzer form the gain leaves exist but are outside the document, so every gain accessor
// throws std::logic_error there. The message names the leaf, as in "...this motor has no Kp".
void ConfigCPLDMotor::require_gains(const ConfigurableInteger& gain) const
{
    if (!_with_gains)
        throw std::logic_error("ConfigCPLDMotor: this motor has no " + gain.name());
}

// The check runs before the read, so the analyzer form never returns its unregistered -1.
int ConfigCPLDMotor::Kp() const
{
    require_gains(_Kp);
    return _Kp.value();
}

int ConfigCPLDMotor::Ki() const
{
    require_gains(_Ki);
    return _Ki.value();
}

int ConfigCPLDMotor::Kd() const
{
    require_gains(_Kd);
    return _Kd.value();
}

// The check runs before the write, so the analyzer form's gain leaves are never changed.
void ConfigCPLDMotor::set_Kp(int value)
{
    require_gains(_Kp);
    _Kp.set_value(value);
}

void ConfigCPLDMotor::set_Ki(int value)
{
    require_gains(_Ki);
    _Ki.set_value(value);
}

void ConfigCPLDMotor::set_Kd(int value)
{
    require_gains(_Kd);
    _Kd.set_value(value);
}

// The version defaults to "X.X" in the desktop form.
ConfigCPLD::ConfigCPLD(Doc5630Form form)
    : ConfigurableComposite("cpld"), _ver("ver", Text(form, "", "X.X")), _motor(form)
{
    add_child(&_ver);
    add_child(&_motor);
}

ConfigCPLD::~ConfigCPLD() = default;

// ---------------------------------------------------------------------------
// factory

ConfigFactoryCmd::ConfigFactoryCmd()
    : ConfigurableComposite("cmd"), commit("commit", false), rollback("rollback", false)
{
    add_child(&commit);
    add_child(&rollback);
}

ConfigFactoryCmd::~ConfigFactoryCmd() = default;

// mirrorpos is held within 0 to 1023, and the two last offsets within -32768 to 32767. The other
// counts reach 65535, and the temperatures and rssidropthresh are held within 0 to 50 and 0 to
// 100.
ConfigFactory::ConfigFactory()
    : ConfigurableComposite("factory"),
      serialnumber("serialnumber", "ch4-XXXX"),
      lasermoddepth("lasermoddepth", 7000),
      laserstarttemp("laserstarttemp", 22, 0, 50, false),
      blockstarttemp("blockstarttemp", 30, 0, 50, false),
      blockstarttemplowrange("blockstarttemplowrange", 5, 0, 50, false),
      rssidropthresh("rssidropthresh", 1, 0, 100, false),
      pzero("pzero", 0),
      pspan("pspan", 1),
      samplegain("samplegain", 0, 0),
      refgain("refgain", 0, 0),
      mirrorpos("mirrorpos", 0, 0, 1023),
      offset1("offset1", 0, 0, 65535),
      delta1("delta1", 0, 0, 65535),
      offset2("offset2", 0, 0, 65535),
      delta2("delta2", 0, 0, 65535),
      dither("dither", 0, 0, 65535),
      sampledcoffset("sampledcoffset", 0, 0, 65535),
      sampleacoffset("sampleacoffset", 0, -32768, 32767),
      sampleopticaloffset("sampleopticaloffset", 0, -32768, 32767)
{
    add_child(&serialnumber);
    add_child(&lasermoddepth);
    add_child(&laserstarttemp);
    add_child(&blockstarttemp);
    add_child(&blockstarttemplowrange);
    add_child(&rssidropthresh);
    add_child(&pzero);
    add_child(&pspan);
    add_child(&samplegain);
    add_child(&refgain);
    add_child(&mirrorpos);
    add_child(&offset1);
    add_child(&delta1);
    add_child(&offset2);
    add_child(&delta2);
    add_child(&dither);
    add_child(&sampledcoffset);
    add_child(&sampleacoffset);
    add_child(&sampleopticaloffset);
    // cmd is registered last, after every factory value.
    add_child(&cmd);
}

ConfigFactory::~ConfigFactory() = default;

// ---------------------------------------------------------------------------
// nv5630

Config5630::Config5630(Doc5630Form form)
    : ConfigurableComposite("nv5630"),
      _form(form),
      ack("ack", true),
      ver("ver", Text(form, "", "X.X")),
      name("name", ""),
      ipaddress("ipaddress", Text(form, "", "XXX.XXX.XXX.XXX")),
      _cpld(form),
      serialnumber("serialnumber", &factory.serialnumber),
      error("error", ""),
      hostname("hostname", "CH4-XXXX"),
      desktop_serialnumber("serialnumber", "CH4-XXXX")
{
    // The desktop form registers five children and returns here. Its serial number is the separate
    // string leaf desktop_serialnumber, while the analyzer's serialnumber is built with a pointer
    // to factory.serialnumber.
    if (form == Doc5630Form::Desktop) {
        add_child(&ver);
        add_child(&hostname);
        add_child(&desktop_serialnumber);
        add_child(&ipaddress);
        add_child(&_cpld);
        return;
    }
    // Replies and acknowledgements are written by the document itself only.
    ack.disable();
    error.disable();
    // In the analyzer document ack comes first and error last.
    add_child(&ack);
    add_child(&ver);
    add_child(&name);
    add_child(&serialnumber);
    add_child(&ipaddress);
    add_child(&output);
    add_child(&box);
    add_child(&cfg);
    add_child(&cal);
    add_child(&cmd);
    add_child(&_cpld);
    add_child(&factory);
    add_child(&error);
}

Config5630::~Config5630() = default;

// The document's own has_changed is tested first. After that only configuration children count:
// cmd, cpld, ack and error are left out, so a changed command or reply alone gives false.
bool Config5630::has_config_changed() const
{
    if (!has_changed())
        return false;
    if (_form == Doc5630Form::Desktop)
        return ver.has_changed() || hostname.has_changed() || desktop_serialnumber.has_changed() ||
               ipaddress.has_changed();
    return output.has_changed() || box.has_changed() || cfg.has_changed() || cal.has_changed() ||
           factory.has_changed() || ver.has_changed() || name.has_changed() || serialnumber.has_changed() ||
           ipaddress.has_changed();
}

// ---------------------------------------------------------------------------
// nivar

Doc5630::Doc5630(Form form) : ConfigurableComposite("nivar"), _config(form), _listener(nullptr)
{
    add_child(&_config);
}

Doc5630::~Doc5630() = default;

// Throws std::logic_error naming the operation, as in "Doc5630::write_ack: the desktop form has no
// such element".
void Doc5630::require_analyzer(const char* operation) const
{
    if (form() != Form::Analyzer)
        throw std::logic_error(std::string("Doc5630::") + operation + ": the desktop form has no such element");
}

void Doc5630::write_ack(std::ostream& out)
{
    require_analyzer("write_ack");
    _config.ack.write_query(out);
}

void Doc5630::write_error(std::ostream& out, const std::string& message)
{
    require_analyzer("write_error");
    // The message is stored in the error leaf first, so that write_query writes this text.
    _config.error.set_value(message);
    _config.error.write_query(out);
}

// Keeps at most one listener. It returns the previous one, possibly nullptr, and passing nullptr
// removes the current one.
Doc5630::Listener* Doc5630::set_change_listener(Listener* listener)
{
    Listener* previous = _listener;
    _listener = listener;
    return previous;
}
