// The board's host name and IPv4 settings as the system's files hold them,
// and the writing of those files with the switch between DHCP and static
// addressing. The files take effect when the system next reads them.
#ifndef FIELDREC_NETWORKSETTINGS_H
#define FIELDREC_NETWORKSETTINGS_H

#include <string>

#include "socketaddress.h"

class NetworkSettings {
public:
    NetworkSettings(const std::string& interface = "br0",
                    const std::string& hostname_file = "/etc/hostname",
                    const std::string& static_file = "/etc/sysconfig/network-static",
                    const std::string& wants_dir = "/etc/systemd/system/multi-user.target.wants",
                    const std::string& unit_dir = "/usr/lib/systemd/system");

    // Reads the host name, then the static settings and mode, and forgets
    // any change not applied yet. Callers use it also to drop the changes of
    // a request that failed before Apply.
    void ReadHostName();
    // Addresses from the static file (a line that does not read keeps that
    // key's default), mode from the service links.
    void ReadStaticFile();

    // Each stores a value that differs and marks it for Apply. A value that
    // must not reach the files (not an RFC 1123 host name; not IPv4; a
    // netmask whose ones are not contiguous) throws std::runtime_error and
    // leaves the old value.
    void SetHostName(const std::string& name);
    void SetDHCP(bool dhcp);
    void SetAddress(const SocketAddress& address);
    void SetNetmask(const SocketAddress& netmask);
    void SetGateway(const SocketAddress& gateway);

    // Writes what changed, with super-user rights; throws when a file cannot
    // be written, and the change stays marked.
    void Apply();
    // The static file (in both modes) and the service links for the mode.
    void WriteStaticFile();

    const std::string& GetInterface() const { return interface_; }
    const std::string& GetHostName() const { return hostname_; }
    bool IsDHCP() const { return dhcp_; }
    const SocketAddress& GetAddress() const { return address_; }
    const SocketAddress& GetNetmask() const { return netmask_; }
    const SocketAddress& GetGateway() const { return gateway_; }
    bool HostNameChanged() const { return hostname_changed_; }
    bool AddressesChanged() const { return addresses_changed_; }

private:
    std::string ServiceLink(const char* unit) const;
    std::string ServiceUnit(const char* unit) const;
    void SetIPv4(SocketAddress& field, const SocketAddress& value, const char* what);

    std::string interface_;
    std::string hostname_file_;
    std::string static_file_;
    std::string wants_dir_;
    std::string unit_dir_;
    bool dhcp_;
    std::string hostname_;
    SocketAddress address_;
    SocketAddress netmask_;
    SocketAddress gateway_;
    bool hostname_changed_;
    bool addresses_changed_;
};

#endif
