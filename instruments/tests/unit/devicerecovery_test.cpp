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
    // Counts in the order of the reports, so that the last line tells the
    // state: open at 61 s, closed and waiting at 120 s.
    EXPECT_EQ(
        "GPSDevice: /dev/ttyO2: hang-up; closed, opened again in 1 s\n"
        "GPSDevice: /dev/ttyO2: open again\n"
        "GPSDevice: /dev/ttyO2: open again (repeated 4 more times)\n"
        "GPSDevice: /dev/ttyO2: hang-up; closed, opened again in 30 s (repeated 5 more times)\n"
        "GPSDevice: /dev/ttyO2: open again (repeated 1 more time)\n"
        "GPSDevice: /dev/ttyO2: open again (repeated 1 more time)\n"
        "GPSDevice: /dev/ttyO2: hang-up; closed, opened again in 30 s (repeated 2 more times)\n",
        printed.str());
}

// The waits start at 1 s again once the device delivered a valid record,
// however briefly it was up, or once it stayed up 30 s; up for less without
// a record, its next loss waits longer than the last. Either way a device
// that then fails at once waits longer again.
TEST(DeviceRecoveryTest, WaitsStartAfreshOnceTheDeviceDeliveredOrStayedUp)
{
    struct Case {
        int up_seconds;
        bool delivered;
        int next_wait;
    };
    const Case cases[] = {{1, false, 4000}, {29, false, 4000}, {30, false, 1000}, {300, false, 1000},
                          {0, true, 1000},  {5, true, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.up_seconds) + (c.delivered ? " s up, delivered" : " s up"));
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
        if (c.delivered)
            device.recovery.Delivered();
        device.HangUp();
        EXPECT_EQ(c.next_wait, device.recovery.Delay());
        EXPECT_TRUE(device.recovery.Waiting());
        const int opens = device.opens;
        device.Pass(c.next_wait / 1000 - 1);
        EXPECT_EQ(opens, device.opens);
        device.fails_at_once = true;
        device.Pass(1);
        EXPECT_EQ(opens + 1, device.opens);
        EXPECT_EQ(2 * c.next_wait, device.recovery.Delay());
    }
}

// Lines of opposite states held back within one minute: whenever counts are
// printed, the one of the state the device is in comes last, so the log
// never ends on a state that is over. Here the device is back when the
// minute of its first loss ends, and its own minute ends only 15 s later;
// then it is back again when the program ends.
TEST(DeviceRecoveryTest, TheLastLineTellsTheStateTheDeviceIsIn)
{
    const std::string lost = "GPSDevice: /dev/ttyO2: hang-up; closed, opened again in ";
    const std::string failed =
        "GPSDevice: /dev/ttyO2: LinuxTTY: Unable to open tty device: /dev/ttyO2: No such file or directory; "
        "next try in ";
    const std::string back = "GPSDevice: /dev/ttyO2: open again";
    const std::string first_minute = lost + "1 s\n" +
                                     failed + "2 s\n" +
                                     failed + "8 s (repeated 2 more times)\n" +
                                     back + "\n" +
                                     lost + "16 s (repeated 1 more time)\n" +
                                     back + " (repeated 1 more time)\n";
    CoutCapture printed;
    {
        Device device;
        device.HangUp();
        device.openable = false;
        device.Pass(14);
        device.openable = true;
        device.Pass(1);
        ASSERT_TRUE(device.open);
        device.Pass(5);
        device.HangUp();
        device.Pass(16);
        ASSERT_TRUE(device.open);
        device.Pass(60 - 36);
        EXPECT_EQ(first_minute, printed.str());

        // Up long enough; then lost twice more, and back when the program
        // ends.
        device.Pass(20);
        device.HangUp();
        device.Pass(1);
        device.Pass(3);
        device.HangUp();
        device.Pass(2);
        ASSERT_TRUE(device.open);
        device.Pass(3);
    }
    EXPECT_EQ(first_minute +
              lost + "1 s (repeated 1 more time)\n" +
              back + "\n" +
              lost + "2 s (repeated 1 more time)\n" +
              back + " (repeated 1 more time)\n",
              printed.str());
}
