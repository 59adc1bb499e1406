// Interfaces on a bridge and a veth pair, and the host name, in network and
// UTS namespaces that this program makes for itself (with a sysfs of its own,
// so that "/sys/class/net/" shows them).
#include "networkinterface.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

namespace {

// Runs a shell command and fails the test, showing the command, when its exit status is not zero.
void RunCommand(const std::string& command)
{
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

// Sets up the namespaces once for the whole suite; unshare applies to the process, so every later
// test in this program runs inside them.
class BridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The new mount, network and UTS namespaces need root; the flag is set only once unshare
        // has succeeded.
        ASSERT_EQ(0, unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS)) << "needs to run as root";
        in_own_namespaces_ = true;
        // Marks every mount private first, so that the sysfs mounted next stays in this namespace,
        // then mounts a sysfs of its own so that it lists this namespace's interfaces.
        ASSERT_EQ(0, mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
        ASSERT_EQ(0, mount("sysfs", "/sys", "sysfs", 0, nullptr));
        RunCommand("ip link add tbr0 type bridge");
        RunCommand("ip link add tv0 type veth peer name tv1");
        // A MAC with leading zeros, so that the formatting of each byte as two lower-case hex
        // digits can be checked.
        RunCommand("ip link set tv0 address 02:0a:0b:0c:0d:0e");
        RunCommand("ip link set tv0 master tbr0");
        RunCommand("ip link set tbr0 up");
        RunCommand("ip link set tv0 up");
        RunCommand("ip addr add 10.9.8.7/24 dev tbr0");
        // tv1 stays down, and so does this namespace's lo.
    }

    // Nothing may run against this machine's own network and host name.
    void SetUp() override { ASSERT_TRUE(in_own_namespaces_); }

    // Static, so that it is shared by the fixture object each test gets; SetUp refuses to run a
    // test while it is false.
    static bool in_own_namespaces_;
};

bool BridgeTest::in_own_namespaces_ = false;

}  // namespace

TEST_F(BridgeTest, BridgeIsUpWithItsAddress)
{
    NetworkInterface bridge("tbr0");
    EXPECT_TRUE(bridge.up);
    EXPECT_GT(bridge.index, 0);
    EXPECT_TRUE(bridge.has_address);
    EXPECT_EQ("10.9.8.7", bridge.address.ToString());
    // Six bytes as two hex digits each, joined by five colons: 6 × 2 + 5 = 17.
    EXPECT_EQ(17u, bridge.mac.size());
    EXPECT_TRUE(bridge.is_bridge);
    EXPECT_FALSE(bridge.is_bridge_port);

    std::string id;
    EXPECT_TRUE(ReadBridgeId("tbr0", &id));
    EXPECT_FALSE(id.empty());
}

TEST_F(BridgeTest, PortNamesItsBridgeAndHasNoAddress)
{
    NetworkInterface port("tv0");
    EXPECT_TRUE(port.up);
    EXPECT_GT(port.index, 0);
    EXPECT_FALSE(port.has_address);
    EXPECT_EQ("0.0.0.0", port.address.ToString());
    EXPECT_EQ("02:0a:0b:0c:0d:0e", port.mac);   // leading zeros, lower case
    EXPECT_FALSE(port.is_bridge);
    EXPECT_TRUE(port.is_bridge_port);
    EXPECT_EQ("tbr0", port.bridge);
}

TEST_F(BridgeTest, DownInterfacesReportNothingButAreListed)
{
    for (const char* name : {"tv1", "lo"}) {
        NetworkInterface down(name);
        EXPECT_FALSE(down.up) << name;
        EXPECT_EQ(0, down.index) << name;
        EXPECT_EQ("", down.mac) << name;
        EXPECT_FALSE(down.is_bridge_port) << name;
    }
    // Down interfaces are listed all the same, in name order.
    EXPECT_EQ((std::vector<std::string>{"lo", "tbr0", "tv0", "tv1"}), ListNetworkInterfaces());
}

TEST_F(BridgeTest, BridgeStateListsItsPorts)
{
    NetworkBridge bridge("tbr0");
    bridge.Update();
    EXPECT_TRUE(bridge.is_bridge);
    EXPECT_FALSE(bridge.bridge_id.empty());
    EXPECT_EQ(std::vector<std::string>{"tv0"}, bridge.ports);

    NetworkBridge port("tv0");
    port.Update();
    EXPECT_FALSE(port.is_bridge);
    EXPECT_TRUE(port.ports.empty());
}

TEST_F(BridgeTest, HostNameIsSetOnlyWhenValid)
{
    EXPECT_TRUE(SetHostName("station-7"));
    EXPECT_EQ("station-7", GetHostName());
    EXPECT_FALSE(SetHostName("station 8"));
    // 65 characters is one more than the longest name allowed.
    EXPECT_FALSE(SetHostName(std::string(65, 'a')));
    EXPECT_EQ("station-7", GetHostName());
    // 32 + 1 + 31 = 64 characters, the longest name that is accepted.
    std::string longest = std::string(32, 'a') + "." + std::string(31, 'b');
    EXPECT_TRUE(SetHostName(longest));
    EXPECT_EQ(longest, GetHostName());
}
