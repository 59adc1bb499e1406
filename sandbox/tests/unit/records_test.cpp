// The record formats: what the recorders write is what the harness reads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "record.h"
#include "records.h"

namespace {

using harness::ParseShimLine;
using harness::ParseSyslogLine;

// A line without "[pid]" gives pid 0, one without "<n>" gives priority -1, and one with no "word:"
// after the timestamp gives an empty tag. Every case checks that the original line is kept
// unchanged.
TEST(SyslogLine, ParsesTheFormsThatSendersUse) {
  struct Case {
    const char* line;
    int priority;
    const char* tag;
    long pid;
    const char* message;
  } cases[] = {
      // syslog(3) with LOG_PID
      {"<30>Dec 16 12:24:08 fieldrec[412]: Exiting...", 30, "fieldrec", 412, "Exiting..."},
      // logger(1) on the local socket, a one-digit day
      {"<13>Jan  5 01:02:03 mytag: hello world", 13, "mytag", 0, "hello world"},
      // a colon later in the message is part of it
      {"<14>Dec 16 12:24:08 tag: ERROR: a: b", 14, "tag", 0, "ERROR: a: b"},
      // line breaks come back from the receiver's "\n"
      {"<14>Dec 16 12:24:08 tag: one\\ntwo", 14, "tag", 0, "one\ntwo"},
      // no tag: the whole rest is the message
      {"<14>Dec 16 12:24:08 just words here", 14, "", 0, "just words here"},
      // no priority
      {"plain: text", -1, "plain", 0, "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto entry = ParseSyslogLine(c.line);
    EXPECT_EQ(entry.priority, c.priority);
    EXPECT_EQ(entry.tag, c.tag);
    EXPECT_EQ(entry.pid, c.pid);
    // A backslash followed by n in the line comes back as a real line break in the message.
    EXPECT_EQ(entry.message, c.message);
    EXPECT_EQ(entry.line, c.line);
  }
}

class RecordFile : public ::testing::Test {
 protected:
  // Creates an empty file and points STATION_RECORD_ENV at it so that the record calls append
  // there; TearDown unsets the variable and removes the file.
  void SetUp() override {
    char name[] = "/tmp/records-test-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // Only the name is needed; the descriptor is closed at once.
    close(fd);
    path_ = name;
    setenv(STATION_RECORD_ENV, path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(STATION_RECORD_ENV);
    std::remove(path_.c_str());
  }
  std::string path_;
};

TEST_F(RecordFile, ValuesComeBackWhateverBytesTheyHold) {
  // Twelve bytes holding space, backslash, tab, '=', newline, 0x01 and 0xff: every separator and
  // escape a record line could confuse.
  const std::string awkward = std::string("a b\\c\td=e\n\x01\xff", 12);
  struct record_line line;
  record_begin(&line, "mount");
  record_field(&line, "source", "/dev/sda1");
  record_field(&line, "data", awkward.c_str());
  record_field(&line, "type", nullptr);
  record_number(&line, "sec", -1234567890123LL);
  record_hex(&line, "flags", 0x1234567);
  record_finish(&line);
  record_begin(&line, "reboot");
  record_finish(&line);

  auto calls = harness::ReadShimCalls(path_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call, "mount");
  EXPECT_EQ(calls[0].Get("source"), "/dev/sda1");
  EXPECT_EQ(calls[0].Get("data"), awkward);
  // A null value is recorded as "(null)", each line gains the writer's pid, and Get on an absent
  // field returns "".
  EXPECT_EQ(calls[0].Get("type"), "(null)");
  EXPECT_EQ(calls[0].Get("sec"), "-1234567890123");
  EXPECT_EQ(calls[0].Get("flags"), "0x1234567");
  EXPECT_EQ(calls[0].Get("pid"), std::to_string(getpid()));
  EXPECT_EQ(calls[0].Get("missing"), "");
  EXPECT_EQ(calls[1].call, "reboot");
  // One line per call, whatever the values held.
  EXPECT_EQ(calls[0].line.find('\n'), std::string::npos);
}

// A 10000-byte field does not fit the line: it is dropped entirely, the field before it survives,
// and "truncated=yes" marks the line.
TEST_F(RecordFile, AFieldThatDoesNotFitIsLeftOutAndTheLineMarked) {
  std::string huge(10000, '\x01');
  struct record_line line;
  record_begin(&line, "run");
  record_field(&line, "program", "/usr/bin/systemctl");
  record_field(&line, "arg1", huge.c_str());
  record_field(&line, "arg2", "ntpd");
  record_finish(&line);
  auto calls = harness::ReadShimCalls(path_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call, "run");
  EXPECT_EQ(calls[0].Get("program"), "/usr/bin/systemctl");
  EXPECT_EQ(calls[0].fields.count("arg1"), 0u);
  EXPECT_EQ(calls[0].Get("truncated"), "yes");
  EXPECT_EQ(calls[0].Get("pid"), std::to_string(getpid()));
}

// \x needs two hex digits, \y is no escape, and a word without '=' is no field; a complete \x41
// decodes to 'A'.
TEST(ShimLine, RejectsMalformedEscapes) {
  EXPECT_THROW(ParseShimLine("mount data=a\\x4"), std::runtime_error);
  EXPECT_THROW(ParseShimLine("mount data=a\\y41"), std::runtime_error);
  EXPECT_THROW(ParseShimLine("mount nofield"), std::runtime_error);
  EXPECT_EQ(ParseShimLine("mount data=a\\x41").Get("data"), "aA");
}

}  // namespace
