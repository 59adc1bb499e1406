// Telling the owner of a head's settings what one request changed.
#include "doc5630.h"

// Each default does nothing, so a listener overrides only the calls it handles and every other
// change of a request goes unreported.
Doc5630::Listener::~Listener() = default;
void Doc5630::Listener::set_temp_range(int) {}
void Doc5630::Listener::set_output_rate(int) {}
void Doc5630::Listener::do_ch4_zero() {}
void Doc5630::Listener::do_ch4_span(float) {}
void Doc5630::Listener::cal_commit() {}
void Doc5630::Listener::cal_rollback() {}
void Doc5630::Listener::cal_abort() {}
void Doc5630::Listener::cal_changed() {}
void Doc5630::Listener::poll() {}
void Doc5630::Listener::poll_test() {}
void Doc5630::Listener::line_lock() {}
void Doc5630::Listener::log_usb_start() {}
void Doc5630::Listener::log_usb_stop() {}
void Doc5630::Listener::set_top_heater(int, int, int, int, float) {}
void Doc5630::Listener::set_bottom_heater(int, int, int, int, int) {}
void Doc5630::Listener::set_spin_mirror(int, int, int, int, int, int) {}
void Doc5630::Listener::set_line_lock(int, float, std::uint16_t, int, float, std::uint16_t) {}
void Doc5630::Listener::set_time(time_t) {}
void Doc5630::Listener::set_time_zone(const std::string&) {}
void Doc5630::Listener::set_ptp(int) {}
void Doc5630::Listener::set_network(const std::string&, bool, const SocketAddress&, const SocketAddress&,
                                    const SocketAddress&)
{
}
void Doc5630::Listener::set_aux(int, int, float, float, float, float) {}
void Doc5630::Listener::factory_changed() {}
void Doc5630::Listener::factory_commit() {}
void Doc5630::Listener::factory_rollback() {}
void Doc5630::Listener::reboot() {}
void Doc5630::Listener::config_changed() {}

// Commands are reset before the request is read, so a bool set by an earlier request cannot fire
// again. The change marks left by process_request then decide every callback. Settings come before
// config_changed, which is sent at most once, and commands come last, so a listener has seen a
// request's new settings before acting on, for example, reboot in the same request.
std::istream& Doc5630::apply_request(std::istream& request, std::ostream& reply)
{
    require_analyzer("apply_request");
    Config5630& c = _config;
    c.cmd.set_default();
    c.factory.cmd.set_default();
    process_request(request, reply);
    // With no listener the request still changes the tree and the reply is still written; only the
    // notifications are skipped.
    if (!_listener)
        return request;

    // Every test below sees the marks of the whole request.
    if (c.cal.has_changed())
        _listener->cal_changed();
    // The data box has no callback of its own: a change anywhere under box shows only through
    // config_changed.
    bool settings_changed = c.box.has_changed();
    // Only a change of the rate itself is passed on, as the number rate() gives; other members of
    // output reach no callback here.
    if (c.output.has_changed() && c.output.rate.has_changed()) {
        _listener->set_output_rate(c.output.rate.rate());
        settings_changed = true;
    }
    if (c.cfg.has_changed())
        notify_cfg(settings_changed);
    ConfigFactory& factory = c.factory;
    // Any change under factory, even one only to its commands, brings one factory_changed after
    // commit and rollback. If one request sets both, commit fires first. Factory changes do not
    // count toward config_changed.
    if (factory.has_changed()) {
        if (factory.cmd.has_changed()) {
            if (factory.cmd.commit.value())
                _listener->factory_commit();
            if (factory.cmd.rollback.value())
                _listener->factory_rollback();
        }
        _listener->factory_changed();
    }
    if (settings_changed)
        _listener->config_changed();
    if (c.cmd.has_changed())
        notify_commands();
    return request;
}

// Each changed branch of cfg goes to its own callback. The caller's flag is raised only for
// branches that count toward config_changed; line lock, clock and network are passed on without
// raising it.
void Doc5630::notify_cfg(bool& settings_changed)
{
    ConfigCfg& cfg = _config.cfg;
    if (cfg.temprange.has_changed()) {
        _listener->set_temp_range(cfg.temprange.selection());
        settings_changed = true;
    }
    // The flag is raised for any change under heater, even one in neither bottom nor top.
    if (cfg.heater.has_changed()) {
        const ConfigBottomHeater& bottom = cfg.heater.bottom;
        if (bottom.has_changed())
            _listener->set_bottom_heater(bottom.heaterpower.value(), bottom.control.selection(),
                                         bottom.signalstrengthlevel.value(), TimeOfDaySeconds(bottom.ontime),
                                         TimeOfDaySeconds(bottom.offtime));
        const ConfigTopHeater& top = cfg.heater.top;
        if (top.has_changed())
            _listener->set_top_heater(top.heaterpower.value(), top.control.selection(),
                                      TimeOfDaySeconds(top.ontime), TimeOfDaySeconds(top.offtime),
                                      top.deltat.value());
        settings_changed = true;
    }
    const ConfigSpinMirror& mirror = cfg.spinmirror;
    if (mirror.has_changed()) {
        _listener->set_spin_mirror(mirror.control.selection(), mirror.signalstrengthlevel.value(),
                                   mirror.ontime_seconds(), mirror.offtime_seconds(), mirror.duration.value(),
                                   mirror.repeatinterval_seconds());
        settings_changed = true;
    }
    if (cfg.linelock.has_changed()) {
        const ConfigLaserCooler& cooler = cfg.linelock.lasercooler;
        const ConfigLaserBlock& block = cfg.linelock.laserblock;
        // The DAC counts are narrowed to 16 bits, so a value above 65535 reaches the listener
        // reduced modulo 65536.
        _listener->set_line_lock(cooler.control.selection(), cooler.temp.value(),
                                 static_cast<std::uint16_t>(cooler.daccount.value()), block.control.selection(),
                                 block.temp.value(), static_cast<std::uint16_t>(block.daccount.value()));
    }
    ConfigCfgClock& clock = cfg.clock;
    if (clock.has_changed()) {
        // Date and time go out together as one instant from get_time, so changing only one of them
        // still sends both.
        if (clock._time.has_changed() || clock._date.has_changed())
            _listener->set_time(clock.get_time());
        if (clock._zone.has_changed())
            _listener->set_time_zone(clock._zone.zone());
        if (clock._ptp.has_changed())
            _listener->set_ptp(clock._ptp.selection());
    }
    const ConfigCfgNetwork& network = cfg.network;
    if (network.has_changed())
        _listener->set_network(network._name.value(), network._configuration.selection() == 0,
                               network._ipaddress.value(), network._netmask.value(), network._gateway.value());
    // aux and dac take 1-based numbers: with three aux entries n runs 1, 2, 3, and each changed
    // entry is reported with its own number.
    for (size_t n = 1; n <= cfg.aux_list().size(); ++n) {
        const ConfigCfgAux& aux = cfg.aux(static_cast<int>(n));
        if (!aux.has_changed())
            continue;
        _listener->set_aux(static_cast<int>(n), aux.type.selection(), aux.a0.value(), aux.a1.value(),
                           aux.a2.value(), aux.a3.value());
        settings_changed = true;
    }
    // A DAC change has no callback; it only raises settings_changed.
    for (size_t n = 1; n <= cfg.dac_list().size(); ++n)
        if (cfg.dac(static_cast<int>(n)).has_changed())
            settings_changed = true;
}

// Commands fire in this fixed order, not the order the request gave them. Each bool that is set
// brings its own call, so one request can run several.
void Doc5630::notify_commands()
{
    const ConfigCmd& cmd = _config.cmd;
    if (cmd.linelock.value())
        _listener->line_lock();
    if (cmd.poll.value())
        _listener->poll();
    if (cmd.polltest.value())
        _listener->poll_test();
    if (cmd.ch4zero.value())
        _listener->do_ch4_zero();
    // The concentration is read after the whole request was applied, so a request that sets
    // ch4spanconc along with ch4span spans with the new value.
    if (cmd.ch4span.value())
        _listener->do_ch4_span(_config.cal.ch4spanconc.value());
    if (cmd.calcommit.value())
        _listener->cal_commit();
    if (cmd.calrollback.value())
        _listener->cal_rollback();
    if (cmd.calabort.value())
        _listener->cal_abort();
    if (cmd.logusbstart.value())
        _listener->log_usb_start();
    if (cmd.logusbstop.value())
        _listener->log_usb_stop();
    if (cmd.reboot.value())
        _listener->reboot();
}
