// Line settings as a real UART keeps them. A pty forces 8 data bits and no
// parity, so this program wraps tcsetattr() and tcgetattr() at link time:
// settings applied to a descriptor read back whole, as from a serial port.
#include "linuxtty.h"

#include <gtest/gtest.h>

#include <map>

#include "../support/devicetest.h"

using devicetest::PtyPair;

namespace {
// Holds the settings from the last successful tcsetattr on each descriptor; the fixture clears it
// so that a reused descriptor number does not inherit another test's settings.
std::map<int, struct termios> g_kept;
}

extern "C" {
int __real_tcsetattr(int fd, int when, const struct termios* settings);
int __real_tcgetattr(int fd, struct termios* settings);

int __wrap_tcsetattr(int fd, int when, const struct termios* settings)
{
    // The real call runs first, and only a success is recorded, so a refused change is never read
    // back.
    const int result = __real_tcsetattr(fd, when, settings);
    if (result == 0)
        g_kept[fd] = *settings;
    return result;
}

int __wrap_tcgetattr(int fd, struct termios* settings)
{
    // The real call still runs so that errors on bad descriptors come from the kernel; the kept
    // settings replace the pty's only when it succeeded.
    const int result = __real_tcgetattr(fd, settings);
    const auto kept = g_kept.find(fd);
    if (result == 0 && kept != g_kept.end())
        *settings = kept->second;
    return result;
}
}

class UartSettings : public testing::Test {
protected:
    UartSettings() { g_kept.clear(); }
    PtyPair pty;
};

TEST_F(UartSettings, ConfigRoundTrip)
{
    struct Case {
        LinuxTTYConfig set;
        int parity_read;
        tcflag_t cflag_set;
    };
    // The fields go in this order: baud, stop bits, parity, data bits, then software and hardware
    // flow control. Parity 1 sets PARENB and 2 adds PARODD; 3 and 4 are accepted but set neither
    // bit, so they read back as 0.
    const Case cases[] = {
        {{9600, 2, 1, 7, true, false}, 1, CS7 | CSTOPB | PARENB},
        {{57600, 1, 0, 8, false, true}, 0, CS8 | CRTSCTS},
        {{300, 1, 2, 8, false, false}, 2, CS8 | PARENB | PARODD},
        {{115200, 1, 3, 8, false, false}, 0, CS8},
        {{1200, 2, 4, 7, false, false}, 0, CS7 | CSTOPB},
    };
    LinuxTTYControl control(pty.SlavePath());
    for (const Case& c : cases) {
        ASSERT_TRUE(control.SetConfig(c.set));
        const LinuxTTYConfig got = control.GetConfig();
        EXPECT_EQ(c.set.baud, got.baud);
        EXPECT_EQ(c.set.stop_bits, got.stop_bits);
        EXPECT_EQ(c.parity_read, got.parity);
        EXPECT_EQ(c.set.data_bits, got.data_bits);
        EXPECT_EQ(c.set.xon_xoff, got.xon_xoff);
        EXPECT_EQ(c.set.rts_cts, got.rts_cts);

        struct termios settings;
        ASSERT_EQ(0, ::tcgetattr(control.Fileno(), &settings));
        // CLOCAL is in the mask but never expected, so every SetConfig leaves it clear.
        EXPECT_EQ(c.cflag_set, settings.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS | CLOCAL));
        EXPECT_EQ(c.set.xon_xoff ? (IXON | IXOFF) : 0u, settings.c_iflag & (IXON | IXOFF));
        EXPECT_EQ(cfgetispeed(&settings), cfgetospeed(&settings));
    }
}

TEST_F(UartSettings, OtherRatesAndSizesReadAsZero)
{
    LinuxTTYControl control(pty.SlavePath());
    struct termios settings;
    ASSERT_EQ(0, ::tcgetattr(control.Fileno(), &settings));
    for (tcflag_t size : {CS5, CS6}) {
        settings.c_cflag = (settings.c_cflag & ~CSIZE) | size;
        cfsetspeed(&settings, B230400);
        // Written straight into the map, bypassing tcsetattr, so GetConfig meets settings
        // SetConfig would never make; 230400 and 5 or 6 data bits all read as 0.
        g_kept[control.Fileno()] = settings;   // as the port would report it
        const LinuxTTYConfig got = control.GetConfig();
        EXPECT_EQ(0, got.baud);
        EXPECT_EQ(0, got.data_bits);
    }
}

// Only one of the two flags is enough to report software flow control.
TEST_F(UartSettings, EitherSoftwareFlowFlagCounts)
{
    LinuxTTYControl control(pty.SlavePath());
    struct termios settings;
    ASSERT_EQ(0, ::tcgetattr(control.Fileno(), &settings));
    for (tcflag_t flag : {IXON, IXOFF}) {
        // Each pass sets exactly one of IXON and IXOFF and clears the other.
        settings.c_iflag = (settings.c_iflag & ~(IXON | IXOFF)) | flag;
        g_kept[control.Fileno()] = settings;
        EXPECT_TRUE(control.GetConfig().xon_xoff);
    }
}
