/*
 * Drives FieldRecApp::ParseOptions with fixed command lines and checks three results: whether the
 * program goes on, the status it leaves, and what it prints. Parse builds a null-terminated argv
 * from owned strings and sends std::cout into a buffer for the call. It then reads the app's flag
 * getters into a letter string, so each case compares all flags in one step. The app is given a
 * PID file path inside a directory that does not exist, so -k and -r find no running instance.
 */
#include "fieldrecapp.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Compared whole against what ParseOptions prints for -h and for unknown options, so any change to
// the program's usage text must be made here too.
const char* const kUsage =
    "fieldrec 1.0.0\n"
    "usage: fieldrec [options]\n\n"
    "  -h   Show this help\n"
    "  -b   Run in the background (as a daemon)\n"
    "  -t   Run as a real-time process (superuser only)\n"
    "  -s   Reroute stdout to syslog (daemon does this too)\n"
    "  -k   Kill fieldrec\n"
    "  -r   Reread configuration file\n"
    "  -d   Debug mode: output lots of debug info\n"
    "  -x (--sim)      Run in GPS/Sonic simulated mode\n"
    "  -e (--turbcalc)  Run in turbcalc mode (GPS clock only)\n"
    "  -z (--sonic)    Run in Sonic test mode\n"
    "\n";

// Signalling options read this path, and it appears again inside the expected error messages.
const std::string kMissingPidFile = "/nonexistent-dir/fieldrec.pid";

// Parses a command line and keeps what went to standard output.
struct Parsed {
    bool go_on;
    int status;
    std::string output;
    std::string flags;   // letters of the flags set, in the order b t s d x e z
};

Parsed Parse(std::initializer_list<const char*> words)
{
    // The words are copied so argv can point at writable characters; argv holds pointers into
    // storage, so storage must not grow or be destroyed before the call ends.
    std::vector<std::string> storage(words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& w : storage)
        argv.push_back(&w[0]);
    // argv ends with a null pointer as main's does, while argc counts only the words.
    argv.push_back(nullptr);

    FieldRecApp app(kMissingPidFile);
    std::ostringstream captured;
    // Everything ParseOptions writes to std::cout goes to captured; the old buffer is restored
    // before output is read, so the test's own messages still reach the real stream.
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    Parsed p;
    // A sentinel: the tests expect 0 or -1, so a path that never writes status shows up as 12345.
    p.status = 12345;
    p.go_on = app.ParseOptions(static_cast<int>(storage.size()), argv.data(), p.status);
    std::cout.rdbuf(old);
    p.output = captured.str();
    // Order matches the letters btsdxez, so -b with the -s it implies gives "bs".
    const bool set[] = {app.IsDaemon(), app.IsRealTime(), app.IsSysLog(), app.IsDebug(),
                        app.IsSim(), app.IsTurbCalc(), app.IsSonic()};
    for (int i = 0; i < 7; ++i)
        if (set[i])
            p.flags += "btsdxez"[i];
    return p;
}

} // namespace

// Letters come out in btsdxez order whatever order the flags were given: "-tbdxez" expects
// "btsdxez", the b bringing s. Words that are not options are passed over.
TEST(FieldRecOptions, FlagOptions)
{
    struct Case {
        std::initializer_list<const char*> words;
        const char* flags;
    } cases[] = {
        {{"fieldrec"}, ""},
        {{"fieldrec", "-b"}, "bs"},
        {{"fieldrec", "-s"}, "s"},
        {{"fieldrec", "-t", "-d"}, "td"},
        {{"fieldrec", "-x"}, "x"},
        {{"fieldrec", "--sim"}, "x"},
        {{"fieldrec", "-e"}, "e"},
        {{"fieldrec", "--turbcalc"}, "e"},
        {{"fieldrec", "-z"}, "z"},
        {{"fieldrec", "--sonic"}, "z"},
        {{"fieldrec", "-tbdxez"}, "btsdxez"},
        {{"fieldrec", "word", "-z", "other", "-x"}, "xz"},
    };
    for (const Case& c : cases) {
        Parsed p = Parse(c.words);
        std::string line;
        // The command line is rebuilt only to label a failing expectation.
        for (const char* w : c.words)
            line += std::string(w) + " ";
        EXPECT_TRUE(p.go_on) << line;
        EXPECT_EQ(0, p.status) << line;
        EXPECT_EQ(c.flags, p.flags) << line;
        EXPECT_EQ("", p.output) << line;
    }
}

TEST(FieldRecOptions, HelpAndUnknownOptionsShowUsage)
{
    // Help and unknown options both stop with status 0 and print the usage; the last case shows -h
    // stops parsing even between valid flags.
    for (auto words : {std::initializer_list<const char*>{"fieldrec", "-h"},
                       std::initializer_list<const char*>{"fieldrec", "-q"},
                       std::initializer_list<const char*>{"fieldrec", "--bogus"},
                       std::initializer_list<const char*>{"fieldrec", "-s", "-h", "-b"}}) {
        Parsed p = Parse(words);
        EXPECT_FALSE(p.go_on);
        EXPECT_EQ(0, p.status);
        EXPECT_EQ(kUsage, p.output);
    }
}

TEST(FieldRecOptions, SignallingWithoutRunningInstanceFails)
{
    Parsed k = Parse({"fieldrec", "-k"});
    EXPECT_FALSE(k.go_on);
    EXPECT_EQ(-1, k.status);
    EXPECT_EQ("shutdown: Got exception: PID file not found: " + kMissingPidFile + "\n", k.output);

    // With -r before -k only the readconfig message appears, so parsing stops at the first
    // signalling option that fails.
    Parsed r = Parse({"fieldrec", "-r", "-k"});
    EXPECT_FALSE(r.go_on);
    EXPECT_EQ(-1, r.status);
    EXPECT_EQ("readconfig: Got exception: PID file not found: " + kMissingPidFile + "\n", r.output);
}
