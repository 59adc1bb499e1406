/*
 * Opens a TCP connection to a numeric address with a bounded connect, then moves lines through a
 * BufferedReader that every read method shares, so bytes received past one line stay buffered for
 * the next call. Each wait takes its own Deadline, and a failing system call becomes a
 * std::system_error naming the step. IsListening and WaitForListen stand apart: they read the
 * kernel's socket tables and never touch a LineClient.
 */
#include "lineclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace harness {

namespace {

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), "LineClient: " + what);
}

// Fills `address` and returns the length to pass to bind() or connect(). Brackets are removed
// before the '%' split, so "[fe80::1%br0]" works too; a name such as "localhost" throws
// invalid_argument.
socklen_t ParseAddress(std::string text, uint16_t port, sockaddr_storage& address) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  std::memset(&address, 0, sizeof address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof *v4;
  }
  // A link-local address names its interface: "fe80::5%br0".
  std::string interface;
  const std::size_t percent = text.find('%');
  if (percent != std::string::npos) {
    interface = text.substr(percent + 1);
    text.resize(percent);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (!interface.empty()) {
      v6->sin6_scope_id = if_nametoindex(interface.c_str());
      if (v6->sin6_scope_id == 0)
        throw std::invalid_argument("LineClient: no interface " + interface);
    }
    return sizeof *v6;
  }
  throw std::invalid_argument("LineClient: not a numeric address: " + text);
}

}  // namespace

LineClient::LineClient(const std::string& address, uint16_t port, milliseconds timeout)
    : LineClient(address, port, std::string(), timeout) {}

LineClient::LineClient(const std::string& address, uint16_t port, const std::string& from,
                       milliseconds timeout) {
  sockaddr_storage peer;
  socklen_t length = ParseAddress(address, port, peer);
  // Non-blocking from the start: connect() then returns EINPROGRESS instead of waiting, and every
  // later wait goes through poll() with a deadline.
  fd_ = socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) ThrowErrno(errno, "socket");
  std::string where = address + " port " + std::to_string(port);
  if (!from.empty()) {
    sockaddr_storage source;
    // Port 0 lets the kernel pick the source port; only the source address is fixed.
    socklen_t source_length = ParseAddress(from, 0, source);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&source), source_length) < 0) {
      int error = errno;
      // A constructor that throws never runs the destructor, so each failure path closes the
      // socket itself.
      Close();
      ThrowErrno(error, "bind to " + from);
    }
    where += " from " + from;
  }
  if (connect(fd_, reinterpret_cast<sockaddr*>(&peer), length) < 0) {
    if (errno != EINPROGRESS) {
      int error = errno;
      Close();
      ThrowErrno(error, "connect to " + where);
    }
    pollfd item{fd_, POLLOUT, 0};
    Deadline deadline(timeout);
    int ready;
    do {
      ready = poll(&item, 1, deadline.RemainingMs());
    } while (ready < 0 && errno == EINTR);
    // ETIMEDOUT stays in place when poll() times out or fails, so both cases throw; SO_ERROR
    // replaces it only when the socket became writable, and 0 there means connected.
    int error = ETIMEDOUT;
    socklen_t size = sizeof error;
    if (ready > 0) getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      Close();
      ThrowErrno(error, "connect to " + where);
    }
  }
}

LineClient::~LineClient() { Close(); }

LineClient::LineClient(LineClient&& other) noexcept
    : fd_(other.fd_), reader_(std::move(other.reader_)) {
  // The moved-from client must not close the descriptor it gave away.
  other.fd_ = -1;
}

void LineClient::Send(const std::string& bytes, milliseconds timeout) {
  Deadline deadline(timeout);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE in the test
    // process.
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) ThrowErrno(errno, "send");
    pollfd item{fd_, POLLOUT, 0};
    // One deadline covers the whole message, not each chunk; the error reports how far it got,
    // e.g. "took 4096 of 10000 bytes".
    if (poll(&item, 1, deadline.RemainingMs()) == 0)
      ThrowErrno(ETIMEDOUT, "send: peer took " + std::to_string(done) + " of " +
                                std::to_string(bytes.size()) + " bytes");
  }
}

std::optional<std::string> LineClient::ReadLine(milliseconds timeout) {
  auto line = reader_.TakeThrough(fd_, "\n", Deadline(timeout));
  // Drops the "\n" that TakeThrough leaves on the line.
  if (line) line->pop_back();
  return line;
}

std::optional<std::string> LineClient::ReadLineStartingWith(const std::string& prefix,
                                                            milliseconds timeout) {
  Deadline deadline(timeout);
  for (;;) {
    auto line = reader_.TakeThrough(fd_, "\n", deadline);
    if (!line) return std::nullopt;
    // The line still ends in "\n" here, so a line equal to the prefix matches as well; e.g. prefix
    // "OK" takes "OK 3\n" and returns "OK 3". Lines that do not match are lost, and all of them
    // share one deadline.
    if (line->compare(0, prefix.size(), prefix) == 0) {
      line->pop_back();
      return line;
    }
  }
}

bool LineClient::WaitForClose(milliseconds timeout) {
  Deadline deadline(timeout);
  while (!reader_.ended()) {
    // Dropping what arrived each round keeps the buffer under its limit however much the peer
    // sends before closing.
    reader_.TakeAll();
    // ReadMore also answers false once the end is reached; only a false without ended() is a
    // time-out.
    if (!reader_.ReadMore(fd_, deadline) && !reader_.ended()) return false;
  }
  return true;
}

void LineClient::SetReceiveBuffer(int bytes) {
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) < 0)
    ThrowErrno(errno, "SO_RCVBUF");
}

void LineClient::Close() {
  // Safe to call twice: the descriptor is forgotten after closing.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool IsListening(uint16_t port) {
  // Lines of /proc/net/tcp: "sl local_address rem_address st ...", the
  // local address as HEX:PORT and the state 0A for LISTEN.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A table that does not exist reads as empty, so a host without IPv6 only checks the first.
    std::istringstream lines(ReadFile(table));
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      // The port is the hex after the last colon, e.g. "0100007F:1F90" gives 0x1F90, port 8080.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

bool WaitForListen(uint16_t port, milliseconds timeout) {
  // Polls the tables until a listener appears or the timeout passes.
  return WaitUntil([port] { return IsListening(port); }, timeout);
}

}  // namespace harness
