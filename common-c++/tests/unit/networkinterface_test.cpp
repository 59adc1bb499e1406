// Reads this machine's interfaces without changing them. Bridges and veth
// ports are tested in a namespace of their own (tests/system). gethostname is
// wrapped at link time so that names longer than Linux allows can be tried.
#include "networkinterface.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>

namespace {
const char* g_host_name = nullptr;   // nullptr: the real call
}

extern "C" {
int __real_gethostname(char* name, size_t length);
// Stands in for gethostname for the whole program; while g_host_name is null every call goes to
// the real function.
int __wrap_gethostname(char* name, size_t length)
{
    if (!g_host_name)
        return __real_gethostname(name, length);
    // As the C library does: copy what fits, then report the truncation.
    size_t needed = std::strlen(g_host_name) + 1;
    // When the name does not fit, the buffer gets only its first length bytes with no terminator,
    // so the caller must end the string itself.
    std::memcpy(name, g_host_name, std::min(length, needed));
    if (needed > length) {
        // Reports the overflow as -1 with ENAMETOOLONG, but only after the copy.
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}
}

TEST(NetworkInterface, LoopbackIsUpWithAddressAndZeroMac)
{
    // The loopback interface is read by name; the test is skipped when it is down here, since the
    // checks below assume an up interface.
    NetworkInterface lo("lo");
    if (!lo.up)
        GTEST_SKIP() << "loopback is down here";
    EXPECT_EQ(static_cast<int>(if_nametoindex("lo")), lo.index);
    EXPECT_TRUE(lo.has_address);
    EXPECT_EQ("127.0.0.1", lo.address.ToString());
    EXPECT_EQ("00:00:00:00:00:00", lo.mac);
    EXPECT_FALSE(lo.is_bridge);
    EXPECT_FALSE(lo.is_bridge_port);
    EXPECT_EQ("", lo.bridge);
}

TEST(NetworkInterface, NamesThatCannotBeAnInterfaceReadAsMissing)
{
    const std::string names[] = {
        "", "nosuchif0", "lo0123456789abcd" /* 16 bytes: would be cut to a longer lo... */,
        "lo/..", "../lo", ".", "..", std::string("lo\0x", 4) /* would reach the kernel as "lo" */,
    };
    for (const std::string& name : names) {
        // Every field of an interface that cannot exist stays at its zero value, and the bridge
        // queries fail too.
        NetworkInterface missing(name);
        EXPECT_FALSE(missing.up) << name;
        EXPECT_FALSE(missing.running) << name;
        EXPECT_FALSE(missing.has_address) << name;
        EXPECT_EQ(0, missing.index) << name;
        EXPECT_EQ("0.0.0.0", missing.address.ToString()) << name;
        EXPECT_EQ("", missing.mac) << name;
        EXPECT_FALSE(missing.is_bridge) << name;
        EXPECT_FALSE(missing.is_bridge_port) << name;
        EXPECT_FALSE(ReadBridgeId(name)) << name;
        NetworkBridge bridge(name);
        bridge.Update();
        EXPECT_FALSE(bridge.is_bridge) << name;
    }
}

TEST(NetworkInterface, ListIsSortedUniqueAndHoldsEveryKernelName)
{
    // The list must be sorted with no adjacent equal names, which means no duplicates.
    std::vector<std::string> names = ListNetworkInterfaces();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.end(), std::adjacent_find(names.begin(), names.end()));
    struct if_nameindex* list = if_nameindex();
    ASSERT_NE(nullptr, list);
    // if_nameindex ends its array with an entry whose index is 0.
    for (struct if_nameindex* entry = list; entry->if_index != 0; ++entry)
        EXPECT_TRUE(std::binary_search(names.begin(), names.end(), entry->if_name)) << entry->if_name;
    if_freenameindex(list);
}

TEST(NetworkError, TextAloneOrWithSystemText)
{
    EXPECT_STREQ("Unable to enumerate network interfaces",
                 NetworkError("Unable to enumerate network interfaces").what());
    // With an errno, ": " and the system's text for it are added after the message.
    EXPECT_EQ(std::string("Unable to list directory contents of: /x: ") + std::strerror(ENOENT),
              NetworkError("Unable to list directory contents of: /x", ENOENT).what());
}

TEST(HostName, LongNameIsTruncatedTo127Bytes)
{
    std::string long_name(200, 'h');
    // Index 126 is the last byte kept; an X there proves exactly 127 bytes, indexes 0 to 126,
    // survive.
    long_name[126] = 'X';
    g_host_name = long_name.c_str();
    std::string got = GetHostName();
    // Reset before checking, so a failure cannot leave the fake name in place for later tests.
    g_host_name = nullptr;
    EXPECT_EQ(long_name.substr(0, 127), got);

    g_host_name = "station-1";
    // A short name after the long one shows no bytes of the earlier result remain.
    got = GetHostName();
    g_host_name = nullptr;
    EXPECT_EQ("station-1", got);
}

TEST(HostName, Rfc1123Names)
{
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"station-1", true}, {"STN-0042", true}, {"a", true}, {"9station", true},
        {"ch4.site.example", true}, {std::string(63, 'a'), true},
        {std::string(63, 'a') + ".b", false} /* 65 bytes */,
        {std::string(32, 'a') + "." + std::string(31, 'b'), true} /* 64 bytes */,
        {std::string(64, 'a'), false} /* label longer than 63 */,
        {"", false}, {"-station", false}, {"station-", false}, {"sta tion", false},
        {"sta_tion", false}, {"a..b", false}, {".a", false}, {"a.", false},
        {"a;reboot", false}, {"a\nb", false}, {std::string("a\0b", 3), false},
    };
    // Labels of letters, digits and inner hyphens, 1 to 63 bytes each, joined by single dots; the
    // 64-byte total passes and the 65-byte one fails, so 64 is the longest whole name accepted.
    for (const auto& c : cases)
        EXPECT_EQ(c.valid, IsValidHostName(c.name)) << c.name;
    // Refused before it reaches the kernel.
    EXPECT_FALSE(SetHostName("bad name"));
}
