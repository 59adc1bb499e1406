/*
 * Drives the test's side of the sandbox devices. A PtyMaster is obtained from the pty keeper's
 * unix socket, or opened fresh as a raw pair. Its writes go through WriteAll with a deadline, and
 * its reads go through a BufferedReader, so bytes left over from one read stay buffered for the
 * next. PpsFifo packs pulses into 8-byte records and writes them to a FIFO with the same
 * deadline-bound write.
 */
#include "devices.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace harness {

namespace {

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Writes everything or throws. A partial write continues from the offset reached, and EAGAIN or
// EINTR waits on POLLOUT. If the deadline passes first, the error reports how many bytes were
// taken, for example "10 of 64".
void WriteAll(int fd, const std::string& bytes, const Deadline& deadline, const char* what) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) ThrowErrno(errno, what);
    pollfd item{fd, POLLOUT, 0};
    // A poll that fails, for instance on EINTR, is not 0, so the loop tries the write again.
    if (poll(&item, 1, deadline.RemainingMs()) == 0)
      ThrowErrno(ETIMEDOUT, std::string(what) + ": the reader took " + std::to_string(done) +
                                " of " + std::to_string(bytes.size()) + " bytes");
  }
}

// Receives one descriptor sent with SCM_RIGHTS by the sandbox's pty keeper.
int ReceiveDescriptor(int socket_fd) {
  char byte;
  iovec data{&byte, 1};
  union {
    cmsghdr header;
    char space[CMSG_SPACE(sizeof(int))];
  } control;
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.space;
  message.msg_controllen = sizeof control.space;
  ssize_t n;
  do {
    n = recvmsg(socket_fd, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // A closed connection reads 0 bytes and so reaches the header check below.
  if (n < 0) ThrowErrno(errno, "PtyMaster: recvmsg");
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
    throw std::runtime_error("PtyMaster: the pty keeper sent no descriptor");
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

}  // namespace

PtyMaster PtyMaster::Attach(const std::string& device) {
  // "/dev/ttyO2" gives "ttyO2", so the socket is ttyO2.sock in the pty directory. A device name
  // without '/' is used whole, because rfind's npos plus 1 is 0.
  std::string name = device.substr(device.rfind('/') + 1);
  std::string path = SandboxSetting(kPtyDirEnv) + "/" + name + ".sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path also needs room for the terminating NUL, so a path of exactly its size is refused
  // too.
  if (path.size() >= sizeof address.sun_path)
    throw std::runtime_error("PtyMaster: socket path too long: " + path);
  std::strcpy(address.sun_path, path.c_str());
  int socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) ThrowErrno(errno, "PtyMaster: socket");
  if (connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    int error = errno;
    close(socket_fd);
    ThrowErrno(error, "PtyMaster: no pty keeper for " + device + " at " + path);
  }
  int fd;
  try {
    fd = ReceiveDescriptor(socket_fd);
  } catch (...) {
    close(socket_fd);
    throw;
  }
  close(socket_fd);
  int flags = fcntl(fd, F_GETFL);
  // Reads wait through poll with a deadline, so the master must never block in read.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return PtyMaster(fd, device);
}

PtyMaster PtyMaster::Open() {
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) ThrowErrno(errno, "PtyMaster: posix_openpt");
  char name[64];
  if (grantpt(fd) < 0 || unlockpt(fd) < 0 || ptsname_r(fd, name, sizeof name) != 0) {
    int error = errno;
    close(fd);
    ThrowErrno(error, "PtyMaster: unlockpt");
  }
  // From here the master owns fd, and its destructor closes it.
  PtyMaster master(fd, name);
  // The pty's settings are shared by both ends; make them raw from here.
  termios settings;
  if (tcgetattr(fd, &settings) == 0) {
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
  }
  return master;
}

PtyMaster::PtyMaster(int fd, std::string slave_path) : fd_(fd), slave_path_(std::move(slave_path)) {}

PtyMaster::~PtyMaster() {
  if (fd_ >= 0) close(fd_);
}

PtyMaster::PtyMaster(PtyMaster&& other) noexcept
    : fd_(other.fd_), slave_path_(std::move(other.slave_path_)), reader_(std::move(other.reader_)) {
  other.fd_ = -1;
}

void PtyMaster::Write(const std::string& bytes, milliseconds timeout) {
  WriteAll(fd_, bytes, Deadline(timeout), "PtyMaster: write");
}

std::string PtyMaster::Read(milliseconds timeout) {
  // Reads more only when nothing is buffered, so bytes left by an earlier ReadThrough come back
  // first without waiting.
  if (reader_.pending().empty()) reader_.ReadMore(fd_, Deadline(timeout));
  return reader_.TakeAll();
}

std::optional<std::string> PtyMaster::ReadThrough(const std::string& text, milliseconds timeout) {
  return reader_.TakeThrough(fd_, text, Deadline(timeout));
}

std::optional<std::string> PtyMaster::ReadCount(std::size_t count, milliseconds timeout) {
  return reader_.TakeCount(fd_, count, Deadline(timeout));
}

void PtyMaster::Flush() {
  // The master's flush covers what the slave wrote; what we wrote waits in
  // the slave's input queue, which only a flush on the slave side drops.
  tcflush(fd_, TCIOFLUSH);
  // If the slave cannot be opened, only the master-side flush takes place.
  int slave = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave >= 0) {
    tcflush(slave, TCIFLUSH);
    close(slave);
  }
  // Bytes the reader had already buffered are dropped as well.
  reader_.TakeAll();
}

void PtyMaster::HangUp() {
  int slave = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) ThrowErrno(errno, "PtyMaster: open " + slave_path_);
  int result = ioctl(slave, TIOCVHANGUP);
  // errno is saved before close, which may change it.
  int error = errno;
  close(slave);
  if (result < 0) ThrowErrno(error, "PtyMaster: TIOCVHANGUP on " + slave_path_);
  // The master's settings are the slave's.
  termios settings;
  if (tcgetattr(fd_, &settings) < 0) ThrowErrno(errno, "PtyMaster: tcgetattr");
  cfmakeraw(&settings);
  if (tcsetattr(fd_, TCSANOW, &settings) < 0) ThrowErrno(errno, "PtyMaster: tcsetattr");
}

PpsFifo::PpsFifo(const std::string& path) {
  fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) ThrowErrno(errno, "PpsFifo: open " + path);
}

PpsFifo::~PpsFifo() { close(fd_); }

std::string PpsFifo::Record(int32_t seconds, int32_t nanoseconds) {
  // Native byte order. For example, (1, 500000000) gives the 4 bytes of 1 followed by the 4 bytes
  // of 500000000.
  char bytes[8];
  std::memcpy(bytes, &seconds, 4);
  std::memcpy(bytes + 4, &nanoseconds, 4);
  return std::string(bytes, sizeof bytes);
}

void PpsFifo::WritePulses(const std::vector<std::pair<int32_t, int32_t>>& pulses) {
  std::string bytes;
  for (const auto& [seconds, nanoseconds] : pulses) bytes += Record(seconds, nanoseconds);
  WriteRaw(bytes);
}

int PpsFifo::Pending() const {
  int pending = 0;
  // FIONREAD reports the bytes still queued in the FIFO.
  if (ioctl(fd_, FIONREAD, &pending) < 0) ThrowErrno(errno, "PpsFifo: FIONREAD");
  return pending;
}

void PpsFifo::WriteRaw(const std::string& bytes) {
  WriteAll(fd_, bytes, Deadline(kDefaultTimeout), "PpsFifo: write");
}

}  // namespace harness
