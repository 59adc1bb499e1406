/*
 * Wraps a socket descriptor in calls that check it is open and throw ErrnoError, naming the
 * operation, on failure. Every descriptor made here, by socket or accept4, is close-on-exec. Sends
 * add MSG_NOSIGNAL, so a closed peer gives an EPIPE error rather than SIGPIPE. ConnectTimeout
 * relies on SignalSet installing SIGALRM without SA_RESTART, so the alarm can break off connect.
 */
#include "socket.h"

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "signalset.h"

Socket::Socket(int family, int type, int protocol)
{
    Create(family, type, protocol);
}

void Socket::CheckOpen() const
{
    if (!IsOpen())
        throw StreamFileBaseError("StreamFileBase: file is closed");
}

void Socket::Create(int family, int type, int protocol)
{
    // Close comes before the new descriptor is attached, so Create can be called on a Socket that
    // is already open.
    Close();
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        throw ErrnoError("Socket: unable to create socket");
    Attach(fd);
}

void Socket::SetReuseAddress()
{
    CheckOpen();
    int on = 1;
    if (setsockopt(GetFd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        throw ErrnoError("Socket: unable to set socket option SO_REUSEADDR");
}

void Socket::Bind(const SocketAddress& address)
{
    CheckOpen();
    // The umask stays as the process set it: clearing it would be process-wide
    // and would leave a local socket file writable by everyone.
    if (::bind(GetFd(), address.GetSockAddr(), address.GetLength()) < 0)
        throw ErrnoError("Socket: unable to bind to " + address.ToString());
}

void Socket::Listen(int backlog)
{
    CheckOpen();
    if (::listen(GetFd(), backlog) < 0)
        throw ErrnoError("Socket: unable to listen");
    SetNonBlocking();
}

Socket Socket::Accept(SocketAddress* peer)
{
    CheckOpen();
    SocketAddress from;
    socklen_t length = SocketAddress::GetStoreSize();
    // Without peer, no address is asked for. With one, the address goes to a local copy first and
    // reaches *peer only after success.
    int fd = ::accept4(GetFd(), peer ? from.GetSockAddr() : nullptr, peer ? &length : nullptr,
                       SOCK_CLOEXEC);
    if (fd < 0) {
        // A client that gave up before accept gets its own exception type, so a caller can tell it
        // apart from a failing listener.
        if (errno == ECONNABORTED)
            throw EConnAborted("Socket: client aborted connection");
        throw ErrnoError("Socket: accept error");
    }
    if (peer)
        *peer = from;
    return Socket(fd);
}

void Socket::Connect(const SocketAddress& address)
{
    CheckOpen();
    // EINPROGRESS is not a failure: on a non-blocking socket the connect completes later.
    if (::connect(GetFd(), address.GetSockAddr(), address.GetLength()) < 0 && errno != EINPROGRESS)
        throw ErrnoError("Socket: unable to connect to " + address.ToString());
}

void Socket::ConnectTimeout(const SocketAddress& address, int seconds)
{
    CheckOpen();
    SignalSet* signals = SignalSet::Instance();
    signals->Catch(SIGALRM);   // installed without restart: the alarm interrupts connect()
    // Zero or a negative count gives alarm(0), which sets no time limit.
    alarm(seconds > 0 ? static_cast<unsigned>(seconds) : 0);
    int rc = ::connect(GetFd(), address.GetSockAddr(), address.GetLength());
    // errno is saved at once, before any later call can change it.
    int error = errno;
    // The alarm is cancelled whatever the outcome, so it cannot go off later in the caller.
    alarm(0);
    // A time-out is an interrupted connect while our alarm has gone off; the
    // seconds left on the alarm say nothing reliable about that.
    bool alarm_fired = signals->TestAndClear(SIGALRM);
    if (rc == 0 || error == EINPROGRESS)
        return;
    ErrnoError failure("Socket: unable to connect to " + address.ToString(), error);
    // Example: with a 5 s limit on a host that does not answer, the alarm interrupts connect with
    // EINTR and the mark is set, so the result is SocketConnectionTimedOut. An EINTR from any
    // other signal stays a plain ErrnoError.
    if (error == EINTR && alarm_fired)
        throw SocketConnectionTimedOut(std::string(failure.what()) + ": timed out");
    throw failure;
}

int Socket::Shutdown(int how)
{
    CheckOpen();
    if (::shutdown(GetFd(), how) < 0)
        throw ErrnoError("Socket: error shutting down socket");
    return 0;
}

void Socket::QueryName(SocketAddress* address, int (*query)(int, struct sockaddr*, socklen_t*),
                       const char* failure)
{
    CheckOpen();
    if (!address)
        return;
    SocketAddress found;
    socklen_t length = SocketAddress::GetStoreSize();
    // length starts at the full size of the store, so an address of any family fits, and *address
    // changes only on success.
    if (query(GetFd(), found.GetSockAddr(), &length) < 0)
        throw ErrnoError(failure);
    *address = found;
}

void Socket::GetSockName(SocketAddress* address)
{
    QueryName(address, &::getsockname, "Socket: getsockname error");
}

void Socket::GetPeerName(SocketAddress* address)
{
    QueryName(address, &::getpeername, "Socket: getpeername error");
}

int Socket::Send(const void* data, size_t length, int flags)
{
    CheckOpen();
    ssize_t n = ::send(GetFd(), data, length, flags | MSG_NOSIGNAL);
    if (n < 0)
        throw ErrnoError("Socket: error in Send");
    // A short count is returned as it is and not retried; sending the rest is left to the caller.
    return static_cast<int>(n);
}

int Socket::SendTo(const SocketAddress& address, const void* data, size_t length, int flags)
{
    CheckOpen();
    ssize_t n = ::sendto(GetFd(), data, length, flags | MSG_NOSIGNAL, address.GetSockAddr(),
                         address.GetLength());
    if (n < 0)
        throw ErrnoError("Socket: error in SendTo");
    return static_cast<int>(n);
}

int Socket::Recv(void* buffer, size_t size, int flags)
{
    CheckOpen();
    ssize_t n = ::recv(GetFd(), buffer, size, flags);
    if (n < 0)
        throw ErrnoError("Socket: error in Recv");
    // On a stream socket, 0 means the peer shut down in an orderly way.
    return static_cast<int>(n);
}

int Socket::RecvFrom(SocketAddress* address, void* buffer, size_t size, int flags)
{
    // Without an address, RecvFrom is simply Recv.
    if (!address)
        return Recv(buffer, size, flags);
    CheckOpen();
    SocketAddress from;
    socklen_t length = SocketAddress::GetStoreSize();
    ssize_t n = ::recvfrom(GetFd(), buffer, size, flags, from.GetSockAddr(), &length);
    if (n < 0)
        throw ErrnoError("Socket: error in RecvFrom");
    *address = from;
    return static_cast<int>(n);
}
