// The clock filter's arithmetic as a table of pulse and GPS times, and the
// calls that act on the clock, recorded instead of made (the linker wraps
// them for this program).
#include "clockdiscipline.h"

#include <gtest/gtest.h>

#include "runprogram.h"

#include <string>
#include <sys/timex.h>
#include <vector>

namespace {
// Each wrapped call below appends one text here, in call order; only the test that reads it clears
// it, so the calls made by earlier tests stay in it until then.
std::vector<std::string> g_calls;
}

extern "C" {
// The linker uses this in place of adjtimex. It records the mode bits and the frequency it was
// handed and returns 0, so the test never touches the system clock.
int __wrap_adjtimex(struct timex* settings)
{
    g_calls.push_back("adjtimex modes=" + std::to_string(settings->modes) +
                      " freq=" + std::to_string(settings->freq));
    return 0;
}
// RunProgramAndWait(const ProgramCommand&, int)
int __wrap__Z17RunProgramAndWaitRK14ProgramCommandi(const ProgramCommand& command, int)
{
    std::string call = "run";
    for (const std::string& argument : command.Arguments())
        call += " " + argument;
    g_calls.push_back(call);
    return 0;
}
// It always reports success, so raising privileges works under any user. The recorded uid shows
// whether the code under test returns to the user it started as.
int __wrap_seteuid(uid_t uid)
{
    g_calls.push_back("seteuid " + std::to_string(uid));
    return 0;
}
}

namespace {

// Holds one row of the table. The last three fields are the filter's readings after that row's
// Update.
struct Case {
    const char* what;
    long pulse_s, pulse_ns;   // the system time of the pulse
    long gps_s, gps_ns;       // the GPS second it belongs to
    bool result;
    // Checked only when result is true. When it is false the test expects the caller's variable to
    // keep the value it had.
    long frequency;           // when result
    int last, drift, integral;
};

// An arbitrary whole second. Every pulse and GPS time in the table is set relative to it.
const long kGPS = 1718454896;

// One filter through all rows, in order: each row starts from the state the
// rows before it left.
const Case kCases[] = {
    {"after a reset: first of a pair", kGPS, 300000, kGPS, 0, false, 0, 300000, 0, 0},
    {"second of the pair: minimum still 0, so a step", kGPS, 310000, kGPS, 0, true, 0, 310000, 0, 0},
    {"next pair starts from 310000", kGPS, 20000, kGPS, 0, false, 0, 20000, 0, 0},
    {"p 2000, i 100", kGPS, 25000, kGPS, 0, true, -136500, 25000, 20000, 20000},
    {"pulse 1.2 s after the second: reset and step", kGPS + 1, 200000000, kGPS, 0, true, 0, 0, 0, 0},
    {"pulse 0.3 s early: a sample, no reset", kGPS - 1, 700000000, kGPS, 0, false, 0, -300000000, 0, 0},
    {"minimum -0.3 s: clamped to -516222", kGPS, 1000, kGPS, 0, true, 33554430, 1000, -300000000,
     -300000000},
    {"9 ms", kGPS, 9000000, kGPS, 0, false, 0, 9000000, -300000000, -300000000},
    {"minimum 1000 from the last pair: p 100, i -1499995", kGPS, 9500000, kGPS, 0, true, 33554430, 9500000, 1000,
     -299999000},
    {"pulse 2 s early: reset", kGPS - 2, 0, kGPS, 0, true, 0, 0, 0, 0},
    {"9 ms after a reset", kGPS, 9000000, kGPS, 0, false, 0, 9000000, 0, 0},
    {"first pair after reset: 0", kGPS, 9100000, kGPS, 0, true, 0, 9100000, 0, 0},
    {"9 ms again", kGPS, 9000000, kGPS, 0, false, 0, 9000000, 0, 0},
    {"minimum 9000000: clamped to 516222", kGPS, 9200000, kGPS, 0, true, -33554430, 9200000, 9000000,
     9000000},
};

}  // namespace

// A single filter runs through every row, so the rows form one sequence of states and cannot be
// reordered or run on their own.
TEST(ClockDisciplineTest, OffsetTable)
{
    ClockDiscipline filter(false, 200, 10);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // A sentinel value. Update must leave it unchanged whenever it returns false.
        long frequency = 12345;
        const struct timespec pulse = {c.pulse_s, c.pulse_ns};
        const struct timespec gps = {c.gps_s, c.gps_ns};
        EXPECT_EQ(c.result, filter.Update(pulse, gps, frequency));
        EXPECT_EQ(c.result ? c.frequency : 12345, frequency);
        EXPECT_EQ(c.last, filter.Last());
        EXPECT_EQ(c.drift, filter.Drift());
        EXPECT_EQ(c.integral, filter.Integral());
    }
}

// Each pair of pulses 0.9 s early adds a large negative offset, so three pairs would take the
// integral past the limit. The frequency it yields is the clamped adjustment times 65, with the
// opposite sign: the table gives 516222 × 65 = 33554430 for a clamped offset of -0.3 s.
TEST(ClockDisciplineTest, IntegralIsClampedToOneSecond)
{
    ClockDiscipline filter(false, 200, 10);
    long frequency = 0;
    const struct timespec gps = {kGPS, 0};
    const struct timespec early = {kGPS - 1, 100000000};   // -0.9 s
    for (int pair = 0; pair < 3; ++pair) {
        filter.Update(early, gps, frequency);
        filter.Update(early, gps, frequency);
    }
    EXPECT_EQ(-ClockDiscipline::kIntegralLimit, filter.Integral());
    EXPECT_EQ(ClockDiscipline::kAdjustLimit * 65L, frequency);
}

// Only the second sample of each pair prints a line. In the second pair, adj 2100 is p 2000 plus i
// 100, and freq -136500 is -2100 × 65.
TEST(ClockDisciplineTest, VerboseFilterPrintsEachComputation)
{
    ClockDiscipline filter(true, 200, 10);
    long frequency = 0;
    const struct timespec gps = {kGPS, 0};
    // Uses gtest's internal capture, since the filter writes straight to stdout and not to a
    // stream it is given.
    testing::internal::CaptureStdout();
    filter.Update({kGPS, 300000}, gps, frequency);
    filter.Update({kGPS, 310000}, gps, frequency);
    filter.Update({kGPS, 20000}, gps, frequency);
    filter.Update({kGPS, 25000}, gps, frequency);
    EXPECT_EQ(" count=2 drift=0 adj=0 p=0 i=0 adj=0 freq=0\n"
              " count=2 drift=20000 adj=2100 p=2000 i=100 adj=2100 freq=-136500\n",
              testing::internal::GetCapturedStdout());
}

// Each call on the clock must sit between "seteuid 0" and a return to the test's own effective
// uid. geteuid is not wrapped, so back holds the real uid.
TEST(ClockDisciplineTest, CallsOnTheClockRunAsRoot)
{
    g_calls.clear();
    SetClockFrequency(-136500);
    StopNtpd();
    const std::string back = "seteuid " + std::to_string(geteuid());
    EXPECT_EQ((std::vector<std::string>{"seteuid 0", "adjtimex modes=" + std::to_string(ADJ_FREQUENCY) +
                                                         " freq=-136500",
                                        back, "seteuid 0", "run /usr/bin/systemctl stop ntpd", back}),
              g_calls);
}
