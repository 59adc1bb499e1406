/*
 * Checks the Socket wrapper on loopback TCP and local sockets. Operations on a socket with no
 * descriptor throw, descriptors from both the constructor and Accept are close-on-exec, and
 * binding a local socket leaves the umask as it was. Connect failures name the address and the
 * system's error text; a connect cut off by the alarm adds ": timed out". ClosedPort and
 * LoopbackListener bind to port 0 and read the kernel's choice back with GetSockName.
 */
#include "socket.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// A loopback address whose port nothing listens on.
SocketAddress ClosedPort()
{
    Socket probe(AF_INET, SOCK_STREAM);
    SocketAddress address("127.0.0.1");
    // A text address carries port 0, so the kernel picks a free port; GetSockName then fills in
    // the port it chose.
    probe.Bind(address);
    probe.GetSockName(&address);
    return address;   // the probe closes here, so the port refuses
}

// A listening socket on a loopback port of its own.
struct LoopbackListener {
    // The family comes from the host text, so "::1" gives an IPv6 listener.
    LoopbackListener(const char* host, int backlog) : socket(SocketAddress(host).GetFamily(), SOCK_STREAM)
    {
        socket.Bind(SocketAddress(host));
        socket.Listen(backlog);
        socket.GetSockName(&address);
    }
    Socket socket;
    SocketAddress address;
};

std::string SystemText(int error)
{
    return std::strerror(error);
}
}

TEST(Socket, OperationsOnAClosedSocketThrow)
{
    // A default-constructed Socket has no descriptor: every call throws StreamFileBaseError
    // instead of reaching the system.
    Socket s;
    char byte = 0;
    EXPECT_THROW(s.Recv(&byte, 1), StreamFileBaseError);
    EXPECT_THROW(s.Send(&byte, 1), StreamFileBaseError);
    EXPECT_THROW(s.Listen(1), StreamFileBaseError);
    try {
        s.ConnectTimeout(SocketAddress("127.0.0.1"), 1);
        FAIL();
    } catch (const StreamFileBaseError& e) {
        EXPECT_STREQ("StreamFileBase: file is closed", e.what());
    }
}

TEST(Socket, DescriptorsAreCloseOnExec)
{
    LoopbackListener listener("127.0.0.1", 4);
    EXPECT_TRUE(fcntl(listener.socket.GetFd(), F_GETFD) & FD_CLOEXEC);
    Socket peer(AF_INET, SOCK_STREAM);
    peer.Connect(listener.address);
    Socket accepted = listener.socket.Accept();
    EXPECT_TRUE(fcntl(accepted.GetFd(), F_GETFD) & FD_CLOEXEC);
}

TEST(Socket, BindLeavesTheUmaskAlone)
{
    char dir[] = "/tmp/socket_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/s";
    // umask returns the previous mask, so reading 027 back shows Bind restored it; the socket file
    // must also come out without any of 027's bits.
    mode_t old = umask(027);
    Socket s(AF_UNIX, SOCK_STREAM);
    s.Bind(SocketAddress(path));
    EXPECT_EQ(027u, umask(old));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 027);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Socket, RefusedConnectTimeoutIsTheConnectErrorNotATimeOut)
{
    SocketAddress address = ClosedPort();
    Socket s(AF_INET, SOCK_STREAM);
    try {
        // The refusal comes back long before the limit of 5, so it must be the plain connect
        // error; SocketConnectionTimedOut is caught first so that a time-out shows as a failure.
        s.ConnectTimeout(address, 5);
        FAIL() << "connected";
    } catch (const SocketConnectionTimedOut& e) {
        FAIL() << e.what();
    } catch (const ErrnoError& e) {
        EXPECT_EQ("Socket: unable to connect to 127.0.0.1: " + SystemText(ECONNREFUSED), e.what());
    }
}

// A listener with a full backlog drops new handshakes, so a blocking connect
// waits until the alarm interrupts it.
TEST(Socket, ConnectTimeoutReportsTheInterruptedConnect)
{
    // With a backlog of 0, the four non-blocking connects below fill the queue and the next
    // handshake goes unanswered.
    LoopbackListener listener("127.0.0.1", 0);
    const SocketAddress& address = listener.address;
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, address.GetSockAddr(), address.GetLength());
        fillers.push_back(fd);
    }
    Socket s(AF_INET, SOCK_STREAM);
    try {
        s.ConnectTimeout(address, 1);
        ADD_FAILURE() << "connected although the backlog is full";
    } catch (const SocketConnectionTimedOut& e) {
        // The interrupted connect's EINTR text comes first, then ": timed out".
        EXPECT_EQ("Socket: unable to connect to " + address.ToString() + ": " + SystemText(EINTR) + ": timed out",
                  e.what());
    }
    for (int fd : fillers)
        close(fd);
}

TEST(Socket, SendToAVanishedPeerIsAnErrorNotASignal)
{
    // SIGPIPE stays at its default: if Send raised it, the process would die, so reaching the
    // check proves Send turned it into an error.
    ASSERT_EQ(SIG_DFL, signal(SIGPIPE, SIG_DFL));
    LoopbackListener listener("127.0.0.1", 1);
    Socket client(AF_INET, SOCK_STREAM);
    client.Connect(listener.address);
    {
        // The accepted end closes when this block ends, so the client's peer is gone.
        Socket accepted = listener.socket.Accept();
    }
    std::string block(65536, 'x');
    bool failed = false;
    // The first sends may still fit into the kernel's buffers; up to 100 blocks of 64 KiB are
    // tried, and the loop stops at the first throw.
    for (int i = 0; i < 100 && !failed; ++i) {
        try {
            client.Send(block.data(), block.size());
        } catch (const ErrnoError& e) {
            failed = true;
            EXPECT_EQ(0u, std::string(e.what()).find("Socket: error in Send: "));
        }
    }
    EXPECT_TRUE(failed);
}

TEST(Socket, PeerAndLocalNames)
{
    LoopbackListener listener("::1", 1);
    const SocketAddress& address = listener.address;
    EXPECT_EQ("::1", address.ToString());
    EXPECT_NE(0, address.GetPort());
    Socket client(AF_INET6, SOCK_STREAM);
    client.Connect(address);
    // An empty IPv6 address for Accept to fill with the peer's name.
    SocketAddress peer(AF_INET6);
    Socket accepted = listener.socket.Accept(&peer);
    SocketAddress local(AF_INET6);
    client.GetSockName(&local);
    EXPECT_EQ(local, peer);
    SocketAddress seen(AF_INET6);
    client.GetPeerName(&seen);
    EXPECT_EQ(address, seen);
    // With no address to fill, GetPeerName returns without throwing.
    client.GetPeerName(nullptr);   // nothing asked, nothing done
}
