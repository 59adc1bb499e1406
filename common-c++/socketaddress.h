// One value type for a socket endpoint: IPv4, IPv6 (with scope id) or a
// local-socket path, with the socket error classes.
#ifndef COMMON_SOCKETADDRESS_H
#define COMMON_SOCKETADDRESS_H

#include <cstdint>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "errors.h"

class SocketError : public StreamFileBaseError {
public:
    explicit SocketError(const std::string& text) : StreamFileBaseError(text) {}
};

class HostNotFound : public SocketError {
public:
    explicit HostNotFound(const std::string& text) : SocketError(text) {}
};

class SocketConnectionTimedOut : public SocketError {
public:
    explicit SocketConnectionTimedOut(const std::string& text) : SocketError(text) {}
};

class SocketAddress {
public:
    // The wildcard address of the family, port 0.
    explicit SocketAddress(int family = AF_INET);
    explicit SocketAddress(const std::string& text);
    explicit SocketAddress(const char* text) : SocketAddress(std::string(text)) {}
    explicit SocketAddress(const struct in_addr& address);
    explicit SocketAddress(const struct in6_addr& address);
    explicit SocketAddress(const struct sockaddr* address);
    // Looks the name up with the system resolver; port 0.
    SocketAddress(const std::string& host_name, int family);

    // For IPv4: the address with every host bit of the netmask set.
    static SocketAddress BroadcastAddress(const SocketAddress& address, const SocketAddress& netmask);

    void Assign(const struct sockaddr* address);
    // Family and address only; the port stays, and flow and scope stay when the
    // family does not change. Everything else is cleared.
    SocketAddress& operator=(const struct in_addr& address);
    SocketAddress& operator=(const struct in6_addr& address);

    uint16_t GetFamily() const { return store_.generic.sa_family; }
    socklen_t GetLength() const;
    void SetAny();
    void SetPort(uint16_t port);
    uint16_t GetPort() const;
    void SetScopeId(uint32_t id);
    uint32_t GetScopeId() const;
    bool IsLinkLocal() const;
    std::string ToString() const;
    void Parse(const std::string& text);
    void Resolve(const std::string& host_name, int family);

    // The system form, for socket calls; GetStoreSize() is the room behind it.
    const struct sockaddr* GetSockAddr() const { return &store_.generic; }
    struct sockaddr* GetSockAddr() { return &store_.generic; }
    static socklen_t GetStoreSize() { return sizeof(Store); }

    bool operator==(const SocketAddress& other) const;
    bool operator!=(const SocketAddress& other) const { return !(*this == other); }
    bool operator<(const SocketAddress& other) const;

    static constexpr size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;

private:
    union Store {
        struct sockaddr generic;
        struct sockaddr_in in4;
        struct sockaddr_in6 in6;
        struct sockaddr_un local;
    };

    void Clear();
    void CheckFamily() const;

    Store store_;
};

#endif
