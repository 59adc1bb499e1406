/*
 * Tests the tty wrappers on a pseudo-terminal pair from the device-test support. LinuxTTYControl
 * puts the port in raw mode while it lives, restores the earlier settings when destroyed, and
 * reports bad configs and failed line operations on stderr. LinuxTTYReader and LinuxTTYWriter are
 * poll items: the reader passes bytes to a listener, and the writer keeps a bounded queue. When
 * the master end closes, the port counts as hung up. The item then reports once and is
 * unregistered, or instead tells a lost handler that may delete it.
 */
#include "linuxtty.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../support/child.h"
#include "../support/devicetest.h"

using devicetest::PollUntil;
using devicetest::PtyPair;
using testing::HasSubstr;

namespace {

// Compares the four flag words, the output speed and only the VMIN and VTIME control characters;
// any other differences are ignored.
bool SameSettings(const struct termios& a, const struct termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b) &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // Resumes one byte after each match, so overlapping matches count: "aaa" holds "aa" twice.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Closes the master under a port item and returns what the item reported
// while the loop went on turning.
std::string MessagesAfterHangUp(PtyPair& pty, PollItem& item)
{
    // Capture starts before the hang-up so that whatever the item prints while handling it is
    // caught.
    testing::internal::CaptureStderr();
    pty.CloseMaster();
    const bool gone = PollUntil([&] { return !item.IsRegistered(); });
    // One more turn after the item has gone, so a second report would show up in the count.
    devicetest::TurnLoop();
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(gone);
    return messages;
}

class Collector : public LinuxTTYReader::Listener {
public:
    // Appends each read in arrival order, so the string is the whole stream seen so far.
    void GotTTYData(LinuxTTYReader*, const char* bytes, int length) override { data.append(bytes, length); }
    std::string data;
};

}  // namespace

TEST(LinuxTTYBase, OpenFailureNamesPathAndReason)
{
    try {
        LinuxTTYReader reader("/nonexistent/ttyX");
        FAIL() << "no error";
    } catch (const LinuxTTYBase::DeviceError& e) {
        // The message is the prefix, the path, and the system error text after a colon.
        EXPECT_STREQ("LinuxTTY: Unable to open tty device: /nonexistent/ttyX: No such file or directory", e.what());
    }
}

TEST(LinuxTTYBase, DescriptorsAreNonBlockingAndCloseOnExec)
{
    PtyPair pty;
    LinuxTTYControl control(pty.SlavePath());
    LinuxTTYReader reader(pty.SlavePath());
    LinuxTTYWriter writer(pty.SlavePath());
    // All three roles open non-blocking and close-on-exec; only the access mode differs by role,
    // as checked below.
    for (int fd : {control.Fileno(), reader.Fileno(), writer.Fileno()}) {
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    }
    EXPECT_EQ(O_RDONLY, ::fcntl(reader.Fileno(), F_GETFL) & O_ACCMODE);
    EXPECT_EQ(O_WRONLY, ::fcntl(writer.Fileno(), F_GETFL) & O_ACCMODE);
    EXPECT_EQ(O_RDWR, ::fcntl(control.Fileno(), F_GETFL) & O_ACCMODE);
}

// A daemon is a session leader without a terminal: opening a port must not
// make the port its controlling terminal.
TEST(LinuxTTYBase, PortNeverBecomesControllingTerminal)
{
    PtyPair pty;
    // setsid makes the child a session leader with no terminal, the case where opening a tty could
    // attach it; /dev/tty failing shows it did not.
    const ChildResult result = RunInChild([&] {
        ASSERT_GE(::setsid(), 0);
        LinuxTTYControl control(pty.SlavePath());
        EXPECT_LT(::open("/dev/tty", O_RDWR | O_CLOEXEC), 0);
    });
    EXPECT_CHILD_PASSED(result);
}

TEST(LinuxTTYControl, RawModeWhileAliveAndOldSettingsAfter)
{
    PtyPair pty;
    const struct termios before = pty.SlaveSettings();
    // The pty starts in canonical mode, so the checks below show the control changed it.
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        LinuxTTYControl control(pty.SlavePath());
        const struct termios raw = pty.SlaveSettings();
        EXPECT_EQ(0u, raw.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | ICRNL));
        EXPECT_EQ(0u, raw.c_oflag & OPOST);
        EXPECT_EQ(0u, raw.c_cflag & CRTSCTS);
        EXPECT_EQ(0u, raw.c_lflag & (ISIG | ICANON | ECHO | IEXTEN));
        EXPECT_EQ(0, raw.c_cc[VMIN]);
        EXPECT_EQ(0, raw.c_cc[VTIME]);
        // Character size and software flow control stay as they were.
        EXPECT_EQ(before.c_cflag & CSIZE, raw.c_cflag & CSIZE);
        EXPECT_EQ(before.c_iflag & (IXON | IXOFF), raw.c_iflag & (IXON | IXOFF));

        // Also changing rate and size makes the restore check cover settings SetConfig applied,
        // not only raw mode.
        LinuxTTYConfig config;
        config.baud = 300;
        config.data_bits = 7;
        ASSERT_TRUE(control.SetConfig(config));
    }
    // Leaving the scope destroyed the control, which put back everything it found.
    EXPECT_TRUE(SameSettings(before, pty.SlaveSettings()));
}

TEST(LinuxTTYControl, DeviceWithoutSettingsIsRefused)
{
    char path[] = "/tmp/linuxtty-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    try {
        // A regular file has no terminal settings, so the constructor throws; only the start of
        // the message is checked.
        LinuxTTYControl control(path);
        ADD_FAILURE() << "no error";
    } catch (const LinuxTTYBase::DeviceError& e) {
        EXPECT_THAT(e.what(), HasSubstr(std::string("LinuxTTY: Unable to read settings for tty device: ") + path));
    }
    ::unlink(path);
}

TEST(LinuxTTYControl, InvalidConfigIsReportedInOrderAndChangesNothing)
{
    struct Case {
        int baud, data_bits, stop_bits, parity;
        const char* message;
    };
    // Each invalid field makes SetConfig return false, print one line and leave the settings
    // untouched. The last case has all four fields bad yet names only the baud rate, so the checks
    // run baud, data bits, stop bits, parity and stop at the first failure.
    const Case cases[] = {
        {14400, 8, 1, 0, "LinuxTTYControl: Invalid baud rate: 14400\n"},
        {9600, 9, 1, 0, "LinuxTTYControl: Invalid number of data bits: 9\n"},
        {9600, 8, 3, 0, "LinuxTTYControl: Invalid number of stop bits: 3\n"},
        {9600, 8, 1, 5, "LinuxTTYControl: Invalid parity: 5\n"},
        {9600, 8, 1, -1, "LinuxTTYControl: Invalid parity: -1\n"},
        {14400, 9, 3, 5, "LinuxTTYControl: Invalid baud rate: 14400\n"},
    };
    PtyPair pty;
    LinuxTTYControl control(pty.SlavePath());
    const struct termios before = pty.SlaveSettings();
    for (const Case& c : cases) {
        LinuxTTYConfig config;
        config.baud = c.baud;
        config.data_bits = c.data_bits;
        config.stop_bits = c.stop_bits;
        config.parity = c.parity;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(control.SetConfig(config));
        EXPECT_EQ(c.message, testing::internal::GetCapturedStderr());
        EXPECT_TRUE(SameSettings(before, pty.SlaveSettings()));
    }
}

TEST(LinuxTTYControl, SetConfigClearsLocalLine)
{
    PtyPair pty;
    LinuxTTYControl control(pty.SlavePath());
    struct termios settings = pty.SlaveSettings();
    // CLOCAL is set from outside, behind the control's back.
    settings.c_cflag |= CLOCAL;
    ASSERT_EQ(0, ::tcsetattr(pty.Slave(), TCSANOW, &settings));
    // Even a default config clears CLOCAL when applied.
    ASSERT_TRUE(control.SetConfig(LinuxTTYConfig()));
    EXPECT_EQ(0u, pty.SlaveSettings().c_cflag & CLOCAL);
}

TEST(LinuxTTYControl, ModemLinesUnderHardwareFlowControlAreLeftAlone)
{
    PtyPair pty;
    LinuxTTYControl control(pty.SlavePath());
    LinuxTTYConfig config;
    config.rts_cts = true;
    ASSERT_TRUE(control.SetConfig(config));
    LinuxTTYLineStatus lines;
    lines.rts = true;
    testing::internal::CaptureStderr();
    // Under hardware flow control RTS is not driven by hand: the call fails without printing
    // anything, unlike the plain pty case below.
    EXPECT_FALSE(control.SetModemLines(lines));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// A pty has no modem lines or counters: each failure is reported, not thrown.
TEST(LinuxTTYControl, LineOperationsReportFailures)
{
    PtyPair pty;
    LinuxTTYControl control(pty.SlavePath());
    LinuxTTYLineStatus lines;
    lines.rts = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(control.SetModemLines(lines));
    const LinuxTTYLineStatus status = control.GetLineStatus();
    const LinuxTTYCounters counters = control.GetLineCounters();
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_THAT(messages, HasSubstr("LinuxTTYControl: Unable to set RTS: "));
    EXPECT_THAT(messages, HasSubstr("LinuxTTYControl: Unable to read line status: "));
    EXPECT_THAT(messages, HasSubstr("LinuxTTYControl: Unable to read line counters: "));
    // After failed reads every status line is false and every counter zero.
    EXPECT_FALSE(status.rts || status.dtr || status.cts || status.dsr);
    EXPECT_EQ(0u, counters.rx + counters.tx + counters.brk + counters.buf_overrun);
}

TEST(LinuxTTYReader, HandsBytesToListenerOrDiscardsThem)
{
    PtyPair pty;
    pty.MakeRaw();
    LinuxTTYReader reader(pty.SlavePath());
    EXPECT_TRUE(reader.IsRegistered());
    // The reader registers on construction and asks only for input.
    EXPECT_EQ(POLLIN, reader.GetEvents());

    pty.Send("unheard");
    // Waits up to 10 s for the bytes to reach the slave, so the drain check below cannot pass
    // before they arrive.
    struct pollfd arrived = {pty.Slave(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&arrived, 1, 10000));
    // With no listener set, the reader still reads the bytes and drops them, leaving nothing
    // pending on the slave.
    ASSERT_TRUE(PollUntil([&] {
        int pending = 0;
        return ::ioctl(pty.Slave(), FIONREAD, &pending) == 0 && pending == 0;
    }));
    Collector collector;
    reader.SetListener(&collector);
    // The explicit length keeps the exact 9 bytes; in raw mode they arrive unchanged, the trailing
    // CR LF included.
    pty.Send(std::string("\x02heard\x03\r\n", 9));
    // The bytes may come in several reads, so this waits until all 9 have been collected.
    ASSERT_TRUE(PollUntil([&] { return collector.data.size() >= 9; }));
    EXPECT_EQ(std::string("\x02heard\x03\r\n", 9), collector.data);
}

TEST(LinuxTTYReader, HungUpPortIsReportedOnceAndNoLongerPolled)
{
    PtyPair pty;
    pty.MakeRaw();
    LinuxTTYReader reader(pty.SlavePath());
    Collector collector;
    reader.SetListener(&collector);
    const std::string messages = MessagesAfterHangUp(pty, reader);
    // Exactly one report, with the port's path, even though the loop turned again afterwards.
    EXPECT_EQ(1u, Count(messages, "LinuxTTYReader: " + pty.SlavePath() + ": hang-up; port no longer used"));
    EXPECT_EQ("", collector.data);
}

TEST(LinuxTTYWriter, QueueIsBoundedAndDrainsToThePort)
{
    PtyPair pty;
    pty.MakeRaw();
    LinuxTTYWriter writer(pty.SlavePath());
    EXPECT_TRUE(writer.IsRegistered());
    // A writer with nothing queued asks poll() for no events.
    EXPECT_EQ(0, writer.GetEvents());

    const std::string bytes(5000, 'x');
    // The queue holds 4096 bytes: 4096 of the 5000 are taken and the rest refused, and while the
    // queue is full a write takes nothing.
    EXPECT_EQ(4096, writer.Write(bytes));
    EXPECT_EQ(0, writer.Write(bytes));
    // Queued bytes make the writer ask for POLLOUT until they are written.
    EXPECT_EQ(POLLOUT, writer.GetEvents());

    std::string received;
    ASSERT_TRUE(PollUntil([&] {
        // Received may return part of the data, so the pieces are gathered until all 4096 are in.
        received += pty.Received();
        return received.size() >= 4096;
    }));
    EXPECT_EQ(std::string(4096, 'x'), received);
    // Once drained, the writer asks for no events again, and its queue accepts new bytes.
    ASSERT_TRUE(PollUntil([&] { return writer.GetEvents() == 0; }));
    EXPECT_EQ(3, writer.Write("abc"));
}

TEST(LinuxTTYWriter, HungUpPortIsReportedOnceAndNoLongerPolled)
{
    PtyPair pty;
    pty.MakeRaw();
    LinuxTTYWriter writer(pty.SlavePath());
    writer.Write("lost");
    const std::string messages = MessagesAfterHangUp(pty, writer);
    // Only the prefix is counted, as the reason text after it may vary.
    EXPECT_EQ(1u, Count(messages, "LinuxTTYWriter: " + pty.SlavePath() + ":"));
}

// With a lost handler the owner is told instead, once, and may delete the
// item from the handler. A writer whose port is gone takes nothing more.
TEST(LinuxTTYPollItem, LostHandlerIsToldOnceAndMayDeleteTheItem)
{
    for (const bool reader_side : {true, false}) {
        SCOPED_TRACE(reader_side ? "reader" : "writer");
        PtyPair pty;
        pty.MakeRaw();
        // The unique_ptr owns either kind, and the writer's raw pointer is kept to query it after
        // loss.
        std::unique_ptr<LinuxTTYPollItem> item;
        LinuxTTYWriter* writer = nullptr;
        if (reader_side) {
            item = std::make_unique<LinuxTTYReader>(pty.SlavePath());
        } else {
            writer = new LinuxTTYWriter(pty.SlavePath());
            item.reset(writer);
            EXPECT_EQ(4, writer->Write("kept"));
        }
        std::vector<std::string> told;
        // The reader side resets item inside the handler, which deletes the item during its own
        // callback.
        bool keep = !reader_side;   // the writer is kept to be written to
        item->SetLostHandler([&](const std::string& why) {
            told.push_back(why);
            if (!keep)
                item.reset();
        });
        testing::internal::CaptureStderr();
        pty.CloseMaster();
        ASSERT_TRUE(PollUntil([&] { return !told.empty(); }));
        devicetest::TurnLoop();
        // With a lost handler set, nothing is printed on stderr.
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        // The writer with bytes queued learns it when it writes.
        EXPECT_EQ(std::vector<std::string>{reader_side ? "hang-up" : "write failed: Input/output error"}, told);
        if (writer) {
            EXPECT_TRUE(writer->IsLost());
            EXPECT_FALSE(writer->IsRegistered());
            // A lost writer takes no more bytes.
            EXPECT_EQ(0, writer->Write("lost"));
        } else {
            EXPECT_EQ(nullptr, item);
        }
    }
}
