/*
 * Checks NetworkSettings against a temporary directory that holds a hostname file, a
 * static-address file and a wants directory of service links. The object reads those files when it
 * is built, so each test makes a fresh object with Make to see what the files say at that moment.
 * Setters change values in memory and raise the two Changed flags, and Apply writes only what
 * changed. The flags are expected to drop after a successful Apply or a reread, and to stay up
 * after a failed write.
 */
#include "networksettings.h"

#include <gtest/gtest.h>
#include <stdexcept>

#include "../../../../common-c++/tests/unit/test_system.h"

class NetworkSettingsTest : public ::testing::Test {
protected:
    // Apply writes into both directories, so they must exist before any test. The hostname file is
    // left absent so that each test decides whether it exists.
    void SetUp() override
    {
        dir.MakeDir("wants");
        dir.MakeDir("etc/sysconfig");
    }

    // The arguments are the interface name, the hostname path, the static file path, the wants
    // directory and the unit directory. The unit directory is only used as a link target and is
    // never created here.
    NetworkSettings Make()
    {
        return NetworkSettings("br0", dir.Path("etc/hostname"), dir.Path("etc/sysconfig/network-static"),
                               dir.Path("wants"), "/usr/lib/systemd/system");
    }
    void WriteStatic(const std::string& content) { dir.Write("etc/sysconfig/network-static", content); }
    std::string ReadStatic() { return dir.Read("etc/sysconfig/network-static"); }

    TestDir dir;
};

// With none of the files present, every getter returns its built-in value, the mode is DHCP and
// neither flag is raised.
TEST_F(NetworkSettingsTest, DefaultsWithoutFiles)
{
    NetworkSettings settings = Make();
    EXPECT_EQ("br0", settings.GetInterface());
    EXPECT_EQ("STN-xxxx", settings.GetHostName());
    EXPECT_TRUE(settings.IsDHCP());
    EXPECT_EQ("192.168.1.95", settings.GetAddress().ToString());
    EXPECT_EQ("255.255.255.0", settings.GetNetmask().ToString());
    EXPECT_EQ("192.168.1.1", settings.GetGateway().ToString());
    EXPECT_FALSE(settings.HostNameChanged());
    EXPECT_FALSE(settings.AddressesChanged());
}

// Only the text before the first newline counts. An empty file gives an empty name, not the
// default.
TEST_F(NetworkSettingsTest, ReadsHostNameFirstLine)
{
    dir.Write("etc/hostname", "station-3\nsecond\n");
    EXPECT_EQ("station-3", Make().GetHostName());
    dir.Write("etc/hostname", "");
    EXPECT_EQ("", Make().GetHostName());
}

TEST_F(NetworkSettingsTest, StaticFileLinesAndTheirDefaults)
{
    // Keys carrying a prefix, such as ipaddress and my_netmask, are still read, and broadcast is
    // accepted but not reported. A value that does not parse keeps its default: an out-of-range
    // octet, an IPv6 address, a path, an empty value, a mask whose ones are not contiguous, or a
    // trailing space. Lines without '=' are skipped.
    const struct {
        const char* content;
        const char* address;
        const char* netmask;
        const char* gateway;
    } cases[] = {
        {"address=10.0.0.7\n", "10.0.0.7", "255.255.255.0", "192.168.1.1"},
        {"address=10.0.0.7\nnetmask=255.255.0.0\nbroadcast=10.0.255.255\ngateway=10.0.0.1\n",
         "10.0.0.7", "255.255.0.0", "10.0.0.1"},
        {"ipaddress=10.1.1.1\nmy_netmask=255.0.0.0\n", "10.1.1.1", "255.0.0.0", "192.168.1.1"},
        // A line that does not read keeps that key's default; the others still count.
        {"address=10.0.0.300\nnetmask=255.255.0.0\n", "192.168.1.95", "255.255.0.0", "192.168.1.1"},
        {"address=fe80::1\ngateway=/run/sock\n", "192.168.1.95", "255.255.255.0", "192.168.1.1"},
        {"netmask=255.0.255.0\naddress=\n", "192.168.1.95", "255.255.255.0", "192.168.1.1"},
        {"garbage\n=\naddress 10.0.0.9\ngateway=10.0.0.1 \n", "192.168.1.95", "255.255.255.0", "192.168.1.1"},
    };
    for (const auto& c : cases) {
        WriteStatic(c.content);
        NetworkSettings settings = Make();
        EXPECT_EQ(c.address, settings.GetAddress().ToString()) << c.content;
        EXPECT_EQ(c.netmask, settings.GetNetmask().ToString()) << c.content;
        EXPECT_EQ(c.gateway, settings.GetGateway().ToString()) << c.content;
        // The static file never sets the mode, because only the wants links decide it.
        EXPECT_TRUE(settings.IsDHCP());
    }
}

TEST_F(NetworkSettingsTest, StaticServiceLinkMeansStaticMode)
{
    // The unit file itself need not be there: the link is the switch.
    dir.Symlink("/nonexistent/network-static.service", "wants/network-static.service");
    // A dangling link is enough for static mode, because only the link's name is looked at.
    EXPECT_FALSE(Make().IsDHCP());
}

TEST_F(NetworkSettingsTest, SwitchingModesRewritesTheFileAndTheLinks)
{
    NetworkSettings settings = Make();
    settings.SetDHCP(false);
    settings.SetAddress(SocketAddress("10.0.0.7"));
    settings.SetNetmask(SocketAddress("255.255.0.0"));
    EXPECT_TRUE(settings.AddressesChanged());
    settings.Apply();
    EXPECT_FALSE(settings.AddressesChanged());
    EXPECT_EQ("address=10.0.0.7\nnetmask=255.255.0.0\nbroadcast=10.0.255.255\ngateway=192.168.1.1\n",
              ReadStatic());
    EXPECT_EQ(0644u, dir.Mode("etc/sysconfig/network-static"));
    // Listing ends each name with a space, so this shows that exactly one link is left in the
    // directory.
    EXPECT_EQ("network-static.service ", dir.Listing("wants"));
    EXPECT_EQ("/usr/lib/systemd/system/network-static.service", dir.LinkTarget("wants/network-static.service"));
    EXPECT_FALSE(Make().IsDHCP());
    EXPECT_FALSE(dir.Exists("etc/hostname"));   // only what changed is written

    // Going back to DHCP leaves the static file as it was and only swaps the link for one to
    // network.service.
    settings.SetDHCP(true);
    settings.Apply();
    EXPECT_EQ("address=10.0.0.7\nnetmask=255.255.0.0\nbroadcast=10.0.255.255\ngateway=192.168.1.1\n",
              ReadStatic());
    EXPECT_EQ("network.service ", dir.Listing("wants"));
    EXPECT_EQ("/usr/lib/systemd/system/network.service", dir.LinkTarget("wants/network.service"));
    EXPECT_TRUE(Make().IsDHCP());
}

// Setting the name the file already holds does not raise the flag. Apply writes the name with a
// trailing newline and mode 0644, and does not touch the static file.
TEST_F(NetworkSettingsTest, HostNameIsWrittenOnlyWhenItChanges)
{
    dir.Write("etc/hostname", "station-3\n");
    NetworkSettings settings = Make();
    settings.SetHostName("station-3");
    EXPECT_FALSE(settings.HostNameChanged());
    settings.SetHostName("station-4");
    EXPECT_TRUE(settings.HostNameChanged());
    settings.Apply();
    EXPECT_FALSE(settings.HostNameChanged());
    EXPECT_EQ("station-4\n", dir.Read("etc/hostname"));
    EXPECT_EQ(0644u, dir.Mode("etc/hostname"));
    EXPECT_FALSE(dir.Exists("etc/sysconfig/network-static"));
}

TEST_F(NetworkSettingsTest, ValuesThatMustNotReachTheFilesAreRefused)
{
    dir.Write("etc/hostname", "station-3\n");
    NetworkSettings settings = Make();
    // The refused names contain a space, are empty, contain a semicolon, start with a hyphen, or
    // embed a newline that would inject a line. The next check refuses a name of 65 characters.
    for (const char* name : {"bad name", "", "a;reboot", "-x", "x\nnetmask=0.0.0.0"})
        EXPECT_THROW(settings.SetHostName(name), std::runtime_error) << name;
    EXPECT_THROW(settings.SetHostName(std::string(65, 'a')), std::runtime_error);
    EXPECT_THROW(settings.SetAddress(SocketAddress("fe80::1")), std::runtime_error);
    EXPECT_THROW(settings.SetGateway(SocketAddress("/run/gateway")), std::runtime_error);
    // Each of these masks has ones that are not contiguous from the top bit, so it is refused.
    for (const char* mask : {"255.0.255.0", "0.255.255.255", "255.255.255.1"})
        EXPECT_THROW(settings.SetNetmask(SocketAddress(mask)), std::runtime_error) << mask;
    // A refused setter leaves the value and the flags exactly as they were.
    EXPECT_EQ("station-3", settings.GetHostName());
    EXPECT_EQ("192.168.1.95", settings.GetAddress().ToString());
    EXPECT_EQ("255.255.255.0", settings.GetNetmask().ToString());
    EXPECT_EQ("192.168.1.1", settings.GetGateway().ToString());
    EXPECT_FALSE(settings.HostNameChanged());
    EXPECT_FALSE(settings.AddressesChanged());

    // A mask of zero ones and a mask of all 32 ones are both accepted, as are contiguous masks in
    // between.
    for (const char* mask : {"0.0.0.0", "255.255.255.255", "255.255.255.252", "128.0.0.0"})
        EXPECT_NO_THROW(settings.SetNetmask(SocketAddress(mask))) << mask;
}

TEST_F(NetworkSettingsTest, FailedWriteIsReportedAndStaysPending)
{
    // The static path lies in a directory that does not exist, so Apply must fail when it writes
    // that file.
    NetworkSettings settings("br0", dir.Path("etc/hostname"), dir.Path("missing/network-static"),
                             dir.Path("wants"), "/usr/lib/systemd/system");
    settings.SetGateway(SocketAddress("192.168.1.254"));
    EXPECT_THROW(settings.Apply(), std::runtime_error);
    // The change stays pending so that a later Apply can retry it, and no link is made.
    EXPECT_TRUE(settings.AddressesChanged());
    EXPECT_EQ("", dir.Listing("wants"));
}

TEST_F(NetworkSettingsTest, ReadingAgainDropsChangesNotApplied)
{
    NetworkSettings settings = Make();
    settings.SetHostName("station-9");
    settings.SetDHCP(false);
    settings.SetAddress(SocketAddress("10.0.0.7"));
    // ReadHostName rereads the whole state, not just the name: the pending mode and address are
    // dropped too, so the Apply that follows writes nothing.
    settings.ReadHostName();
    EXPECT_EQ("STN-xxxx", settings.GetHostName());
    EXPECT_TRUE(settings.IsDHCP());
    EXPECT_EQ("192.168.1.95", settings.GetAddress().ToString());
    EXPECT_FALSE(settings.HostNameChanged());
    EXPECT_FALSE(settings.AddressesChanged());
    settings.Apply();
    EXPECT_FALSE(dir.Exists("etc/hostname"));
}
