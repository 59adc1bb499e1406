/*
 * Builds the "cfg" branch of the head's document from composite and choice nodes. Each constructor
 * gives its leaves their tags, defaults and ranges, then registers them with add_child in a fixed
 * order. ConfigCfg makes the eight auxiliary inputs and six analog outputs on the heap from the
 * two tables below and holds them in shared pointers, so that aux(n) and dac(n) can look them up
 * by a number counted from 1. The spin mirror reads its time leaves back as whole seconds through
 * TimeOfDaySeconds.
 */
#include "config5630cfg.h"

#include <stdexcept>

#include "choicelist.h"

namespace {

// These are declared and never defined. They serve only as template arguments, so that each
// ChoiceList below is a distinct instantiation.
struct TempRangeWords;
struct AuxTypeWords;
struct DacSrcWords;
struct ControlWords;
struct OnOffWords;
struct CoolerWords;
struct BlockWords;

// ConfigCfg's constructor makes one ConfigCfgAux per entry, in this order, so aux(1) is "aux1" and
// aux(8) is "aux8".
const char* const kAuxNames[] = {"aux1", "aux2", "aux3", "aux4", "aux5", "aux6", "aux7", "aux8"};

// The tag and default source of one analog output. source indexes the ConfigCfgDacSrc word list,
// so dac6's 2 selects "ch4" and dac1's 1 selects "ch4d".
struct DacDefault {
    const char* name;
    int source;
};
// The six outputs follow ch4d, temp, pressure, rssi, droprate and ch4.
const DacDefault kDacDefaults[] = {{"dac1", 1}, {"dac2", 3}, {"dac3", 4},
                                   {"dac4", 5}, {"dac5", 6}, {"dac6", 2}};

}  // namespace

// The spin mirror's on, off and repeat times come through here. For example, the repeat interval's
// default Timestamp(1800) yields 1800.
int TimeOfDaySeconds(const ConfigurableTimestamp& time)
{
    return static_cast<int>(time.value().Value());
}

// The default index 1 selects "high".
ConfigCfgTempRange::ConfigCfgTempRange()
    : ConfigurableMultipleChoice("temprange", ChoiceList<TempRangeWords>({"low", "high"}), 1)
{
}

ConfigCfgTempRange::~ConfigCfgTempRange() = default;

// The base parses and stores the word first. The leaf is then marked changed unconditionally,
// whether or not the word differed from the old one or the base reported an error.
std::istream& ConfigCfgTempRange::read_value(std::istream& in, std::ostream& errors)
{
    ConfigurableMultipleChoice::read_value(in, errors);
    set_changed(true);
    return in;
}

// The default index 0 selects "poly".
ConfigCfgAuxType::ConfigCfgAuxType()
    : ConfigurableMultipleChoice("type", ChoiceList<AuxTypeWords>({"poly", "steinhart", "linear-rt"}), 0)
{
}

ConfigCfgAuxType::~ConfigCfgAuxType() = default;

ConfigCfgAux::ConfigCfgAux(const std::string& name)
    : ConfigurableComposite(name), a0("a0", 0), a1("a1", 1), a2("a2", 0), a3("a3", 0)
{
    add_child(&type);
    add_child(&a0);
    add_child(&a1);
    add_child(&a2);
    add_child(&a3);
}

ConfigCfgAux::~ConfigCfgAux() = default;

// default_source indexes this list: 0 is "set", 1 "ch4d", 2 "ch4", 7 "aux1", 15 "auxtc1", and so
// on up to 17 "auxtc3".
ConfigCfgDacSrc::ConfigCfgDacSrc(int default_source)
    : ConfigurableMultipleChoice(
          "src",
          ChoiceList<DacSrcWords>({"set", "ch4d", "ch4", "temp", "pressure", "rssi", "droprate", "aux1",
                                   "aux2", "aux3", "aux4", "aux5", "aux6", "aux7", "aux8", "auxtc1",
                                   "auxtc2", "auxtc3"}),
          default_source)
{
}

ConfigCfgDacSrc::~ConfigCfgDacSrc() = default;

// The fixed value set is held within -5 to 5, and src starts at the table's default_source.
ConfigCfgDac::ConfigCfgDac(const std::string& name, int default_source)
    : ConfigurableComposite(name),
      set("set", 0, -5, 5, false),
      src(default_source),
      low("low", 0),
      high("high", 0)
{
    add_child(&set);
    add_child(&src);
    add_child(&low);
    add_child(&high);
}

ConfigCfgDac::~ConfigCfgDac() = default;

// Delegates with the tag "control". The heaters and the spin mirror default-construct their
// control member, so all of them get this tag.
ConfigControl::ConfigControl() : ConfigControl("control") {}

// The default index 0 selects "auto".
ConfigControl::ConfigControl(const std::string& name)
    : ConfigurableMultipleChoice(name, ChoiceList<ControlWords>({"auto", "on", "off"}), 0)
{
}

ConfigControl::~ConfigControl() = default;

// default_index 0 selects "off" and 1 selects "on".
ConfigOnOffControl::ConfigOnOffControl(const std::string& name, int default_index)
    : ConfigurableMultipleChoice(name, ChoiceList<OnOffWords>({"off", "on"}), default_index)
{
}

ConfigOnOffControl::~ConfigOnOffControl() = default;

// Heater power defaults to 100 within 0 to 100. The on and off times start at Timestamp(0), and
// deltat is held within -5 to 5.
ConfigTopHeater::ConfigTopHeater()
    : ConfigurableComposite("top"),
      heaterpower("heaterpower", 100, 0, 100),
      ontime("ontime", Timestamp(0)),
      offtime("offtime", Timestamp(0)),
      deltat("deltat", 0, -5, 5, false)
{
    add_child(&heaterpower);
    add_child(&control);
    add_child(&ontime);
    add_child(&offtime);
    add_child(&deltat);
}

ConfigTopHeater::~ConfigTopHeater() = default;

// This differs from the top heater only in having signalstrengthlevel (40, within 0 to 100) in
// place of deltat.
ConfigBottomHeater::ConfigBottomHeater()
    : ConfigurableComposite("bottom"),
      heaterpower("heaterpower", 100, 0, 100),
      ontime("ontime", Timestamp(0)),
      offtime("offtime", Timestamp(0)),
      signalstrengthlevel("signalstrengthlevel", 40, 0, 100)
{
    add_child(&heaterpower);
    add_child(&control);
    add_child(&ontime);
    add_child(&offtime);
    add_child(&signalstrengthlevel);
}

ConfigBottomHeater::~ConfigBottomHeater() = default;

ConfigHeater::ConfigHeater() : ConfigurableComposite("heater")
{
    add_child(&top);
    add_child(&bottom);
}

ConfigHeater::~ConfigHeater() = default;

// The default index 0 selects "auto".
ConfigLaserCoolerAutoManual::ConfigLaserCoolerAutoManual()
    : ConfigurableMultipleChoice("control", ChoiceList<CoolerWords>({"auto", "manual", "daccount"}), 0)
{
}

ConfigLaserCoolerAutoManual::~ConfigLaserCoolerAutoManual() = default;

// The default index 1 selects "on", unlike the cooler, whose default is its first word.
ConfigLaserBlockOnOff::ConfigLaserBlockOnOff()
    : ConfigurableMultipleChoice("control", ChoiceList<BlockWords>({"off", "on", "daccount"}), 1)
{
}

ConfigLaserBlockOnOff::~ConfigLaserBlockOnOff() = default;

// The temperature defaults to 25 within 0 to 50. daccount spans 0 to 65535, the full range of an
// unsigned 16-bit count.
ConfigLaserCooler::ConfigLaserCooler()
    : ConfigurableComposite("lasercooler"), temp("temp", 25, 0, 50, false), daccount("daccount", 0, 0, 65535)
{
    add_child(&control);
    add_child(&temp);
    add_child(&daccount);
}

ConfigLaserCooler::~ConfigLaserCooler() = default;

// This is the same as the cooler except that the temperature defaults to 22.
ConfigLaserBlock::ConfigLaserBlock()
    : ConfigurableComposite("laserblock"), temp("temp", 22, 0, 50, false), daccount("daccount", 0, 0, 65535)
{
    add_child(&control);
    add_child(&temp);
    add_child(&daccount);
}

ConfigLaserBlock::~ConfigLaserBlock() = default;

ConfigLineLock::ConfigLineLock() : ConfigurableComposite("linelock")
{
    add_child(&lasercooler);
    add_child(&laserblock);
}

ConfigLineLock::~ConfigLineLock() = default;

// duration defaults to 30 within 0 to 300. repeatinterval starts at Timestamp(1800), which
// repeatinterval_seconds reports as 1800.
ConfigSpinMirror::ConfigSpinMirror()
    : ConfigurableComposite("spinmirror"),
      ontime("ontime", Timestamp(0)),
      offtime("offtime", Timestamp(0)),
      duration("duration", 30, 0, 300),
      repeatinterval("repeatinterval", Timestamp(1800)),
      signalstrengthlevel("signalstrengthlevel", 40, 0, 100)
{
    add_child(&control);
    add_child(&ontime);
    add_child(&offtime);
    add_child(&duration);
    add_child(&repeatinterval);
    add_child(&signalstrengthlevel);
}

ConfigSpinMirror::~ConfigSpinMirror() = default;

int ConfigSpinMirror::ontime_seconds() const
{
    return TimeOfDaySeconds(ontime);
}

int ConfigSpinMirror::offtime_seconds() const
{
    return TimeOfDaySeconds(offtime);
}

int ConfigSpinMirror::repeatinterval_seconds() const
{
    return TimeOfDaySeconds(repeatinterval);
}

// sdmaddress is held within 0 to 15. The document order is temprange, clock, network, aux1 to
// aux8, dac1 to dac6, heater, linelock, spinmirror and sdmaddress.
ConfigCfg::ConfigCfg() : ConfigurableComposite("cfg"), sdmaddress("sdmaddress", 0, 0, 15)
{
    add_child(&temprange);
    add_child(&clock);
    add_child(&network);
    for (const char* name : kAuxNames) {
        // make_shared gives each node a fixed address. The raw pointer given to add_child
        // therefore stays valid when the vector reallocates, and the vector keeps the node alive
        // as long as ConfigCfg lives.
        _aux.push_back(std::make_shared<ConfigCfgAux>(name));
        add_child(_aux.back().get());
    }
    for (const DacDefault& dac : kDacDefaults) {
        _dac.push_back(std::make_shared<ConfigCfgDac>(dac.name, dac.source));
        add_child(_dac.back().get());
    }
    add_child(&heater);
    add_child(&linelock);
    add_child(&spinmirror);
    add_child(&sdmaddress);
}

ConfigCfg::~ConfigCfg() = default;

ConfigCfgAux& ConfigCfg::aux(int n) const
{
    // n counts from 1: aux(1) returns _aux[0] and aux(8) returns _aux[7], while 0, negatives and 9
    // throw. The n < 1 test runs first, so the size_t cast never sees a negative number.
    if (n < 1 || static_cast<size_t>(n) > _aux.size())
        throw std::runtime_error("Invalid Auxilliary: " + std::to_string(n));
    return *_aux[static_cast<size_t>(n - 1)];
}

ConfigCfgDac& ConfigCfg::dac(int n) const
{
    // This is the same rule for the six outputs: 1 to 6 are valid, and 0 or 7 throws.
    if (n < 1 || static_cast<size_t>(n) > _dac.size())
        throw std::runtime_error("Invalid Dac: " + std::to_string(n));
    return *_dac[static_cast<size_t>(n - 1)];
}
