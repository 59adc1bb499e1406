/*
 * Checks SonicDevice, which turns serial lines into data records for a listener. Each test opens a
 * SonicDevice on the slave of a PtyPair and checks what comes out: records through a Recorder,
 * echoed lines on stdout, errors on stderr, and the slave's termios settings. Some tests send
 * bytes through the pty master to exercise the device's own read path. Others call GotTTYData
 * directly through Feed, so they decide exactly how bytes are split across reads. The record text
 * is built with the classic locale, so results do not depend on the process locale.
 */
#include "sonicdevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "../../../common-c++/tests/support/devicetest.h"

using devicetest::PollUntil;
using devicetest::PtyPair;

namespace {

// One complete line: STX, comma-separated fields, ETX, two characters, then CR LF. Its length is
// 56 bytes. "\x03" and "11" are separate literals because a hex escape would also swallow the
// following digits.
const std::string kFrame = std::string("\x02") + "Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00," + "\x03" + "11\r\n";
// The text Recorder must produce for kFrame: the frame's numbers in order, with the four ain
// values and prt as 0.
const std::string kFrameRecord =
    "diag=0 u=0.013 v=0.048 w=0.008 sos=346.66 temp=25.19 ain1=0 ain2=0 ain3=0 ain4=0 prt=0";

// Turns each record into one comparable line and also tracks whether every record so far was
// untimed.
class Recorder : public SonicDevice::Listener {
public:
    void GotSonicRecord(const DataRecord& record) override
    {
        // labels[i] names values[i], so labels must stay in the same order as DataRecord::values.
        static const char* const labels[] = {" u=", " v=", " w=", " sos=", " temp=",
                                             " ain1=", " ain2=", " ain3=", " ain4=", " prt="};
        std::ostringstream line;
        // Imbuing the classic locale keeps '.' as the decimal point, so 0.013 never prints as
        // 0,013.
        line.imbue(std::locale::classic());
        line << "diag=" << record.diag;
        for (int i = 0; i < record.ValueCount(); ++i)
            line << labels[i] << record.values[i];
        records.push_back(line.str());
        // Stays true only while every record has zero seconds and nanoseconds and exactly ten
        // values; a single other record turns it false for good.
        untimed = untimed && record.seconds == 0 && record.nanoseconds == 0 && record.ValueCount() == 10;
    }
    std::vector<std::string> records;
    bool untimed = true;
};

class SonicDeviceTest : public testing::Test {
protected:
    // Bypasses the port: the device sees exactly these bytes as a single read, and the first
    // argument is passed as null.
    void Feed(SonicDevice& device, const std::string& bytes)
    {
        device.GotTTYData(nullptr, bytes.data(), static_cast<int>(bytes.size()));
    }

    PtyPair pty;
    Recorder recorder;
};

}  // namespace

// Runs a file of recorded frames through the real pty and the device's own read path, and compares
// every record against a file of expected records.
TEST_F(SonicDeviceTest, GoldenFramesThroughThePort)
{
    const std::string stream =
        devicetest::DecodeStream(devicetest::ReadFile(STATION_TEST_DIR "/data/sonic_frames.txt"));
    const std::vector<std::string> expected =
        devicetest::SplitLines(devicetest::ReadFile(STATION_TEST_DIR "/data/sonic_frames.records"));
    SonicDevice device(pty.SlavePath(), 57600, false);
    // SetListener returns the listener it replaced, which is null on a new device.
    EXPECT_EQ(nullptr, device.SetListener(&recorder));
    pty.Send(stream);
    // The file's last frame is good: once its record is in, all came through.
    PollUntil([&] { return recorder.records.size() >= expected.size(); });
    EXPECT_EQ(expected, recorder.records);
    // No time source is set up here, so every record must carry zero time.
    EXPECT_TRUE(recorder.untimed);
}

TEST_F(SonicDeviceTest, FramesSplitAcrossReadsAreJoined)
{
    SonicDevice device(pty.SlavePath(), 57600, false);
    device.SetListener(&recorder);
    // Cuts kFrame at every point from 1 to 55, so the device must join the parts each time. That
    // gives 55 records, and the byte-by-byte feed below adds one more, 56 in all.
    for (size_t split = 1; split < kFrame.size(); ++split) {
        Feed(device, kFrame.substr(0, split));
        Feed(device, kFrame.substr(split));
    }
    for (char byte : kFrame)
        Feed(device, std::string(1, byte));
    EXPECT_EQ(std::vector<std::string>(kFrame.size(), kFrameRecord), recorder.records);
}

TEST_F(SonicDeviceTest, EchoShowsEveryLineWithOrWithoutListener)
{
    // The third argument turns echo on: every line is printed, with STX and ETX shown as <STX> and
    // <ETX>, and CR LF or a lone CR ends the printed line.
    SonicDevice device(pty.SlavePath(), 57600, true);
    testing::internal::CaptureStdout();
    // Fed before any listener is set: both lines are echoed but make no record. The second line,
    // STX comma ETX '0' CR, is echoed as it is.
    Feed(device, kFrame + "\x02,\x03" "0\r");
    device.SetListener(&recorder);
    Feed(device, kFrame);
    EXPECT_EQ("Sonic: <STX>Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00,<ETX>11\n"
              "Sonic: <STX>,<ETX>0\n"
              "Sonic: <STX>Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00,<ETX>11\n",
              testing::internal::GetCapturedStdout());
    // Only the frame fed after SetListener becomes a record.
    EXPECT_EQ(std::vector<std::string>{kFrameRecord}, recorder.records);
}

TEST_F(SonicDeviceTest, OverlongLineIsDroppedWithOneMessage)
{
    SonicDevice device(pty.SlavePath(), 57600, true);
    device.SetListener(&recorder);
    testing::internal::CaptureStdout();
    // A line of exactly kMaxLine bytes is still accepted and echoed.
    Feed(device, std::string(SonicDevice::kMaxLine, 'a') + "\r");
    // This part has no terminator, so the overlong line runs through the next feed. It is dropped
    // once, at its CR, with one message. The expected text says 1024, so it assumes kMaxLine is
    // 1024.
    Feed(device, std::string(SonicDevice::kMaxLine + 1, 'b'));
    // The frame after the overlong line's CR starts fresh and is both echoed and recorded.
    Feed(device, std::string(5000, 'c') + "\r" + kFrame);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("Sonic: " + std::string(SonicDevice::kMaxLine, 'a') + "\n" +
                  "SonicDevice: " + pty.SlavePath() + ": line longer than 1024 bytes dropped\n" +
                  "Sonic: <STX>Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00,<ETX>11\n",
              out);
    EXPECT_EQ(std::vector<std::string>{kFrameRecord}, recorder.records);
}

TEST_F(SonicDeviceTest, ListenerCanBeReplacedAndRemoved)
{
    SonicDevice device(pty.SlavePath(), 57600, false);
    Recorder other;
    EXPECT_EQ(nullptr, device.SetListener(&recorder));
    Feed(device, kFrame);
    // Swapping returns the old listener, and from then on frames reach only the new one.
    EXPECT_EQ(&recorder, device.SetListener(&other));
    Feed(device, kFrame);
    EXPECT_EQ(&other, device.SetListener(nullptr));
    // With the listener removed, the frame is parsed but delivered nowhere, so neither count
    // rises.
    Feed(device, kFrame);
    EXPECT_EQ(1u, recorder.records.size());
    EXPECT_EQ(1u, other.records.size());
}

TEST_F(SonicDeviceTest, PortRunsAtTheGivenRateWhileOpen)
{
    // The slave's settings before the device opens, to check that closing the device puts them
    // back.
    const struct termios before = pty.SlaveSettings();
    {
        SonicDevice device(pty.SlavePath(), 57600, false);
        struct termios settings = pty.SlaveSettings();
        EXPECT_EQ(B57600, cfgetospeed(&settings));
        // The device sets 8 data bits, no parity, one stop bit, no hardware flow control, and
        // non-canonical input.
        EXPECT_EQ(CS8, settings.c_cflag & CSIZE);
        EXPECT_EQ(0u, settings.c_cflag & (PARENB | CSTOPB | CRTSCTS));
        EXPECT_EQ(0u, settings.c_lflag & ICANON);
        // SetBaud changes the rate on the open port at once.
        device.SetBaud(9600);
        settings = pty.SlaveSettings();
        EXPECT_EQ(B9600, cfgetospeed(&settings));
    }
    const struct termios after = pty.SlaveSettings();
    // Once the device is destroyed, the local flags and output speed are back to what they were.
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
}

TEST_F(SonicDeviceTest, RefusedRateFailsAndRestoresThePort)
{
    const struct termios before = pty.SlaveSettings();
    testing::internal::CaptureStderr();
    try {
        // 14400 is refused when the port is configured, so the constructor throws, after a line on
        // stderr.
        SonicDevice device(pty.SlavePath(), 14400, false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("Unable to configure Sonic: " + pty.SlavePath(), e.what());
    }
    EXPECT_EQ("LinuxTTYControl: Invalid baud rate: 14400\n", testing::internal::GetCapturedStderr());
    // Even a failed construction leaves the port's local flags as they were.
    EXPECT_EQ(before.c_lflag, pty.SlaveSettings().c_lflag);

    SonicDevice device(pty.SlavePath(), 57600, false);
    testing::internal::CaptureStderr();
    // Stderr is captured only to keep the refusal message out of the test output.
    EXPECT_THROW(device.SetBaud(0), std::runtime_error);
    testing::internal::GetCapturedStderr();
}

// A port that hangs up is closed and opened again a second later, at the
// rate set meanwhile; its frames come back.
TEST_F(SonicDeviceTest, HungUpPortIsOpenedAgainAtTheRateLastSet)
{
    // The device opens the link rather than the pty, so pointing the link at a second pty lets the
    // device's reopen find a live device.
    devicetest::DeviceLink link;
    link.PointTo(pty.SlavePath());
    SonicDevice device(link.Path(), 57600, false);
    device.SetListener(&recorder);
    pty.Send(kFrame);
    ASSERT_TRUE(PollUntil([&] { return recorder.records.size() == 1; }));

    PtyPair again;
    link.PointTo(again.SlavePath());
    testing::internal::CaptureStdout();
    // Closing the master makes the slave hang up, so the device closes its port.
    pty.CloseMaster();
    ASSERT_TRUE(PollUntil([&] { return !device.Port().IsOpen(); }));
    // Set while the port is closed: the rate is stored, GetBaud reports it, and it is applied at
    // the reopen.
    device.SetBaud(9600);
    EXPECT_EQ(9600, device.GetBaud());
    ASSERT_TRUE(PollUntil([&] { return device.Port().IsOpen(); }));
    const struct termios settings = again.SlaveSettings();
    EXPECT_EQ(B9600, cfgetospeed(&settings));
    // The reopened port is configured afresh, not just opened.
    EXPECT_EQ(0u, settings.c_lflag & ICANON);
    again.Send(kFrame);
    ASSERT_TRUE(PollUntil([&] { return recorder.records.size() == 2; }));
    EXPECT_EQ("SonicDevice: " + link.Path() + ": hang-up; closed, opened again in 1 s\n" +
                  "SonicDevice: " + link.Path() + ": open again\n",
              testing::internal::GetCapturedStdout());

    // A rate the open port refuses fails as before and keeps the old one.
    testing::internal::CaptureStderr();
    // A rate the reopened port refuses throws, and GetBaud still reports 9600 afterwards.
    EXPECT_THROW(device.SetBaud(14400), std::runtime_error);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(9600, device.GetBaud());
}

TEST_F(SonicDeviceTest, LineStartsAfreshWhenTheListenerThrows)
{
    struct Failing : SonicDevice::Listener {
        // Every record it is given makes it throw.
        void GotSonicRecord(const DataRecord&) override { throw std::runtime_error("listener failed"); }
    } failing;
    SonicDevice device(pty.SlavePath(), 57600, false);
    device.SetListener(&failing);
    // The listener's exception comes out of GotTTYData to the caller.
    EXPECT_THROW(Feed(device, kFrame), std::runtime_error);
    device.SetListener(&recorder);
    Feed(device, kFrame);
    // Exactly one record shows the next frame was parsed from a fresh line, not joined to the
    // leftovers of the earlier one.
    EXPECT_EQ(std::vector<std::string>{kFrameRecord}, recorder.records);
}
