/*
 * Holds the host name, the DHCP-or-static choice and three IPv4 addresses, loaded from the
 * host-name file, a key=value static file and whether a service link exists. The setters check
 * each value and raise one of two change flags. Apply writes only what is flagged: the host name
 * as one line, and the addresses through WriteStaticFile, which also swaps the service links.
 * ReadHostName resets both flags, so it throws away changes not yet applied.
 */
#include "networksettings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errors.h"
#include "networkinterface.h"
#include "superuser.h"
#include "systemfile.h"

namespace {

// Only one of these is linked at a time: WriteStaticFile links the chosen unit and removes the
// other, and ReadStaticFile takes the static link's presence as static mode.
const char kDHCPUnit[] = "network.service";
const char kStaticUnit[] = "network-static.service";

// The 32-bit IPv4 address in host order; false for any other family.
bool IPv4Bits(const SocketAddress& address, uint32_t& bits)
{
    if (address.GetFamily() != AF_INET)
        return false;
    // ntohl puts the network-order field into host order, so the test in IsNetmask sees the mask's
    // leading ones at the top bit.
    bits = ntohl(reinterpret_cast<const struct sockaddr_in*>(address.GetSockAddr())->sin_addr.s_addr);
    return true;
}

// Ones from the top, then zeros only.
bool IsNetmask(const SocketAddress& address)
{
    uint32_t bits;
    if (!IPv4Bits(address, bits))
        return false;
    uint32_t host = ~bits;
    return (host & (host + 1)) == 0;
}

bool IsIPv4(const SocketAddress& address)
{
    uint32_t bits;
    return IPv4Bits(address, bits);
}

// An IPv4 address from the settings file; false for anything else.
bool ParseIPv4(const std::string& text, SocketAddress& address)
{
    // Slash and colon forms (prefix lengths, ports, IPv6) are refused before parsing. An exception
    // from the SocketAddress constructor also ends as false, so a bad line never stops the file's
    // reading.
    if (text.find_first_of("/:") != std::string::npos)
        return false;
    try {
        SocketAddress parsed(text);
        if (!IsIPv4(parsed))
            return false;
        address = parsed;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

NetworkSettings::NetworkSettings(const std::string& interface, const std::string& hostname_file,
                                 const std::string& static_file, const std::string& wants_dir,
                                 const std::string& unit_dir)
    : interface_(interface), hostname_file_(hostname_file), static_file_(static_file),
      wants_dir_(wants_dir), unit_dir_(unit_dir), dhcp_(true), address_(AF_INET),
      netmask_(AF_INET), gateway_(AF_INET), hostname_changed_(false), addresses_changed_(false)
{
    ReadHostName();
}

std::string NetworkSettings::ServiceLink(const char* unit) const
{
    return wants_dir_ + "/" + unit;
}

std::string NetworkSettings::ServiceUnit(const char* unit) const
{
    return unit_dir_ + "/" + unit;
}

void NetworkSettings::ReadHostName()
{
    // Kept when the file cannot be read; otherwise the name is the text up to the first newline.
    hostname_ = "STN-xxxx";
    std::string content;
    if (ReadSmallFile(hostname_file_, content, 4096))
        hostname_ = content.substr(0, content.find('\n'));
    hostname_changed_ = false;
    ReadStaticFile();
    addresses_changed_ = false;
}

void NetworkSettings::ReadStaticFile()
{
    // Defaults first: each key that is missing, or whose value does not parse, keeps these.
    dhcp_ = true;
    address_ = SocketAddress("192.168.1.95");
    netmask_ = SocketAddress("255.255.255.0");
    gateway_ = SocketAddress("192.168.1.1");

    std::string content;
    if (ReadSmallFile(static_file_, content)) {
        std::istringstream in(content);
        std::string line;
        while (std::getline(in, line)) {
            std::string::size_type equals = line.find('=');
            if (equals == std::string::npos)
                continue;
            std::string key = line.substr(0, equals);
            std::string value = line.substr(equals + 1);
            SocketAddress parsed(AF_INET);
            // Keys are matched by substring in this order, so any key containing "address" sets
            // the address. A later line for the same key replaces an earlier one, and other keys,
            // such as the written broadcast line, are skipped.
            if (key.find("address") != std::string::npos) {
                if (ParseIPv4(value, parsed))
                    address_ = parsed;
            } else if (key.find("netmask") != std::string::npos) {
                if (ParseIPv4(value, parsed) && IsNetmask(parsed))
                    netmask_ = parsed;
            } else if (key.find("gateway") != std::string::npos) {
                if (ParseIPv4(value, parsed))
                    gateway_ = parsed;
            }
        }
    }

    // The link itself is the switch, whether or not its unit file is there.
    struct stat info;
    // lstat, not stat, so a link whose target is missing still selects static mode.
    if (lstat(ServiceLink(kStaticUnit).c_str(), &info) == 0)
        dhcp_ = false;
}

void NetworkSettings::SetHostName(const std::string& name)
{
    if (!IsValidHostName(name))
        throw std::runtime_error("NetworkSettings: invalid host name: " + name);
    // An equal name returns without raising the flag, so Apply writes nothing for it.
    if (name == hostname_)
        return;
    hostname_ = name;
    hostname_changed_ = true;
}

void NetworkSettings::SetDHCP(bool dhcp)
{
    if (dhcp == dhcp_)
        return;
    dhcp_ = dhcp;
    addresses_changed_ = true;
}

void NetworkSettings::SetIPv4(SocketAddress& field, const SocketAddress& value, const char* what)
{
    if (!IsIPv4(value))
        throw std::runtime_error(std::string("NetworkSettings: ") + what +
                                 " is not an IPv4 address: " + value.ToString());
    if (value == field)
        return;
    field = value;
    addresses_changed_ = true;
}

void NetworkSettings::SetAddress(const SocketAddress& address)
{
    SetIPv4(address_, address, "address");
}

void NetworkSettings::SetNetmask(const SocketAddress& netmask)
{
    // Contiguity is tested only for IPv4 values; any other family goes on to SetIPv4 and throws
    // its not-IPv4 message.
    if (IsIPv4(netmask) && !IsNetmask(netmask))
        throw std::runtime_error("NetworkSettings: netmask is not contiguous: " + netmask.ToString());
    SetIPv4(netmask_, netmask, "netmask");
}

void NetworkSettings::SetGateway(const SocketAddress& gateway)
{
    SetIPv4(gateway_, gateway, "gateway");
}

void NetworkSettings::Apply()
{
    // Each flag is cleared only after its write returns, so a throw leaves the change marked for
    // another Apply. The SuperUser object lives only for its block.
    if (hostname_changed_) {
        SuperUser root;
        WriteFileAtomically(hostname_file_, hostname_ + "\n");
        hostname_changed_ = false;
    }
    if (addresses_changed_) {
        SuperUser root;
        WriteStaticFile();
        addresses_changed_ = false;
    }
}

void NetworkSettings::WriteStaticFile()
{
    // Written in both modes, so the static values are still there after a switch to DHCP. The
    // broadcast line is worked out from address and netmask, not stored.
    std::string text = "address=" + address_.ToString() + "\n" +
                       "netmask=" + netmask_.ToString() + "\n" +
                       "broadcast=" + SocketAddress::BroadcastAddress(address_, netmask_).ToString() + "\n" +
                       "gateway=" + gateway_.ToString() + "\n";
    WriteFileAtomically(static_file_, text);

    const char* chosen = dhcp_ ? kDHCPUnit : kStaticUnit;
    const char* other = dhcp_ ? kStaticUnit : kDHCPUnit;
    std::string other_link = ServiceLink(other);
    // The other mode's link is removed first, and a missing one is not an error. An existing
    // chosen link (EEXIST) is left as it is, so applying the same mode twice succeeds.
    if (unlink(other_link.c_str()) != 0 && errno != ENOENT)
        throw ErrnoError("NetworkSettings: unable to remove " + other_link);
    std::string chosen_link = ServiceLink(chosen);
    if (symlink(ServiceUnit(chosen).c_str(), chosen_link.c_str()) != 0 && errno != EEXIST)
        throw ErrnoError("NetworkSettings: unable to link " + chosen_link);
}
