// The back-off of a lost device, on the loop's own timers. This program is
// linked with --wrap=gettimeofday: seconds pass at once.
#include "devicerecovery.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../../../common-c++/tests/support/coutcapture.h"
#include "../../../common-c++/tests/support/fakeclock.h"

namespace {

// A device as its owner sees it: opened by the recovery, and lost when the
// test says so, from the loop as a hang-up would be.
class Device {
public:
    Device() : recovery("GPSDevice: /dev/ttyO2", [this] { Open(); }) {}

    void Open()
    {
        ++opens;
        if (!openable)
            throw std::runtime_error("LinuxTTY: Unable to open tty device: /dev/ttyO2: No such file or directory");
        open = true;
        if (fails_at_once)
            hang_up_due = true;
    }
    void HangUp()
    {
        open = false;
        hang_up_due = false;
        recovery.Lost("hang-up");
    }
    // Seconds pass, each a turn of the loop; a device that fails at once
    // hangs up in the turn after it opened.
    void Pass(int seconds)
    {
        for (int step = 0; step < seconds; ++step) {
            g_fake_now.tv_sec += 1;
            PollProcessor::Instance()->Poll(0);
            if (hang_up_due)
                HangUp();
        }
    }

    DeviceRecovery recovery;
    int opens = 0;
    bool open = true;
    bool openable = true;
    bool fails_at_once = false;
    bool hang_up_due = false;
};

}  // namespace

// A port that opens and hangs up at once, for ever: it is tried after waits
// of 1, 2, 4, 8, 16 and then 30 s, not every second.
TEST(DeviceRecoveryTest, DeviceThatFailsAtOnceIsOpenedLessAndLessOften)
{
    CoutCapture printed;
    Device device;
    device.fails_at_once = true;
    PollProcessor::Instance()->Poll(0);
    device.HangUp();
    std::vector<int> waits = {device.recovery.Delay()};
    for (int seconds = 0; seconds < 120; ++seconds) {
        const int opens = device.opens;
        device.Pass(1);
        if (device.opens != opens)
            waits.push_back(device.recovery.Delay());
    }
    EXPECT_EQ((std::vector<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}), waits);
    EXPECT_EQ(7, device.opens);
    EXPECT_EQ(
        "GPSDevice: /dev/ttyO2: hang-up; closed, opened again in 1 s\n"
        "GPSDevice: /dev/ttyO2: open again\n"
        "GPSDevice: /dev/ttyO2: hang-up; closed, opened again in 30 s (repeated 5 more times)\n"
        "GPSDevice: /dev/ttyO2: open again (repeated 5 more times)\n"
        "GPSDevice: /dev/ttyO2: hang-up; closed, opened again in 30 s (repeated 2 more times)\n",
        printed.str());
}

// The waits start at 1 s again only once the device stayed up 30 s; up for
// less, its next loss waits longer than the last.
TEST(DeviceRecoveryTest, WaitsStartAfreshOnlyOnceTheDeviceStayedUp)
{
    struct Case {
        int up_seconds;
        int next_wait;
    };
    const Case cases[] = {{1, 4000}, {29, 4000}, {30, 1000}, {300, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.up_seconds);
        CoutCapture printed;
        Device device;
        device.HangUp();
        device.openable = false;
        device.Pass(1);
        EXPECT_EQ(2000, device.recovery.Delay());
        device.openable = true;
        device.Pass(2);
        ASSERT_TRUE(device.open);
        EXPECT_FALSE(device.recovery.Waiting());
        device.Pass(c.up_seconds);
        device.HangUp();
        EXPECT_EQ(c.next_wait, device.recovery.Delay());
        EXPECT_TRUE(device.recovery.Waiting());
        const int opens = device.opens;
        device.Pass(c.next_wait / 1000 - 1);
        EXPECT_EQ(opens, device.opens);
        device.Pass(1);
        EXPECT_EQ(opens + 1, device.opens);
    }
}
