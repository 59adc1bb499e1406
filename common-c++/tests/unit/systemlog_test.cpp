// The system log is replaced at link time (-Wl,--wrap=openlog,syslog) by the
// recorders below, so no line leaves the test.
#include "systemlog.h"

#include "../support/child.h"

#include <cstdarg>
#include <ostream>
#include <syslog.h>
#include <vector>

namespace {

// One caught syslog call: its priority, the format string as passed and the text after formatting.
struct Record {
    int priority;
    std::string format;
    std::string text;
};

std::vector<Record> g_records;
std::vector<std::string> g_opened;   // "ident options facility"

void Capture(int priority, const char* format, va_list args)
{
    // vsnprintf stays within the buffer, so longer text is cut at 4095 characters.
    char text[4096];
    vsnprintf(text, sizeof text, format, args);
    g_records.push_back({priority, format, text});
}

} // namespace

extern "C" {
// Records openlog instead of opening the log; identity, option and facility go into one line.
void __wrap_openlog(const char* ident, int option, int facility)
{
    g_opened.push_back(std::string(ident) + " " + std::to_string(option) + " " + std::to_string(facility));
}

void __wrap_syslog(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Capture(priority, format, args);
    va_end(args);
}

// The fortified form, should the build enable it.
void __wrap___syslog_chk(int priority, int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Capture(priority, format, args);
    va_end(args);
}
}

namespace {

// Returns the what() text of a std::exception thrown by f, or "(no error)", so expected messages
// can be compared as strings.
std::string ErrorText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

class SysLogBuffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The singleton keeps one identity for the whole process, so every fixture test sets the
        // same one; setting it again is accepted.
        SysLog::Instance()->SetIdentity("station-test");
        g_records.clear();
    }
};

} // namespace

TEST(SysLogIdentity, RulesFromAFreshProcess)
{
    // The singleton's identity cannot change once it is set, so tests of the unset state run in a
    // forked child with a fresh instance.
    ChildResult r = RunInChild([] {
        SysLog* log = SysLog::Instance();
        EXPECT_EQ("SysLog: Undefined identity", ErrorText([&] { log->Write("x\n", 5); }));
        EXPECT_EQ("SysLog: Undefined identity", ErrorText([&] { log->SetIdentity(""); }));
        EXPECT_EQ("SysLog: 'UNKNOWN' is not a valid identity", ErrorText([&] { log->SetIdentity("UNKNOWN"); }));
        EXPECT_TRUE(g_opened.empty());

        // Setting the same identity again is accepted and does not reopen the log.
        log->SetIdentity("x");
        log->SetIdentity("x");
        EXPECT_EQ(std::vector<std::string>{"x 0 " + std::to_string(LOG_USER)}, g_opened) << "opened once";
        EXPECT_EQ("SysLog: Identity cannot be changed", ErrorText([&] { log->SetIdentity("y"); }));
        EXPECT_EQ("SysLog: 'UNKNOWN' is not a valid identity", ErrorText([&] { log->SetIdentity("UNKNOWN"); }));
        EXPECT_EQ(1u, g_opened.size());
    });
    EXPECT_CHILD_PASSED(r);
}

TEST(SysLogIdentity, StreamWithoutIdentityGoesBad)
{
    ChildResult r = RunInChild([] {
        syslogbuf buffer;
        std::ostream out(&buffer);
        out << "lost\n";
        // Without an identity the write fails, the stream reports badbit, and nothing is logged.
        EXPECT_TRUE(out.bad());
        EXPECT_TRUE(g_records.empty());
    });
    EXPECT_CHILD_PASSED(r);
}

TEST_F(SysLogBuffer, PriorityOfEachLevelIndex)
{
    // Indexes 0 to 6 map to LOG_ALERT through LOG_DEBUG; -1 and 7 fall back to LOG_ERR.
    const int expected[][2] = {{-1, LOG_ERR}, {0, LOG_ALERT}, {1, LOG_CRIT}, {2, LOG_ERR}, {3, LOG_WARNING},
                               {4, LOG_NOTICE}, {5, LOG_INFO}, {6, LOG_DEBUG}, {7, LOG_ERR}};
    for (const auto& row : expected)
        SysLog::Instance()->Write("line\n", row[0]);
    ASSERT_EQ(9u, g_records.size());
    for (size_t i = 0; i < g_records.size(); ++i)
        EXPECT_EQ(expected[i][1], g_records[i].priority) << "level index " << expected[i][0];
}

TEST_F(SysLogBuffer, SendsEachFinishedLineAtInfo)
{
    syslogbuf buffer;
    std::ostream out(&buffer);
    out << "a\nb";
    // Only a newline ends a record, so the flush leaves "b" pending.
    out.flush();
    ASSERT_EQ(1u, g_records.size()) << "flushing does not send the unfinished line";
    EXPECT_EQ("a\n", g_records[0].text);
    EXPECT_EQ(LOG_INFO, g_records[0].priority);

    // Each newline sends the pending text together with the newline.
    out << "\n" << "\n";
    ASSERT_EQ(3u, g_records.size());
    EXPECT_EQ("b\n", g_records[1].text);
    EXPECT_EQ("\n", g_records[2].text) << "a newline alone is a record";
}

TEST_F(SysLogBuffer, LineIsNeverAFormat)
{
    syslogbuf buffer;
    std::ostream out(&buffer);
    out << "100%s done %n\n";
    ASSERT_EQ(1u, g_records.size());
    // The line goes out as the argument of a fixed "%s" format, so its percent signs are printed
    // and not interpreted.
    EXPECT_EQ("%s", g_records[0].format);
    EXPECT_EQ("100%s done %n\n", g_records[0].text);
}

TEST_F(SysLogBuffer, OtherIdentityIsReportedAndTheOldOneKept)
{
    ChildResult r = RunInChild([] {
        // The buffer tries to set its own identity; the error goes to the child's output and
        // logging goes on under the identity already set.
        syslogbuf buffer("someone-else");
        std::ostream out(&buffer);
        out << "still logged\n";
        EXPECT_EQ(1u, g_records.size());
        EXPECT_EQ((std::vector<std::string>{"station-test 0 " + std::to_string(LOG_USER)}), g_opened);
    });
    EXPECT_CHILD_PASSED(r);
    EXPECT_EQ("basic_syslogbuf: Exception setting identity 'SysLog: Identity cannot be changed'\n", r.output);
}
