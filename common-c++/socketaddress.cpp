/*
 * Implements SocketAddress over one union of the system address structures, where the family field
 * chooses the live member. Each constructor zeroes the union, then fills it by parsing text,
 * copying a system address, assigning a raw IPv4 or IPv6 address, or resolving a host name; Assign
 * and the raw-address assignments clear again before writing. That clearing is what lets equality
 * and ordering compare raw bytes up to GetLength(). Family-dependent accessors throw SocketError
 * for anything but IPv4, IPv6 or a local path.
 */
#include "socketaddress.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>

namespace {
// Thrown wherever the stored or given family is none of IPv4, IPv6 or local.
const char kUnknownFamily[] = "SocketAddress: unknown socket family";

// Releases the resolver's result list on every path.
struct AddrInfoList {
    struct addrinfo* head = nullptr;
    ~AddrInfoList()
    {
        // head stays null unless getaddrinfo filled it, so a failed lookup frees nothing.
        if (head)
            freeaddrinfo(head);
    }
};
}

SocketAddress::SocketAddress(int family)
{
    Clear();
    store_.generic.sa_family = static_cast<sa_family_t>(family);
    SetAny();
}

SocketAddress::SocketAddress(const std::string& text)
{
    Clear();
    Parse(text);
}

SocketAddress::SocketAddress(const struct in_addr& address)
{
    Clear();
    *this = address;
}

SocketAddress::SocketAddress(const struct in6_addr& address)
{
    Clear();
    *this = address;
}

SocketAddress::SocketAddress(const struct sockaddr* address)
{
    Clear();
    Assign(address);
}

SocketAddress::SocketAddress(const std::string& host_name, int family)
{
    Clear();
    store_.generic.sa_family = static_cast<sa_family_t>(family);
    Resolve(host_name, family);
    // Assign took the family from the resolver's entry; SetPort checks that family and sets the
    // port to 0.
    SetPort(0);
}

SocketAddress SocketAddress::BroadcastAddress(const SocketAddress& address, const SocketAddress& netmask)
{
    SocketAddress result(static_cast<int>(address.GetFamily()));
    if (address.GetFamily() == AF_INET) {
        uint32_t bits = address.store_.in4.sin_addr.s_addr;
        uint32_t mask = netmask.store_.in4.sin_addr.s_addr;
        result.store_.in4.sin_addr.s_addr = (bits & mask) | ~mask;
    }
    return result;
}

void SocketAddress::Clear()
{
    std::memset(&store_, 0, sizeof(store_));
}

void SocketAddress::CheckFamily() const
{
    switch (GetFamily()) {
    case AF_INET:
    case AF_INET6:
    case AF_UNIX:
        return;
    default:
        throw SocketError(kUnknownFamily);
    }
}

void SocketAddress::Assign(const struct sockaddr* address)
{
    // The source must hold at least the structure of its family. A local path is copied up to its
    // first NUL and at most kMaxPath bytes into the cleared store, so the stored path always ends
    // in a NUL.
    switch (address->sa_family) {
    case AF_INET:
        Clear();
        std::memcpy(&store_.in4, address, sizeof(store_.in4));
        break;
    case AF_INET6:
        Clear();
        std::memcpy(&store_.in6, address, sizeof(store_.in6));
        break;
    case AF_UNIX: {
        Clear();
        auto local = reinterpret_cast<const struct sockaddr_un*>(address);
        store_.local.sun_family = AF_UNIX;
        std::memcpy(store_.local.sun_path, local->sun_path, strnlen(local->sun_path, kMaxPath));
        break;
    }
    default:
        throw SocketError(kUnknownFamily);
    }
}

SocketAddress& SocketAddress::operator=(const struct in_addr& address)
{
    // Keep only the port: bytes the old family left in the IPv4 padding
    // would make equal addresses compare unequal.
    uint16_t port = GetFamily() == AF_INET || GetFamily() == AF_INET6 ? store_.in4.sin_port : 0;
    Clear();
    store_.in4.sin_family = AF_INET;
    store_.in4.sin_port = port;
    store_.in4.sin_addr = address;
    return *this;
}

SocketAddress& SocketAddress::operator=(const struct in6_addr& address)
{
    // sin_port and sin6_port sit at the same offset, so either family's port is read through the
    // IPv6 member.
    uint16_t port = GetFamily() == AF_INET || GetFamily() == AF_INET6 ? store_.in6.sin6_port : 0;
    uint32_t flow = 0, scope = 0;
    // Flow and scope mean something only in an IPv6 address; coming from IPv4 they start at zero.
    if (GetFamily() == AF_INET6) {
        flow = store_.in6.sin6_flowinfo;
        scope = store_.in6.sin6_scope_id;
    }
    Clear();
    store_.in6.sin6_family = AF_INET6;
    store_.in6.sin6_port = port;
    store_.in6.sin6_flowinfo = flow;
    store_.in6.sin6_scope_id = scope;
    store_.in6.sin6_addr = address;
    return *this;
}

socklen_t SocketAddress::GetLength() const
{
    switch (GetFamily()) {
    case AF_INET:
        return sizeof(struct sockaddr_in);
    case AF_INET6:
        return sizeof(struct sockaddr_in6);
    case AF_UNIX:
        // The path's offset plus its length without the NUL: "/tmp/s" gives the offset plus 6.
        return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                      strnlen(store_.local.sun_path, kMaxPath));
    default:
        throw SocketError(kUnknownFamily);
    }
}

void SocketAddress::SetAny()
{
    switch (GetFamily()) {
    case AF_INET:
        store_.in4.sin_addr.s_addr = htonl(INADDR_ANY);
        break;
    case AF_INET6:
        store_.in6.sin6_addr = in6addr_any;
        break;
    case AF_UNIX:
        // An empty path is the local wildcard; GetLength() then covers the family field alone.
        std::memset(store_.local.sun_path, 0, sizeof(store_.local.sun_path));
        break;
    default:
        throw SocketError(kUnknownFamily);
    }
}

void SocketAddress::SetPort(uint16_t port)
{
    CheckFamily();
    if (GetFamily() == AF_INET)
        store_.in4.sin_port = htons(port);
    else if (GetFamily() == AF_INET6)
        store_.in6.sin6_port = htons(port);
}

uint16_t SocketAddress::GetPort() const
{
    CheckFamily();
    if (GetFamily() == AF_INET)
        return ntohs(store_.in4.sin_port);
    if (GetFamily() == AF_INET6)
        return ntohs(store_.in6.sin6_port);
    return 0;
}

void SocketAddress::SetScopeId(uint32_t id)
{
    CheckFamily();
    if (GetFamily() == AF_INET6)
        store_.in6.sin6_scope_id = id;
}

uint32_t SocketAddress::GetScopeId() const
{
    CheckFamily();
    return GetFamily() == AF_INET6 ? store_.in6.sin6_scope_id : 0;
}

bool SocketAddress::IsLinkLocal() const
{
    CheckFamily();
    if (GetFamily() == AF_INET) {
        auto bytes = reinterpret_cast<const uint8_t*>(&store_.in4.sin_addr);
        // s_addr is in network order, so byte 0 is the first dotted number: 169.254.x.x.
        return bytes[0] == 169 && bytes[1] == 254;
    }
    if (GetFamily() == AF_INET6) {
        const uint8_t* bytes = store_.in6.sin6_addr.s6_addr;
        return bytes[0] == 0xfe && bytes[1] == 0x80;
    }
    return false;
}

std::string SocketAddress::ToString() const
{
    char text[INET6_ADDRSTRLEN];
    switch (GetFamily()) {
    case AF_INET:
        if (!inet_ntop(AF_INET, &store_.in4.sin_addr, text, sizeof(text)))
            throw SocketError("SocketAddress: bad IPv4 address");
        return text;
    case AF_INET6:
        if (!inet_ntop(AF_INET6, &store_.in6.sin6_addr, text, sizeof(text)))
            throw SocketError("SocketAddress: bad IPv6 address");
        return text;
    case AF_UNIX:
        // Without the trailing NULs; no form includes the port.
        return std::string(store_.local.sun_path, strnlen(store_.local.sun_path, kMaxPath));
    default:
        throw SocketError(kUnknownFamily);
    }
}

void SocketAddress::Parse(const std::string& text)
{
    if (text.find('/') != std::string::npos) {
        std::memset(store_.local.sun_path, 0, sizeof(store_.local.sun_path));
        store_.local.sun_family = AF_UNIX;
        // Bytes after an embedded NUL cannot be part of a path.
        std::memcpy(store_.local.sun_path, text.c_str(), strnlen(text.c_str(), kMaxPath));
        return;
    }
    if (text.find(':') != std::string::npos) {
        struct in6_addr address;
        // inet_pton gives 1 only on success; a malformed text throws and leaves the address
        // unchanged.
        if (inet_pton(AF_INET6, text.c_str(), &address) != 1)
            throw SocketError("SocketAddress: illegal address " + text);
        *this = address;
        return;
    }
    struct in_addr address;
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        throw SocketError("SocketAddress: illegal address " + text);
    *this = address;
}

void SocketAddress::Resolve(const std::string& host_name, int family)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    // No socket type is hinted, so the list can hold an entry per type; the loop takes the first
    // stream or datagram one.
    hints.ai_family = family;
    AddrInfoList list;
    int rc = getaddrinfo(host_name.c_str(), nullptr, &hints, &list.head);
    if (rc != 0)
        throw HostNotFound("SocketAddress: " + host_name + " not found: " + gai_strerror(rc));
    for (struct addrinfo* entry = list.head; entry; entry = entry->ai_next) {
        if (entry->ai_socktype == SOCK_STREAM || entry->ai_socktype == SOCK_DGRAM) {
            Assign(entry->ai_addr);
            return;
        }
    }
    // Reached when the lookup succeeded but no entry was of stream or datagram type.
    throw HostNotFound("SocketAddress: " + host_name + " not found");
}

bool SocketAddress::operator==(const SocketAddress& other) const
{
    if (GetFamily() != other.GetFamily())
        return false;
    socklen_t length = GetLength();
    // The bytes compared include the port and, for IPv6, flow and scope.
    return length == other.GetLength() && std::memcmp(&store_, &other.store_, length) == 0;
}

bool SocketAddress::operator<(const SocketAddress& other) const
{
    if (GetFamily() != other.GetFamily())
        return GetFamily() < other.GetFamily();
    // Local paths differ in length: compare the common bytes, then the
    // shorter first, so the order stays strict and weak.
    socklen_t mine = GetLength();
    socklen_t theirs = other.GetLength();
    // For "/a" against "/ab" the common bytes match, so the shorter path orders first.
    int cmp = std::memcmp(&store_, &other.store_, std::min(mine, theirs));
    if (cmp != 0)
        return cmp < 0;
    return mine < theirs;
}
