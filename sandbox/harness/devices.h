// The test's side of the sandbox's board devices: the masters of the pty
// serial ports and button, and the PPS stand-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness_util.h"

namespace harness {

class PtyMaster {
 public:
  // The master behind one of the sandbox's devices ("/dev/ttyO2",
  // "/dev/ttyO4", "/dev/usb_btn"). Attach before starting the program, so
  // that nothing it writes is missed; the pty lives as long as the sandbox,
  // so a test that shares it with earlier ones starts with Flush().
  static PtyMaster Attach(const std::string& device);
  // A fresh raw pty pair of our own; slave_path() names its slave.
  static PtyMaster Open();

  ~PtyMaster();
  PtyMaster(PtyMaster&& other) noexcept;
  PtyMaster& operator=(PtyMaster&&) = delete;
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  // What the test sends to the program on the slave side.
  void Write(const std::string& bytes, milliseconds timeout = kDefaultTimeout);
  // What the program wrote to the slave: whatever has arrived once anything
  // has, empty on time-out.
  std::string Read(milliseconds timeout = kDefaultTimeout);
  // Everything up to and including `text`, once it arrived.
  std::optional<std::string> ReadThrough(const std::string& text,
                                         milliseconds timeout = kDefaultTimeout);
  // Exactly `count` bytes, once they arrived.
  std::optional<std::string> ReadCount(std::size_t count, milliseconds timeout = kDefaultTimeout);
  // Drops every byte queued in either direction.
  void Flush();
  // Hangs up the slave (TIOCVHANGUP): every descriptor the program has on
  // the device sees a hang-up, while the device itself stays and can be
  // opened again. The hang-up puts back the pty's default settings; they are
  // made raw again, as the sandbox's devices are.
  void HangUp();

  int fd() const { return fd_; }
  const std::string& slave_path() const { return slave_path_; }

 private:
  PtyMaster(int fd, std::string slave_path);
  int fd_;
  std::string slave_path_;
  BufferedReader reader_;
};

// The stand-in for "/dev/nivar-pps": a FIFO that carries 8-byte pulse
// records (32-bit seconds, 32-bit nanoseconds, native byte order). It is
// opened read-write, so writing never waits for the reader and the records
// stay queued until the program reads them.
class PpsFifo {
 public:
  explicit PpsFifo(const std::string& path = "/dev/nivar-pps");
  ~PpsFifo();
  PpsFifo(const PpsFifo&) = delete;
  PpsFifo& operator=(const PpsFifo&) = delete;

  static std::string Record(int32_t seconds, int32_t nanoseconds);
  // All pulses in one write, so the reader can get them in one read.
  void WritePulses(const std::vector<std::pair<int32_t, int32_t>>& pulses);
  void WritePulse(int32_t seconds, int32_t nanoseconds) { WritePulses({{seconds, nanoseconds}}); }
  // Any bytes, for partial records.
  void WriteRaw(const std::string& bytes);
  // Bytes written and not yet read by the program.
  int Pending() const;

 private:
  int fd_;
};

}  // namespace harness
