// The methane driver finds a head through the sandbox's avahi-daemon: a fake
// head on this namespace's addresses, announced as _nivar-nv5630._tcp, is
// reached over br0's link-local IPv6 address, asked for its data lines, and
// its golden stream gives the golden records.
#include "ch4device.h"

#include <cstdlib>
#include <netinet/in.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../common-c++/tests/support/devicetest.h"
#include "../support/fakehead.h"
#include "bonjourclient.h"

namespace {

class Records : public CH4DeviceListener {
public:
    void GotCH4Record(const DataRecord& record) override { text += fakehead::RecordText(record) + "\n"; }
    std::string text;
};

TEST(HeadByDnsSd, TheAnnouncedHeadIsReachedOverLinkLocalIPv6AndItsLinesBecomeRecords)
{
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    fakehead::FakeHead head(true);
    BonjourResolver announcer_errors;
    BonjourClient announcer(&announcer_errors);
    announcer.Register("NV5630 Sandbox", Head::kServiceType, "local", head.port, {{"model", "nv5630"}});

    Records records;
    CH4Device device(false);
    device.SetListener(&records);
    // Asked for before the head is resolved: the retries find it.
    device.Connect("nv5630 sandbox");
    ASSERT_TRUE(head.WaitForConnections(1));
    EXPECT_TRUE(IN6_IS_ADDR_LINKLOCAL(&head.peers[0].sin6_addr));
    ASSERT_TRUE(fakehead::Turn([&] { return device.GetHead().IsConnected(); }));
    ASSERT_TRUE(fakehead::Turn([&] { return head.Received() == CH4Device::kOutputRequest; }));

    ASSERT_TRUE(head.Send(devicetest::DecodeStream(devicetest::ReadFile(STATION_TEST_DIR "/data/head_lines.txt"))));
    const std::string expected = devicetest::ReadFile(STATION_TEST_DIR "/data/head_lines.records");
    ASSERT_TRUE(fakehead::Turn([&] { return records.text.size() >= expected.size(); })) << records.text;
    EXPECT_EQ(expected, records.text);

    // Closed: the head sees the end and no new connection follows.
    device.GetHead().Close();
    ASSERT_TRUE(fakehead::Turn([&] { return head.PeerClosed(); }));
}

}  // namespace
