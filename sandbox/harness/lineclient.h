// A TCP client that speaks in lines, as the station's clients do, with a
// time-out on every wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "harness_util.h"

namespace harness {

class LineClient {
 public:
  // Connects to a numeric IPv4 or IPv6 address ("127.0.0.1", "::1",
  // "[::1]", "fe80::10%br0"); throws when that fails within `timeout`.
  LineClient(const std::string& address, uint16_t port, milliseconds timeout = kDefaultTimeout);
  // The same from a source address of this host ("192.0.2.21"), as a client
  // elsewhere on the LAN would come.
  LineClient(const std::string& address, uint16_t port, const std::string& from,
             milliseconds timeout = kDefaultTimeout);
  ~LineClient();
  LineClient(LineClient&& other) noexcept;
  LineClient& operator=(LineClient&&) = delete;
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Sends all of `bytes` (throws when the peer does not take them in time).
  void Send(const std::string& bytes, milliseconds timeout = kDefaultTimeout);
  void SendLine(const std::string& line, milliseconds timeout = kDefaultTimeout) {
    Send(line + "\n", timeout);
  }

  // The next line without its "\n"; nothing on time-out or end of stream.
  std::optional<std::string> ReadLine(milliseconds timeout = kDefaultTimeout);
  // Skips lines until one begins with `prefix`.
  std::optional<std::string> ReadLineStartingWith(const std::string& prefix,
                                                  milliseconds timeout = kDefaultTimeout);
  // Reads and drops everything until the peer closes; false on time-out.
  bool WaitForClose(milliseconds timeout = kDefaultTimeout);
  // Bytes received but not yet taken as a line.
  const std::string& pending() const { return reader_.pending(); }
  bool ended() const { return reader_.ended(); }

  // A small receive buffer, so that a client that stops reading fills up soon.
  void SetReceiveBuffer(int bytes);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  BufferedReader reader_;
};

// True once something listens on the TCP port in this network namespace
// (IPv4 or IPv6); looks at the kernel's socket tables, so it makes no
// connection that the program under test would see.
bool WaitForListen(uint16_t port, milliseconds timeout = kDefaultTimeout);
bool IsListening(uint16_t port);

}  // namespace harness
