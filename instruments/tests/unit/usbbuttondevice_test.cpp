/*
 * Checks UsbButtonDevice against a raw pty whose master plays the button. Bytes sent through the
 * master must become down, up and long notifications, in order, and other bytes are ignored. Lamp
 * commands must arrive on the master as single bytes. Other tests cover a device that never drains
 * its input and one that hangs up and comes back, where the lamp's last state is sent again and
 * the wait before reopening depends on whether a press was seen. Stdout is captured to check that
 * failures are reported once and then as a count.
 */
#include "usbbuttondevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>

#include <string>

#include "../../../common-c++/tests/support/devicetest.h"

using devicetest::PollUntil;
using devicetest::PtyPair;

namespace {

// Records each notification as its letter, so a whole sequence can be compared as one string.
class Recorder : public UsbButtonDevice::Listener {
public:
    void GotButtonDown() override { presses += 'D'; }
    void GotButtonUp() override { presses += 'U'; }
    void GotButtonLong() override { presses += 'L'; }
    std::string presses;
};

// The sandbox's button is a pty in raw mode whose master the test drives.
class UsbButtonDeviceTest : public testing::Test {
protected:
    // Made raw before any device opens it, so bytes such as NUL, 0xff or CR reach the device
    // unchanged.
    UsbButtonDeviceTest() { pty.MakeRaw(); }

    PtyPair pty;
    Recorder recorder;
};

}  // namespace

TEST_F(UsbButtonDeviceTest, ButtonBytesBecomeNotificationsInOrder)
{
    struct Case {
        std::string bytes;
        std::string presses;
    };
    // Each case lists the bytes sent and the letters expected back. Any byte other than D, U or L
    // makes no notification.
    const Case cases[] = {
        {"DUL", "DUL"},
        {"DxU", "DU"},
        {std::string("\0Y\xff" "L", 4), "L"},
        {std::string(40, 'D') + "U", std::string(40, 'D') + "U"},   // more than one read's worth
    };
    UsbButtonDevice device(pty.SlavePath());
    EXPECT_TRUE(device.IsRegistered());
    EXPECT_EQ(nullptr, device.SetListener(&recorder));
    for (const Case& c : cases) {
        recorder.presses.clear();
        pty.Send(c.bytes);
        // Waits only until as many letters as expected have arrived; any extra letter would then
        // show up in the comparison.
        PollUntil([&] { return recorder.presses.size() >= c.presses.size(); });
        EXPECT_EQ(c.presses, recorder.presses);
    }
}

TEST_F(UsbButtonDeviceTest, WithoutListenerBytesAreSkipped)
{
    UsbButtonDevice device(pty.SlavePath());
    pty.Send("DUL");
    // First waits until the bytes have reached the slave side.
    struct pollfd arrived = {pty.Slave(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&arrived, 1, 10000));
    // No bytes left unread means the device read "DUL" with no listener set, and so dropped it.
    ASSERT_TRUE(PollUntil([&] {
        int pending = -1;
        return ::ioctl(pty.Slave(), FIONREAD, &pending) == 0 && pending == 0;
    }));
    EXPECT_EQ(nullptr, device.SetListener(&recorder));
    pty.Send("U");
    ASSERT_TRUE(PollUntil([&] { return !recorder.presses.empty(); }));
    // Only "U" arrives: the earlier bytes were thrown away rather than kept for a later listener.
    EXPECT_EQ("U", recorder.presses);
    EXPECT_EQ(&recorder, device.SetListener(nullptr));
}

TEST_F(UsbButtonDeviceTest, LampCommandsReachTheDevice)
{
    UsbButtonDevice device(pty.SlavePath());
    EXPECT_TRUE(device.SendMounted());
    EXPECT_TRUE(device.SendUnmounted());
    EXPECT_TRUE(device.SendActivity());
    EXPECT_TRUE(device.SendE());
    std::string received;
    ASSERT_TRUE(PollUntil([&] {
        received += pty.Received();
        return received.size() >= 4;
    }));
    // Mounted, unmounted, activity and E go out as Y, N, A and E, in the order they were sent.
    EXPECT_EQ("YNAE", received);
}

// A device that never drains its input must not stall the daemon, nor
// fill its log: the failure is reported once until a send works again.
TEST_F(UsbButtonDeviceTest, UndrainedDeviceNeitherBlocksNorThrows)
{
    UsbButtonDevice device(pty.SlavePath());
    // Opened non-blocking and close-on-exec.
    EXPECT_TRUE(::fcntl(device.GetFd(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(device.GetFd(), F_GETFD) & FD_CLOEXEC);
    testing::internal::CaptureStdout();
    int sent = 0;
    // Sends until the pty's input queue is full and a write fails with EAGAIN. The cap only keeps
    // the test from looping for ever if no send ever fails.
    while (sent < 1000000 && device.SendActivity())
        ++sent;
    // Further sends keep failing, but the expected output shows only the first failure as a line.
    EXPECT_FALSE(device.SendActivity());
    EXPECT_FALSE(device.SendMounted());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(sent, 1000000);
    EXPECT_EQ("UsbButtonDevice: " + pty.SlavePath() + ": unable to send 'A': StreamFileBase: error in Write: " +
                  "Resource temporarily unavailable\n",
              out);
}

// A device that hangs up is closed and opened again a second later: the lamp
// shows the state it was last given, and presses come through again. Sends
// while it is away fail quietly.
TEST_F(UsbButtonDeviceTest, HungUpDeviceIsOpenedAgainWithItsLamp)
{
    devicetest::DeviceLink link;
    link.PointTo(pty.SlavePath());
    UsbButtonDevice device(link.Path());
    device.SetListener(&recorder);
    // Only Y and N are kept as the lamp's state; the A sent after it does not change it.
    EXPECT_TRUE(device.SendMounted());
    EXPECT_TRUE(device.SendActivity());

    PtyPair again;
    again.MakeRaw();
    link.PointTo(again.SlavePath());
    testing::internal::CaptureStdout();
    pty.CloseMaster();
    ASSERT_TRUE(PollUntil([&] { return !device.IsOpen(); }));
    // Both sends fail on the closed file. The expected output shows the first as its own line and
    // the second as "(repeated 1 more time)".
    EXPECT_FALSE(device.SendActivity());
    EXPECT_FALSE(device.SendActivity());
    ASSERT_TRUE(PollUntil([&] { return device.IsOpen(); }));
    std::string lamp;
    ASSERT_TRUE(PollUntil([&] {
        lamp += again.Received();
        return !lamp.empty();
    }));
    // After the reopen, exactly the lamp's last state, Y, is sent again; the activity byte is not.
    EXPECT_EQ("Y", lamp);
    again.Send("D");
    ASSERT_TRUE(PollUntil([&] { return !recorder.presses.empty(); }));
    EXPECT_EQ("D", recorder.presses);
    EXPECT_EQ("UsbButtonDevice: " + link.Path() + ": end of file; closed, opened again in 1 s\n" +
                  "UsbButtonDevice: " + link.Path() + ": unable to send 'A': StreamFileBase: file is closed\n" +
                  "UsbButtonDevice: " + link.Path() + ": unable to send 'A': StreamFileBase: file is closed" +
                  " (repeated 1 more time)\n" + "UsbButtonDevice: " + link.Path() + ": open again\n",
              testing::internal::GetCapturedStdout());
}

// A press shows the button works: after its next hang-up it is opened again
// as soon as after the first. A button that sent nothing waits longer.
TEST_F(UsbButtonDeviceTest, APressMakesTheNextWaitAsShortAsTheFirst)
{
    // Runs once with a press while the device is up and once without. Each run checks how long the
    // device waits before its second reopen.
    for (const bool pressed : {true, false}) {
        SCOPED_TRACE(pressed ? "pressed" : "not pressed");
        devicetest::PtyThatGoesTwice pty;
        testing::internal::CaptureStdout();
        {
            Recorder presses;
            UsbButtonDevice device(pty.Path());
            device.SetListener(&presses);
            // Takes the device away twice. The callback runs while the device is up; when pressed,
            // it waits until the D has been delivered.
            EXPECT_TRUE(pty.LoseTwice(device, [&](devicetest::PtyPair& on) {
                if (pressed)
                    on.Send("D");
                return !pressed || PollUntil([&] { return !presses.presses.empty(); });
            }));
        }
        const std::string name = "UsbButtonDevice: " + pty.Path();
        // The first wait is always 1 s; the second is 1 s after a press and 2 s without one.
        EXPECT_EQ(name + ": end of file; closed, opened again in 1 s\n" + name + ": open again\n" + name +
                      ": end of file; closed, opened again in " + (pressed ? "1" : "2") +
                      " s (repeated 1 more time)\n" + name + ": open again (repeated 1 more time)\n",
                  testing::internal::GetCapturedStdout());
    }
}
