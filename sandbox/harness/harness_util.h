// Small pieces shared by the system-test harness: deadlines, bounded waits,
// buffered reads from a descriptor, and the sandbox's settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace harness {

using std::chrono::milliseconds;

// The default for waits on a program under test: what it waits for takes
// well under a second alone, but the suite runs beside other copies of itself
// and busy loops, where a program may get the processor seconds late. A wait
// ends as soon as its condition holds, so only a failure takes this long.
constexpr milliseconds kDefaultTimeout{60000};

class Deadline {
 public:
  explicit Deadline(milliseconds timeout);
  bool Expired() const;
  // What is left, for poll(): never negative.
  int RemainingMs() const;

 private:
  std::chrono::steady_clock::time_point end_;
};

// Calls `done` until it answers true or the time is up; checks once more at
// the end so that a slow machine only costs time, never a false failure.
bool WaitUntil(const std::function<bool()>& done, milliseconds timeout = kDefaultTimeout);

// Waits until `fd` is readable (or hung up). False on time-out.
bool WaitReadable(int fd, const Deadline& deadline);

// The whole file; empty when it does not exist. Throws on other errors.
std::string ReadFile(const std::string& path);

// The descriptors a process holds open ("self": this one's).
std::size_t OpenDescriptors(const std::string& pid = "self");

// Environment variables that station-sandbox sets for the command it runs.
inline constexpr const char* kSandboxDirEnv = "STATION_SANDBOX_DIR";
inline constexpr const char* kSyslogRecordEnv = "STATION_SYSLOG_RECORD";
inline constexpr const char* kShimRecordEnv = "STATION_SHIM_RECORD";
inline constexpr const char* kShimLibraryEnv = "STATION_SHIM_LIB";
inline constexpr const char* kUsbDiskDirEnv = "STATION_USB_DISK_DIR";
inline constexpr const char* kPtyDirEnv = "STATION_PTY_DIR";

// True when this process runs inside station-sandbox.
bool InSandbox();
// The value of one of the variables above; throws a clear error when the
// test does not run inside the sandbox.
std::string SandboxSetting(const char* name);

// Bytes read from a descriptor that the caller owns, kept until taken.
// The buffer is bounded so that a runaway peer fails the test instead of
// exhausting memory.
class BufferedReader {
 public:
  static constexpr std::size_t kDefaultLimit = 64 * 1024 * 1024;
  explicit BufferedReader(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Waits for readable data and appends what one read() gives. False on
  // time-out or once the descriptor reached its end (see ended()).
  bool ReadMore(int fd, const Deadline& deadline);
  // The bytes up to and including `delimiter`, once they arrived.
  std::optional<std::string> TakeThrough(int fd, const std::string& delimiter,
                                         const Deadline& deadline);
  // At least `count` bytes, once they arrived; returns exactly `count`.
  std::optional<std::string> TakeCount(int fd, std::size_t count, const Deadline& deadline);
  std::string TakeAll();
  const std::string& pending() const { return buffer_; }
  bool ended() const { return ended_; }

 private:
  std::string buffer_;
  std::size_t limit_;
  bool ended_ = false;
};

}  // namespace harness
