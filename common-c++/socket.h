// A socket descriptor owned as a StreamFileBase: one operation per socket call.
// Descriptors are close-on-exec and sends never raise SIGPIPE.
#ifndef COMMON_SOCKET_H
#define COMMON_SOCKET_H

#include <cerrno>
#include <cstddef>

#include "errors.h"
#include "socketaddress.h"
#include "streamfile.h"

// Its nested error type carries ECONNABORTED as its errno, so a caller can catch it apart from
// other ErrnoError failures.
class Socket : public StreamFileBase {
public:
    class EConnAborted : public ErrnoError {
    public:
        explicit EConnAborted(const std::string& text) : ErrnoError(text, ECONNABORTED) {}
    };

    Socket() = default;
    // protocol 0 lets the system pick the default for the family and type.
    Socket(int family, int type, int protocol = 0);
    // explicit, so a plain int never turns into a Socket by accident.
    explicit Socket(int fd) : StreamFileBase(fd) {}
    Socket(const Socket& other) = default;
    Socket& operator=(const Socket& other) = default;
    ~Socket() override = default;

    void Create(int family, int type, int protocol = 0);
    void SetReuseAddress();
    void Bind(const SocketAddress& address);
    void Listen(int backlog);
    // Returns the accepted connection as a new Socket; peer defaults to null for callers that do
    // not need the remote address.
    Socket Accept(SocketAddress* peer = nullptr);
    void Connect(const SocketAddress& address);
    // A blocking connect bounded by the process alarm.
    void ConnectTimeout(const SocketAddress& address, int seconds);
    int Shutdown(int how);
    void GetSockName(SocketAddress* address);
    void GetPeerName(SocketAddress* address);
    int Send(const void* data, size_t length, int flags = 0);
    int SendTo(const SocketAddress& address, const void* data, size_t length, int flags = 0);
    int Recv(void* buffer, size_t size, int flags = 0);
    int RecvFrom(SocketAddress* address, void* buffer, size_t size, int flags = 0);

private:
    void CheckOpen() const;
    // query has the signature of getsockname and getpeername; failure is the text for the error.
    void QueryName(SocketAddress* address, int (*query)(int, struct sockaddr*, socklen_t*), const char* failure);
};

#endif
