// The "network" branch of the "cfg" element shared by the analyzer head's
// document and the daemon's document: host name, addressing mode and the
// static IPv4 settings.
#ifndef INSTRUMENTS_CFGNETWORK_H
#define INSTRUMENTS_CFGNETWORK_H

#include <string>
#include <vector>

#include "configbuiltin.h"
#include "configurable.h"
#include "socketaddress.h"

// An address leaf. Only the address is written and read, never a port. A
// local-socket path is refused: the value names a network peer.
class ConfigIPAddress : public Configurable {
public:
    ConfigIPAddress(const std::string& name, const SocketAddress& address);
    ConfigIPAddress(const std::string& name, const std::string& text);

    void set_default() override;
    std::istream& read_value(std::istream& in, std::ostream& err) override;
    std::ostream& write_value(std::ostream& out) override;
    std::ostream& write_type(std::ostream& out) override;

    // Stores and marks the element when the address differs; true then.
    virtual bool set_value(const SocketAddress& address);
    const SocketAddress& value() const { return _value; }

private:
    SocketAddress _value;
    SocketAddress _default;
};

// "auto" or "manual".
class ConfigAutoManual : public ConfigurableMultipleChoice {
public:
    ConfigAutoManual(const std::string& name, int default_index);
};

class ConfigCfgNetwork : public ConfigurableComposite {
public:
    ConfigCfgNetwork();

    ConfigurableString _name;
    ConfigAutoManual _configuration;
    ConfigIPAddress _ipaddress;
    ConfigIPAddress _netmask;
    ConfigIPAddress _gateway;
};

#endif
