/*
 * Provides the timing and I/O helpers the harness shares. A Deadline fixes an end time on the
 * steady clock; WaitUntil, WaitReadable and BufferedReader all measure against it, so a run of
 * waits shares a single time budget. BufferedReader keeps what it has read but not yet handed out,
 * and it marks the stream ended when a read returns nothing or fails. The sandbox settings come
 * from environment variables and throw when the test runs outside the sandbox.
 */
#include "harness_util.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace harness {

Deadline::Deadline(milliseconds timeout) : end_(std::chrono::steady_clock::now() + timeout) {}

bool Deadline::Expired() const { return std::chrono::steady_clock::now() >= end_; }

// duration_cast truncates: with 2.3 ms left, this gives 2 and returns 3. A deadline already passed
// gives 0, so poll returns at once.
int Deadline::RemainingMs() const {
  auto left = std::chrono::duration_cast<milliseconds>(end_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that a wait never ends just before the deadline.
  return static_cast<int>(left.count()) + 1;
}

// Checks every 10 ms, and once more after the deadline, so a condition met during the last sleep
// still counts.
bool WaitUntil(const std::function<bool()>& done, milliseconds timeout) {
  Deadline deadline(timeout);
  while (!deadline.Expired()) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return done();
}

bool WaitReadable(int fd, const Deadline& deadline) {
  for (;;) {
    pollfd item{fd, POLLIN, 0};
    int ready = poll(&item, 1, deadline.RemainingMs());
    if (ready > 0) return true;
    if (ready == 0) return false;
    // EINTR polls again with the time that is left, not the whole timeout.
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

std::string ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file reads as an empty string; any other failure throws.
    if (errno == ENOENT) return {};
    throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int error = errno;
      close(fd);
      throw std::system_error(error, std::generic_category(), "read " + path);
    }
  }
  close(fd);
  return text;
}

bool InSandbox() { return std::getenv(kSandboxDirEnv) != nullptr; }

std::string SandboxSetting(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as not set.
  if (!value || !*value)
    throw std::runtime_error(std::string("not inside the station sandbox: ") + name +
                             " is not set (run the test through sandbox/station-sandbox)");
  return value;
}

bool BufferedReader::ReadMore(int fd, const Deadline& deadline) {
  // Once the stream has ended, no more reads are tried.
  if (ended_) return false;
  if (!WaitReadable(fd, deadline)) return false;
  char chunk[65536];
  ssize_t n;
  do {
    n = read(fd, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  // The stream is not ended here, so the caller can wait and try again.
  if (n < 0 && errno == EAGAIN) return true;  // woken without data; the caller retries
  // A pty master reads EIO once no slave is open: that is its end.
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  // The whole chunk is refused if it would take the buffer past limit_; nothing from it is kept.
  if (buffer_.size() + static_cast<std::size_t>(n) > limit_)
    throw std::length_error("BufferedReader: more than " + std::to_string(limit_) +
                            " bytes unread");
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> BufferedReader::TakeThrough(int fd, const std::string& delimiter,
                                                       const Deadline& deadline) {
  // The offset where the next search begins, so bytes already searched are not scanned again.
  std::size_t searched = 0;
  for (;;) {
    std::size_t at = buffer_.find(delimiter, searched);
    if (at != std::string::npos) {
      std::string taken = buffer_.substr(0, at + delimiter.size());
      buffer_.erase(0, at + delimiter.size());
      return taken;
    }
    // Keeps the last delimiter.size() - 1 bytes in the search, so a delimiter split across reads
    // is still found. With "\r\n" and 10 bytes buffered, the next search starts at 9.
    searched = buffer_.size() >= delimiter.size() ? buffer_.size() - delimiter.size() + 1 : 0;
    // Gives up only when the stream has ended or the deadline has passed; otherwise it reads and
    // searches again.
    if (!ReadMore(fd, deadline) && (ended_ || deadline.Expired())) return std::nullopt;
  }
}

std::optional<std::string> BufferedReader::TakeCount(int fd, std::size_t count,
                                                     const Deadline& deadline) {
  // Bytes beyond count stay buffered for the next call.
  while (buffer_.size() < count)
    if (!ReadMore(fd, deadline) && (ended_ || deadline.Expired())) return std::nullopt;
  std::string taken = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return taken;
}

std::string BufferedReader::TakeAll() {
  std::string taken;
  // The swap hands over the buffer and leaves it empty.
  taken.swap(buffer_);
  return taken;
}

std::size_t OpenDescriptors(const std::string& pid) {
  std::size_t count = 0;
  // Each entry in /proc/<pid>/fd is one open descriptor. The directory iterator throws if the
  // process is gone.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace harness
