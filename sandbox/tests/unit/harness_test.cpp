// The harness's own parts that need no sandbox: programs, line clients over
// loopback, and pty pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "devices.h"
#include "lineclient.h"
#include "program.h"

namespace {

using namespace std::chrono_literals;
using harness::LineClient;
using harness::Program;
using harness::ProgramOptions;

// A shell exiting with code 3 shows that the status reports a normal exit with its code, and that
// standard output and standard error are captured separately.
TEST(Program, ReportsStatusOutputAndErrors) {
  Program program("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  auto status = program.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(program.Output(), "out\n");
  EXPECT_EQ(program.Errors(), "err\n");
}

// In the env list a later assignment of the same name wins, and a bare name with no "=" removes a
// variable inherited from this process, so the shell prints "two/unset".
TEST(Program, SetsAndRemovesVariablesAndFindsProgramsInPath) {
  setenv("HARNESS_TEST_REMOVED", "still here", 1);
  ProgramOptions options;
  options.env = {"HARNESS_TEST_SET=one", "HARNESS_TEST_SET=two", "HARNESS_TEST_REMOVED"};
  std::string output;
  auto status = harness::Run(
      "sh", {"-c", "echo \"$HARNESS_TEST_SET/${HARNESS_TEST_REMOVED-unset}\""}, &output, options);
  // Removed again at once so the variable set above does not outlive this test.
  unsetenv("HARNESS_TEST_REMOVED");
  EXPECT_TRUE(status.Success());
  EXPECT_EQ(output, "two/unset\n");
}

// With pipe_input, cat echoes what it is written; WaitForOutput waits for that text, and closing
// input gives cat its end of file so that Wait can return.
TEST(Program, TakesInputThroughAPipe) {
  ProgramOptions options;
  options.pipe_input = true;
  Program program("/bin/cat", {}, options);
  program.WriteInput("line one\nline two\n");
  EXPECT_TRUE(program.WaitForOutput("line two\n"));
  program.CloseInput();
  auto status = program.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
}

// Wait with a timeout returns nothing while the program runs; after SIGTERM the status has no
// normal exit, names the signal and is not a success.
TEST(Program, WaitTimesOutUntilASignalEndsIt) {
  Program program("/bin/sleep", {"600"});
  EXPECT_FALSE(program.Wait(50ms));
  EXPECT_TRUE(program.Running());
  program.Signal(SIGTERM);
  auto status = program.Wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(status->Success());
}

// The child's listing of its own descriptors shows only 0, 1 and 2, although this descriptor stays
// open across exec in the test process.
TEST(Program, GetsNoDescriptorOfOurs) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  std::string output;
  auto status = harness::Run("/bin/sh", {"-c", "ls /proc/$$/fd"}, &output);
  close(leaked);
  EXPECT_TRUE(status.Success());
  EXPECT_EQ(output, "0\n1\n2\n");
}

// A missing program and a missing working directory both throw from the constructor rather than
// yielding a failed status.
TEST(Program, AProgramThatCannotStartThrows) {
  EXPECT_THROW(Program("/nonexistent/program", {}), std::system_error);
  ProgramOptions options;
  options.directory = "/nonexistent";
  EXPECT_THROW(Program("/bin/true", {}, options), std::system_error);
}

// The shell prints its background sleep's pid and then waits. Leaving the block destroys the
// Program, and the test waits until kill(child, 0) fails, showing that the grandchild has ended
// too.
TEST(Program, EndingTheObjectEndsTheProgramAndItsGroup) {
  pid_t child = 0;
  {
    Program program("/bin/sh", {"-c", "sleep 600 & echo $!; wait"});
    ASSERT_TRUE(program.WaitForOutput("\n"));
    child = std::stoi(program.Output());
  }
  EXPECT_TRUE(harness::WaitUntil([&] { return kill(child, 0) < 0; }));
}

// A loopback server with one accepted connection.
class Server {
 public:
  // Binds loopback with port 0, so the kernel picks a free port that getsockname then reads back.
  // A failed bind or listen is recorded but does not stop the test.
  explicit Server(int family) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    }
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  ~Server() {
    if (peer_ >= 0) close(peer_);
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  // The accepted descriptor is kept in peer_ so that the destructor closes it.
  int Accept() { return peer_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  // Closing only the listener leaves the port with nobody listening, which the refusal test relies
  // on.
  void CloseListener() {
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};

// Each parameter pairs the server's address family with the text the client is given for the same
// loopback address.
class LineClientTest : public ::testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(LineClientTest, ExchangesLinesAndSeesTheEnd) {
  Server server(GetParam().first);
  EXPECT_TRUE(harness::IsListening(server.port()));
  LineClient client(GetParam().second, server.port());
  int peer = server.Accept();
  ASSERT_GE(peer, 0);

  client.SendLine("<nivar>&query;</nivar>");
  char received[64] = {};
  // 23 bytes is the 22-character line plus the newline that SendLine appends.
  ASSERT_EQ(read(peer, received, sizeof received - 1), 23);
  EXPECT_STREQ(received, "<nivar>&query;</nivar>\n");

  // A line split across writes, two lines in one, and a partial last line.
  ASSERT_EQ(write(peer, "DATA\tpart", 9), 9);
  // Without a newline the bytes stay buffered and ReadLine times out empty.
  EXPECT_FALSE(client.ReadLine(50ms));
  // These 31 bytes finish the first line, carry a whole "DATASTAT" line and begin a third.
  // ReadLineStartingWith skips the whole line and times out on the partial one, which stays in
  // pending() until its end arrives.
  ASSERT_EQ(write(peer, "ial\nDATASTAT\t1\nDATAEVENT\tCONFIG", 31), 31);
  EXPECT_EQ(client.ReadLine(), "DATA\tpartial");
  EXPECT_EQ(client.ReadLineStartingWith("DATAEVENT", 50ms), std::nullopt);
  EXPECT_EQ(client.pending(), "DATAEVENT\tCONFIG");
  ASSERT_EQ(write(peer, "CHANGED\n", 8), 8);
  EXPECT_EQ(client.ReadLineStartingWith("DATAEVENT"), "DATAEVENT\tCONFIGCHANGED");

  // WaitForClose times out while the peer is open; after shutdown it succeeds, ended() holds, and
  // no further line comes.
  EXPECT_FALSE(client.WaitForClose(50ms));
  shutdown(peer, SHUT_RDWR);
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_TRUE(client.ended());
  EXPECT_FALSE(client.ReadLine(50ms));
}

// The suite runs once over IPv4 and once over IPv6, the latter given in bracketed form.
INSTANTIATE_TEST_SUITE_P(Loopback, LineClientTest,
                         ::testing::Values(std::make_pair(AF_INET, "127.0.0.1"),
                                           std::make_pair(AF_INET6, "[::1]")));

// A port whose listener was closed refuses the connection (system_error), while a host name
// instead of a numeric address throws invalid_argument.
TEST(LineClient, RefusedConnectionsAndBadAddressesThrow) {
  uint16_t port;
  {
    Server server(AF_INET);
    port = server.port();
    server.CloseListener();
    EXPECT_FALSE(harness::IsListening(port));
  }
  EXPECT_THROW(LineClient("127.0.0.1", port), std::system_error);
  EXPECT_THROW(LineClient("localhost", port), std::invalid_argument);
}

TEST(PtyMaster, CarriesBytesBothWaysUnchanged) {
  auto master = harness::PtyMaster::Open();
  int slave = open(master.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  // The literal is split so that "\x02" does not swallow the following '0'. The length 12 is given
  // because the embedded NUL would otherwise end the string: 1 + 6 + 2 + 1 + 1 + 1 bytes.
  const std::string bytes("\x02" "0.12,N\r\n\x03\x00\xff", 12);
  master.Write(bytes);
  char received[32];
  std::string got;
  // The pty may hand over the bytes in several reads, so reading goes on until all 12 have
  // arrived.
  while (got.size() < bytes.size()) {
    ssize_t n = read(slave, received, sizeof received);
    ASSERT_GT(n, 0);
    got.append(received, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, bytes);

  // 15 bytes: the 14-byte sentence with its "\r\n" and a trailing "Y". ReadThrough returns up to
  // and including the delimiter, ReadCount(1) the next byte, and Read then times out empty.
  ASSERT_EQ(write(slave, "$PGRMO,,2*75\r\nY", 15), 15);
  EXPECT_EQ(master.ReadThrough("\r\n"), "$PGRMO,,2*75\r\n");
  EXPECT_EQ(master.ReadCount(1), "Y");
  EXPECT_EQ(master.Read(50ms), "");
  close(slave);
}

}  // namespace
