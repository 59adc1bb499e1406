/*
 * Checks PPSDevice, which reads 8-byte pulse records from a device file, here a FIFO, and hands
 * each one to a single listener. Records gives each pulse as two native int32 values, seconds then
 * nanoseconds. The fixture writes through a non-blocking writer that it opens lazily. The cases
 * cover batches, a partial tail, reading with no listener, records whose nanoseconds lie outside
 * the second, a listener that throws, and a failed open. They also cover reopening after end of
 * file, with its log lines and repeat counts.
 */
#include "ppsdevice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../../../common-c++/tests/support/devicetest.h"

using devicetest::PollUntil;

namespace {

typedef std::pair<int32_t, int32_t> Pulse;

// Lays out each pulse as 8 bytes in native byte order, seconds first; {7, 8} on a little-endian
// board gives 07 00 00 00 08 00 00 00.
std::string Records(const std::vector<Pulse>& pulses)
{
    std::string bytes;
    for (const Pulse& pulse : pulses) {
        char record[8];
        std::memcpy(record, &pulse.first, 4);
        std::memcpy(record + 4, &pulse.second, 4);
        bytes.append(record, sizeof record);
    }
    return bytes;
}

class Recorder : public PPSDevice::Listener {
public:
    void GotPPS(const struct timespec& pulse) override
    {
        // The pulse is stored before the throw, so the pulse that fails still shows in the list.
        pulses.emplace_back(static_cast<int32_t>(pulse.tv_sec), static_cast<int32_t>(pulse.tv_nsec));
        if (throw_once) {
            throw_once = false;
            throw std::runtime_error("listener failed");
        }
    }
    std::vector<Pulse> pulses;
    bool throw_once = false;
};

// The stand-in of the board's device: a FIFO the test writes records into.
class PPSDeviceTest : public testing::Test {
protected:
    PPSDeviceTest()
    {
        // The FIFO lives in a fresh private directory, which the destructor removes after
        // unlinking the FIFO.
        char dir[] = "/tmp/ppsdevice-XXXXXX";
        if (!::mkdtemp(dir))
            throw std::runtime_error("mkdtemp");
        dir_ = dir;
        path_ = dir_ + "/nivar-pps";
        if (::mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo");
    }
    ~PPSDeviceTest() override
    {
        if (writer_ >= 0)
            ::close(writer_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    void Send(const std::string& bytes)
    {
        if (writer_ < 0)
            writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer_, 0);
        // The whole batch must go in one write so that the device sees it as one read.
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(writer_, bytes.data(), bytes.size()));
    }

    std::string dir_;
    std::string path_;
    int writer_ = -1;
    Recorder recorder;
};

}  // namespace

TEST_F(PPSDeviceTest, EveryWholeRecordOfABatchInOrder)
{
    PPSDevice device(path_, false);
    EXPECT_TRUE(device.IsRegistered());
    // SetListener returns the listener it replaces, null on a new device.
    EXPECT_EQ(nullptr, device.SetListener(&recorder));
    EXPECT_EQ(&recorder, device.GetListener());
    // Negative seconds pass through unchanged; only the nanoseconds are checked.
    const std::vector<Pulse> batch = {{1700000000, 0}, {1700000001, 999999999}, {-5, 17}};
    Send(Records(batch));
    ASSERT_TRUE(PollUntil([&] { return recorder.pulses.size() >= 3; }));
    EXPECT_EQ(batch, recorder.pulses);
}

TEST_F(PPSDeviceTest, PartialTailIsDroppedNotKept)
{
    PPSDevice device(path_, false);
    device.SetListener(&recorder);
    // The four stray bytes are half a record; they are dropped, so {20, 3} later arrives whole
    // rather than being joined to the stale half.
    Send(Records({{10, 1}, {11, 2}}) + std::string("\x0c\0\0\0", 4));
    ASSERT_TRUE(PollUntil([&] { return recorder.pulses.size() >= 2; }));
    Send(Records({{20, 3}}));
    ASSERT_TRUE(PollUntil([&] { return recorder.pulses.size() >= 3; }));
    EXPECT_EQ((std::vector<Pulse>{{10, 1}, {11, 2}, {20, 3}}), recorder.pulses);
}

TEST_F(PPSDeviceTest, WithoutListenerRecordsAreConsumed)
{
    PPSDevice device(path_, false);
    Send(Records({{1, 1}, {2, 2}}));
    // No bytes left pending shows the device read the records without a listener; the listener
    // added later sees only what comes after.
    ASSERT_TRUE(PollUntil([&] {
        int pending = -1;
        return ::ioctl(device.GetFd(), FIONREAD, &pending) == 0 && pending == 0;
    }));
    device.SetListener(&recorder);
    Send(Records({{3, 3}}));
    ASSERT_TRUE(PollUntil([&] { return !recorder.pulses.empty(); }));
    EXPECT_EQ((std::vector<Pulse>{{3, 3}}), recorder.pulses);
}

// Garbage on the device: every record whose nanoseconds lie outside the
// second is dropped, the first with a line, the rest counted.
TEST_F(PPSDeviceTest, GarbageRecordsAreDroppedWithOneLineAndACount)
{
    auto device = std::make_unique<PPSDevice>(path_, false);
    device->SetListener(&recorder);
    // Of these, {1, -1}, {2, 1000000000} and the 1000 records with negative nanoseconds are
    // dropped, 1002 in all, while {3, 999999999} and {4, 0} pass. The first drop is printed at
    // once and the other 1001 are counted; the last dropped value is INT32_MIN + 999 =
    // -2147482649.
    std::vector<Pulse> batch = {{1, -1}, {2, 1000000000}, {3, 999999999}};
    for (int32_t i = 0; i < 1000; ++i)
        batch.emplace_back(i, INT32_MIN + i);
    batch.emplace_back(4, 0);
    testing::internal::CaptureStdout();
    Send(Records(batch));
    PollUntil([&] { return recorder.pulses.size() >= 2; });
    EXPECT_EQ("PPSDevice: " + path_ + ": pulse record with nanoseconds -1 dropped\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ((std::vector<Pulse>{{3, 999999999}, {4, 0}}), recorder.pulses);

    testing::internal::CaptureStdout();
    // The count of repeated drops is printed when the device is destroyed.
    device.reset();
    EXPECT_EQ("PPSDevice: " + path_ + ": pulse record with nanoseconds -2147482649 dropped (repeated 1001 more times)\n",
              testing::internal::GetCapturedStdout());
}

TEST_F(PPSDeviceTest, HandleRecordTakesOneRecordFromAnyPosition)
{
    PPSDevice device(path_, false);
    device.SetListener(&recorder);
    // One byte in, so the record is not aligned.
    const std::string bytes = "x" + Records({{7, 8}}) + "abc";
    const char* begin = bytes.data() + 1;
    const char* end = bytes.data() + bytes.size();
    // The record starts one byte in, so it is not aligned; one call takes exactly 8 bytes, and the
    // 3 bytes left, too few for a record, are all taken by the next call.
    const char* next = device.HandleRecord(begin, end);
    EXPECT_EQ(begin + 8, next);
    EXPECT_EQ(end, device.HandleRecord(next, end));
    EXPECT_EQ((std::vector<Pulse>{{7, 8}}), recorder.pulses);
}

TEST_F(PPSDeviceTest, ListenerErrorIsReportedAndReadingGoesOn)
{
    PPSDevice device(path_, false);
    device.SetListener(&recorder);
    // The throw on {1, 1} also loses {2, 2} from the same write; the error is printed and the
    // device stays registered for the next write.
    recorder.throw_once = true;
    testing::internal::CaptureStdout();
    Send(Records({{1, 1}, {2, 2}}));
    ASSERT_TRUE(PollUntil([&] { return !recorder.pulses.empty(); }));
    Send(Records({{3, 3}}));
    PollUntil([&] { return recorder.pulses.size() >= 2; });
    EXPECT_EQ("PPSDevice::HandleRead(): ERROR: listener failed\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ((std::vector<Pulse>{{1, 1}, {3, 3}}), recorder.pulses);
    EXPECT_TRUE(device.IsRegistered());
}

TEST_F(PPSDeviceTest, OpenFailureReachesTheCreator)
{
    try {
        // A failed open throws ErrnoError out of the constructor, its message holding the path and
        // the system's error text.
        PPSDevice device(dir_ + "/missing", false);
        FAIL() << "no error";
    } catch (const ErrnoError& e) {
        EXPECT_EQ("StreamFile: Unable to open " + dir_ + "/missing: No such file or directory", std::string(e.what()));
    }
}

TEST_F(PPSDeviceTest, DescriptorIsCloseOnExec)
{
    PPSDevice device(path_, false);
    EXPECT_TRUE(::fcntl(device.GetFd(), F_GETFD) & FD_CLOEXEC);
}

// A device that reaches its end (or fails) is closed and opened again a
// second later; its pulses come back.
TEST_F(PPSDeviceTest, DeviceThatEndsIsOpenedAgain)
{
    // Closing the master end of a pseudo-terminal gives its reader end of file; the link is then
    // pointed at the FIFO so the reopen by path finds a live device.
    devicetest::PtyPair pty;
    pty.MakeRaw();
    devicetest::DeviceLink link;
    link.PointTo(pty.SlavePath());
    PPSDevice device(link.Path(), false);
    device.SetListener(&recorder);
    link.PointTo(path_);
    testing::internal::CaptureStdout();
    pty.CloseMaster();
    ASSERT_TRUE(PollUntil([&] { return !device.IsOpen(); }));
    EXPECT_FALSE(device.IsRegistered());
    ASSERT_TRUE(PollUntil([&] { return device.IsOpen(); }));
    EXPECT_TRUE(device.IsRegistered());
    Send(Records({{5, 6}}));
    ASSERT_TRUE(PollUntil([&] { return !recorder.pulses.empty(); }));
    EXPECT_EQ((std::vector<Pulse>{{5, 6}}), recorder.pulses);
    EXPECT_EQ("PPSDevice: " + link.Path() + ": end of file; closed, opened again in 1 s\n" +
                  "PPSDevice: " + link.Path() + ": open again\n",
              testing::internal::GetCapturedStdout());
}

// A pulse shows the device works: after its next loss it is opened again as
// soon as after the first. A device that sent nothing waits longer.
TEST_F(PPSDeviceTest, APulseMakesTheNextWaitAsShortAsTheFirst)
{
    // Runs once with a pulse between the two losses and once without: the wait after the second
    // loss is 1 s after a pulse and 2 s without. The second occurrence of each message is folded
    // into a repeat count.
    for (const bool pulsed : {true, false}) {
        SCOPED_TRACE(pulsed ? "pulsed" : "no pulse");
        devicetest::PtyThatGoesTwice pty;
        testing::internal::CaptureStdout();
        {
            Recorder pulses;
            PPSDevice device(pty.Path(), false);
            device.SetListener(&pulses);
            EXPECT_TRUE(pty.LoseTwice(device, [&](devicetest::PtyPair& on) {
                if (pulsed)
                    on.Send(Records({{5, 6}}));
                return !pulsed || PollUntil([&] { return !pulses.pulses.empty(); });
            }));
        }
        const std::string name = "PPSDevice: " + pty.Path();
        EXPECT_EQ(name + ": end of file; closed, opened again in 1 s\n" + name + ": open again\n" + name +
                      ": end of file; closed, opened again in " + (pulsed ? "1" : "2") +
                      " s (repeated 1 more time)\n" + name + ": open again (repeated 1 more time)\n",
                  testing::internal::GetCapturedStdout());
    }
}
