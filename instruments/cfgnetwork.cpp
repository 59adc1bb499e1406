/*
 * Defines the network branch: a host name string, an auto/manual choice and three IPv4 address
 * leaves. ConfigIPAddress keeps a current and a default address. It marks itself changed only when
 * a new value differs, so reading the same address again does not count as a change.
 */
#include "cfgnetwork.h"

#include <istream>
#include <ostream>

namespace {

const std::vector<std::string>* AutoManualOptions()
{
    // Never freed, so choice elements of static documents keep valid options.
    static std::vector<std::string>* options = new std::vector<std::string>;
    if (options->empty())
        *options = {"auto", "manual"};
    return options;
}

}  // namespace

ConfigIPAddress::ConfigIPAddress(const std::string& name, const SocketAddress& address)
    : Configurable(name, nullptr), _value(address), _default(address)
{
}

ConfigIPAddress::ConfigIPAddress(const std::string& name, const std::string& text)
    : ConfigIPAddress(name, SocketAddress(text))
{
}

void ConfigIPAddress::set_default()
{
    set_value(_default);
}

bool ConfigIPAddress::set_value(const SocketAddress& address)
{
    // An equal address returns false and leaves the changed flag alone.
    if (address == _value)
        return false;
    _value = address;
    set_changed(true);
    return true;
}

std::istream& ConfigIPAddress::read_value(std::istream& in, std::ostream& err)
{
    std::string text;
    // Reads up to a NUL or the end of the stream, so the rest of the text, spaces included, is the
    // address; with no characters left the read fails and is reported.
    if (!std::getline(in, text, '\0')) {
        err << "unable to read IP address\n";
        return in;
    }
    // A '/' marks a local-socket path, which this leaf refuses; failbit tells the caller the read
    // failed.
    if (text.find('/') != std::string::npos) {
        err << "illegal IP address: " << text << "\n";
        in.setstate(std::ios::failbit);
        return in;
    }
    // Text that is no address at all makes the parser throw, which leaves
    // the request.
    set_value(SocketAddress(text));
    return in;
}

std::ostream& ConfigIPAddress::write_value(std::ostream& out)
{
    return out << _value.ToString();
}

std::ostream& ConfigIPAddress::write_type(std::ostream& out)
{
    // A type hint for clients, not a pattern the reader checks.
    return out << "int.int.int.int";
}

ConfigAutoManual::ConfigAutoManual(const std::string& name, int default_index)
    : ConfigurableMultipleChoice(name, AutoManualOptions(), default_index)
{
}

ConfigCfgNetwork::ConfigCfgNetwork()
    : ConfigurableComposite("network", nullptr),
      _name("name", "ch4-xxxx"),
      _configuration("configuration", 0),
      _ipaddress("ipaddress", "192.168.1.95"),
      _netmask("netmask", "255.255.255.0"),
      _gateway("gateway", "192.168.1.1")
{
    add_child(&_name);
    add_child(&_configuration);
    add_child(&_ipaddress);
    add_child(&_netmask);
    add_child(&_gateway);
}
