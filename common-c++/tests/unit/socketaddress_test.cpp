/*
 * Checks SocketAddress: text is parsed by its form into IPv4, IPv6 or a local path, and ToString
 * and GetLength reflect that family. Port and scope only change in families that have them.
 * Assigning a raw in_addr or in6_addr switches the family and leaves nothing of the old one.
 * Addresses order by family, then port, then address, and paths compare as strings. Name lookup
 * reports the resolver's own error text, and that test runs in a fresh network namespace. V4 and
 * V6 turn literals into raw addresses for the assignment test.
 */
#include "socketaddress.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {
in_addr V4(const char* text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}
in6_addr V6(const char* text)
{
    in6_addr a;
    inet_pton(AF_INET6, text, &a);
    return a;
}
}

TEST(SocketAddress, ParsesTextByForm)
{
    struct Case {
        const char* text;
        int family;
        const char* back;
        // Lengths are sizeof(sockaddr_in), 16, and sizeof(sockaddr_in6), 28; for a path, 2 bytes
        // of family plus the path without its terminator, e.g. "/run/sock" gives 2 + 9 = 11.
        socklen_t length;
    } cases[] = {
        {"192.168.1.95", AF_INET, "192.168.1.95", 16},
        {"fe80::1", AF_INET6, "fe80::1", 28},
        {"::ffff:10.0.0.1", AF_INET6, "::ffff:10.0.0.1", 28},
        {"10.0.0.1/24", AF_UNIX, "10.0.0.1/24", 2 + 11},
        {"/run/sock", AF_UNIX, "/run/sock", 2 + 9},
    };
    for (const Case& c : cases) {
        SocketAddress a(c.text);
        EXPECT_EQ(c.family, a.GetFamily()) << c.text;
        EXPECT_EQ(c.back, a.ToString()) << c.text;
        EXPECT_EQ(c.length, a.GetLength()) << c.text;
        EXPECT_EQ(0, a.GetPort()) << c.text;
    }
}

TEST(SocketAddress, LongPathIsCutAt107)
{
    // A 201-byte path keeps 107 bytes, leaving room for a terminator in the 108-byte sun_path; the
    // length is 2 + 107 = 109.
    std::string path = "/" + std::string(200, 'p');
    SocketAddress a(path);
    EXPECT_EQ(path.substr(0, 107), a.ToString());
    EXPECT_EQ(2u + 107u, a.GetLength());
}

TEST(SocketAddress, IllegalTextThrows)
{
    for (const char* text : {"bogus", "1.2.3", "1.2.3.256", "fe80::1::2", ""}) {
        try {
            SocketAddress a(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const SocketError& e) {
            EXPECT_EQ(std::string("SocketAddress: illegal address ") + text, e.what());
        }
    }
}

TEST(SocketAddress, LinkLocal)
{
    struct Case {
        const char* text;
        bool link_local;
    } cases[] = {
        {"fe80::1", true}, {"fe81::1", false}, {"febf::1", false}, {"2001:db8::1", false},
        {"169.254.3.4", true}, {"169.253.3.4", false}, {"10.0.0.1", false}, {"/tmp/x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.link_local, SocketAddress(c.text).IsLinkLocal()) << c.text;
}

TEST(SocketAddress, BroadcastAddress)
{
    SocketAddress host("192.168.1.95");
    EXPECT_EQ("192.168.1.255", SocketAddress::BroadcastAddress(host, SocketAddress("255.255.255.0")).ToString());
    EXPECT_EQ("192.168.255.255", SocketAddress::BroadcastAddress(host, SocketAddress("255.255.0.0")).ToString());
    EXPECT_EQ("::", SocketAddress::BroadcastAddress(SocketAddress("fe80::1"), SocketAddress("ffff::")).ToString());
}

TEST(SocketAddress, PortAndScopeOnlyWhereTheFamilyHasThem)
{
    SocketAddress local("/tmp/sock");
    SocketAddress before = local;
    // On a path, SetPort and SetScopeId change nothing, and IPv4 ignores a scope; only IPv6 keeps
    // both.
    local.SetPort(80);
    local.SetScopeId(3);
    EXPECT_EQ(before, local);
    EXPECT_EQ(0, local.GetPort());

    SocketAddress v4("10.1.2.3");
    SocketAddress v4_before = v4;
    v4.SetScopeId(7);
    EXPECT_EQ(v4_before, v4);
    EXPECT_EQ(0u, v4.GetScopeId());

    SocketAddress v6("fe80::2");
    v6.SetPort(50111);
    v6.SetScopeId(4);
    EXPECT_EQ(50111, v6.GetPort());
    EXPECT_EQ(4u, v6.GetScopeId());
}

TEST(SocketAddress, AssignCopiesWholeLocalPath)
{
    SocketAddress source("/var/run/a-rather-long-socket-name-for-testing");
    // Built from a raw pointer, the whole 46-byte path is copied, not just the 14 data bytes of a
    // plain sockaddr.
    SocketAddress copy(source.GetSockAddr());
    EXPECT_EQ(source, copy);
    EXPECT_EQ(source.ToString(), copy.ToString());
}

TEST(SocketAddress, UnknownFamilyThrows)
{
    sockaddr raw;
    std::memset(&raw, 0, sizeof(raw));
    raw.sa_family = AF_PACKET;
    EXPECT_THROW(SocketAddress a(&raw), SocketError);
    // AF_PACKET is refused from a raw sockaddr and from the family constructor alike.
    EXPECT_THROW(SocketAddress a(AF_PACKET), SocketError);
}

// Assigning a raw address must not leave bytes of the previous family behind.
TEST(SocketAddress, RawAssignmentClearsTheOldFamily)
{
    SocketAddress was_v6("2001:db8::1234:5678");
    was_v6.SetPort(8080);
    was_v6.SetScopeId(9);
    // The family switches to IPv4: the port 8080 stays, the scope 9 goes, and neither == nor <
    // tells it from a fresh address.
    was_v6 = V4("10.0.0.7");
    SocketAddress fresh("10.0.0.7");
    fresh.SetPort(8080);
    EXPECT_EQ(fresh, was_v6);
    EXPECT_FALSE(was_v6 < fresh || fresh < was_v6);

    SocketAddress was_v4("10.9.8.7");
    was_v4.SetPort(99);
    was_v4 = V6("fe80::5");
    SocketAddress fresh6("fe80::5");
    fresh6.SetPort(99);
    EXPECT_EQ(fresh6, was_v4);

    SocketAddress was_local("/tmp/some/path/here");
    // From a path to IPv4, the result equals a fresh address with port 0.
    was_local = V4("1.2.3.4");
    EXPECT_EQ(SocketAddress("1.2.3.4"), was_local);

    // Within IPv6, port and scope stay.
    SocketAddress keep("fe80::1");
    keep.SetPort(5);
    keep.SetScopeId(2);
    // Within IPv6, only the address bytes change.
    keep = V6("fe80::9");
    EXPECT_EQ(5, keep.GetPort());
    EXPECT_EQ(2u, keep.GetScopeId());
}

TEST(SocketAddress, EqualityAndOrder)
{
    SocketAddress low("10.0.0.9"), high("10.0.0.1");
    low.SetPort(1);
    high.SetPort(2);
    EXPECT_NE(low, high);
    EXPECT_TRUE(low < high);   // port before address
    EXPECT_FALSE(high < low);

    // Local paths of different lengths: a strict weak order.
    SocketAddress a("/tmp/ab"), b("/tmp/abc"), c("/tmp/b");
    // Paths compare as strings, a prefix first: "/tmp/ab" < "/tmp/abc" < "/tmp/b".
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(b < c);
    EXPECT_TRUE(a < c);
    EXPECT_FALSE(a < a);
    // The second "/tmp/ab" is neither less nor greater than the first, so the set holds 3.
    std::set<SocketAddress> set{c, b, a, SocketAddress("/tmp/ab")};
    EXPECT_EQ(3u, set.size());

    // The family is compared first: AF_UNIX (1) sorts before AF_INET (2).
    EXPECT_TRUE(SocketAddress("/x/y") < SocketAddress("1.2.3.4"));   // family first
}

TEST(SocketAddress, ResolvesLocalhost)
{
    SocketAddress a("localhost", AF_INET);
    EXPECT_EQ(AF_INET, a.GetFamily());
    EXPECT_EQ("127.0.0.1", a.ToString());
    EXPECT_EQ(0, a.GetPort());
}

// The failing look-up runs in a fresh network namespace so that no query
// leaves this machine.
TEST(SocketAddress, UnknownHostThrowsHostNotFoundWithResolverText)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit codes tell the parent why: 2 no namespace, 3 the name resolved, 4 the message
        // differed, 5 another exception, 6 nothing thrown.
        if (unshare(CLONE_NEWNET) != 0)
            _exit(2);
        const char* name = "no-such-host.invalid";
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* list = nullptr;
        int rc = getaddrinfo(name, nullptr, &hints, &list);
        if (rc == 0)
            _exit(3);
        // The expected text is built from the resolver's own code, so it matches whatever
        // gai_strerror answers on this machine.
        std::string expected = std::string("SocketAddress: ") + name + " not found: " + gai_strerror(rc);
        try {
            SocketAddress a(name, AF_INET);
        } catch (const HostNotFound& e) {
            _exit(expected == e.what() ? 0 : 4);
        } catch (...) {
            _exit(5);
        }
        _exit(6);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}
