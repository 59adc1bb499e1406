// miniweb end to end: the real program on port 80 inside the sandbox, with
// its own web root and MIME table bound over "/var/www/html" and
// "/etc/mime.types" in a mount namespace of this test's own. It runs with few
// descriptors, as a small board would give it.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness_util.h"
#include "lineclient.h"
#include "program.h"

namespace {
const char kMiniweb[] = STATION_BINARY_DIR "/tools/miniweb/miniweb";
const char kWebRoot[] = "/var/www/html";
const char kMimeTypes[] = "/etc/mime.types";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
const std::string kFixedReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\nHello Orbis";
const int kDescriptorLimit = 64;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

void Check(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what + ": " + std::strerror(errno));
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
    Check(static_cast<bool>(out), "write " + path);
}

// A target for a bind mount must exist; inside our own mount namespace a
// tmpfs can make room for it without touching the sandbox's tree.
void EnsureMountPoint(const std::string& path, bool directory)
{
    struct stat status;
    if (stat(path.c_str(), &status) == 0)
        return;
    if (directory) {
        if (stat("/var/www", &status) != 0)
            Check(mount("tmpfs", "/var", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /var");
        mkdir("/var/www", 0755);
        Check(mkdir(path.c_str(), 0755) == 0 || errno == EEXIST, "mkdir " + path);
    } else {
        WriteFile(path, "");
    }
}

std::string Pattern(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return s;
}

// A connection to port 80 on loopback, driven byte by byte from the test.
class Connection {
public:
    explicit Connection(int family = AF_INET6, int receive_buffer = 0)
    {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Check(fd_ >= 0, "socket");
        if (receive_buffer > 0)   // before connecting, so that the window stays small
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
        sockaddr_storage address{};
        socklen_t length = Loopback(family, address);
        Check(connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0, "connect");
    }
    ~Connection() { close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Send(const std::string& bytes) { Check(TrySend(bytes), "send"); }
    // False once the server has ended the connection.
    bool TrySend(const std::string& bytes)
    {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives within the time, at most `limit` bytes; false once the
    // server has ended the connection (end of stream or reset).
    bool Read(milliseconds within, size_t limit = SIZE_MAX)
    {
        auto end = Clock::now() + within;
        while (!ended && limit > 0) {
            auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
            pollfd item{fd_, POLLIN, 0};
            if (poll(&item, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0)
                break;
            char buffer[65536];
            ssize_t n = recv(fd_, buffer, std::min(sizeof(buffer), limit), 0);
            if (n <= 0) {
                ended = true;
                break;
            }
            received.append(buffer, static_cast<size_t>(n));
            limit -= static_cast<size_t>(n);
        }
        return !ended;
    }

    // Leaves at once, with unread bytes: the server sees a reset.
    void Reset()
    {
        linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }

    std::string received;
    bool ended = false;

private:
    static socklen_t Loopback(int family, sockaddr_storage& address)
    {
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(80);
            a->sin6_addr = in6addr_loopback;
            return sizeof(*a);
        }
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(80);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof(*a);
    }

    int fd_;
};

// One request over a fresh connection; everything until the server closes.
std::string Exchange(const std::string& request, int family = AF_INET6)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(fd >= 0, "socket");
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(80);
        a->sin6_addr = in6addr_loopback;
        length = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(80);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(*a);
    }
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[65536];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0)
            reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

std::string Get(const std::string& url)
{
    return Exchange("GET " + url + " HTTP/1.1\r\nHost: station\r\n\r\n");
}

std::string FileReply(const std::string& type, const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string HeadReply(const std::string& type, size_t length)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
}

// The descriptors a process holds; with `sockets` false, those that are no
// socket.
size_t OpenDescriptors(pid_t pid, bool sockets = true)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    size_t count = 0;
    DIR* directory = opendir(path.c_str());
    Check(directory != nullptr, "opendir");
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64] = "";
        readlink((path + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
        count += sockets || std::strncmp(target, "socket:", 7) != 0;
    }
    closedir(directory);
    return count;
}

// The lines of /proc/PID/status that start with `key`, e.g. "VmRSS:".
std::string StatusLine(pid_t pid, const std::string& key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, key.size(), key) == 0)
            return line;
    return "";
}

long ResidentKiB(pid_t pid)
{
    std::istringstream line(StatusLine(pid, "VmRSS:").substr(6));
    long kib = -1;
    line >> kib;
    return kib;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const std::string kBig = Pattern(1024 * 1024 + 17);
// Larger than a loopback connection's buffers, so that a peer that stops
// reading stalls the reply.
const std::string kHuge = Pattern(16 * 1024 * 1024 + 5);
}

class Miniweb : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(harness::InSandbox()) << "run through station-sandbox";
        ASSERT_EQ(0, unshare(CLONE_NEWNS));
        ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));

        char made[] = "/tmp/miniweb_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(made));
        base_ = made;
        const char* base = made;
        // Readable by the server's own user: only the rule about the real
        // path may keep it from the files outside the web root.
        ASSERT_EQ(0, chmod(base, 0755));
        const std::string root = std::string(base) + "/www";
        ASSERT_EQ(0, mkdir(root.c_str(), 0755));
        WriteFile(root + "/index.html", "<html>hi</html>");
        WriteFile(root + "/notes.txt", "plain notes");
        WriteFile(root + "/README", "no dot here");
        WriteFile(root + "/data.unlisted", "who knows");
        WriteFile(root + "/empty.bin", "");
        WriteFile(root + "/big.bin", kBig);
        WriteFile(root + "/huge.bin", kHuge);
        ASSERT_EQ(0, mkdir((root + "/sub.dir").c_str(), 0755));
        WriteFile(root + "/sub.dir/file", "in a dotted directory");
        ASSERT_EQ(0, mkdir((root + "/folder").c_str(), 0755));
        ASSERT_EQ(0, mkfifo((root + "/pipe.txt").c_str(), 0644));
        WriteFile(std::string(base) + "/secret.txt", "outside the web root");
        ASSERT_EQ(0, mkdir((std::string(base) + "/outside").c_str(), 0755));
        WriteFile(std::string(base) + "/outside/secret.txt", "outside the web root");
        WriteFile(root + "/locked.txt", "nobody may read this");
        ASSERT_EQ(0, chmod((root + "/locked.txt").c_str(), 0));
        ASSERT_EQ(0, symlink("/", (root + "/rootlink").c_str()));
        ASSERT_EQ(0, symlink((std::string(base) + "/outside").c_str(), (root + "/escape").c_str()));
        ASSERT_EQ(0, symlink("../../../../../../../..", (root + "/up").c_str()));
        ASSERT_EQ(0, symlink("notes.txt", (root + "/inner.txt").c_str()));
        ASSERT_EQ(0, symlink("/var/www/html/index.html", (root + "/absolute.html").c_str()));
        ASSERT_EQ(0, symlink("sub.dir", (root + "/subdir").c_str()));
        WriteFile(std::string(base) + "/mime.types",
                  "# test table\n"
                  "text/html html htm\n"
                  "text/plain txt\n"
                  "application/octet-stream bin\n"
                  "text/x-later txt\n");

        EnsureMountPoint(kWebRoot, true);
        EnsureMountPoint(kMimeTypes, false);
        ASSERT_EQ(0, mount(root.c_str(), kWebRoot, nullptr, MS_BIND, nullptr));
        ASSERT_EQ(0, mount((std::string(base) + "/mime.types").c_str(), kMimeTypes, nullptr, MS_BIND, nullptr));

        server_ = new harness::Program("prlimit", {"--nofile=" + std::to_string(kDescriptorLimit), kMiniweb});
        ASSERT_TRUE(harness::WaitForListen(80)) << server_->Output();
        // At idle: its files and pipes, and the listening socket.
        ASSERT_TRUE(harness::WaitUntil([] { return StatusLine(server_->pid(), "Uid:") == "Uid:\t33\t33\t33\t33"; }));
        idle_descriptors_ = OpenDescriptors(server_->pid(), false) + 1;
    }

    static void TearDownTestSuite()
    {
        if (!server_)
            return;
        server_->Signal(SIGINT);
        auto status = server_->Wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->Success()) << status->ToString();
        EXPECT_NE(std::string::npos, server_->Output().find("Exiting...\n")) << server_->Output();
        delete server_;
        server_ = nullptr;
    }

    static harness::Program* server_;
    static std::string base_;
    static size_t idle_descriptors_;

    // Waits until the server holds no more descriptors than at idle (plus
    // `extra`); the count then. The bound stays under the server's own
    // time limit (10 s), so that what closes a connection within it is its
    // peer's leaving; closing one takes the server a millisecond alone.
    static size_t SettledDescriptors(size_t extra = 0, milliseconds within = milliseconds(8000))
    {
        harness::WaitUntil([&] { return OpenDescriptors(server_->pid()) <= idle_descriptors_ + extra; }, within);
        return OpenDescriptors(server_->pid());
    }
};

harness::Program* Miniweb::server_ = nullptr;
std::string Miniweb::base_;
size_t Miniweb::idle_descriptors_ = 0;

TEST_F(Miniweb, ServesFilesWithTheTypeOfTheirExtension)
{
    struct Case {
        const char* url;
        std::string reply;
    } cases[] = {
        {"/index.html", FileReply("text/html", "<html>hi</html>")},
        {"/notes.txt", FileReply("text/x-later", "plain notes")},   // the later line wins
        {"/README", FileReply("text/plain", "no dot here")},        // no dot: text/plain
        {"/data.unlisted", FileReply("", "who knows")},             // not listed: empty type
        {"/sub.dir/file", FileReply("", "in a dotted directory")},  // extension "dir/file"
        {"/empty.bin", FileReply("application/octet-stream", "")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.reply, Get(c.url)) << c.url;
}

TEST_F(Miniweb, SendsALargeFileWhole)
{
    std::string reply = Exchange("GET /big.bin HTTP/1.0\r\n\r\n", AF_INET);
    EXPECT_TRUE(FileReply("application/octet-stream", kBig) == reply) << reply.size();

    // A peer that leaves in the middle of a file is no fault to report.
    {
        Connection leaving(AF_INET6, 16384);
        leaving.Send("GET /huge.bin HTTP/1.1\r\n\r\n");
        leaving.Read(milliseconds(200), 100000);
        leaving.Reset();
    }
    EXPECT_EQ(FileReply("text/html", "<html>hi</html>"), Get("/index.html"));
    EXPECT_EQ(idle_descriptors_, SettledDescriptors());
    EXPECT_EQ(std::string::npos, server_->Output().find("Got exception")) << server_->Output();
}

TEST_F(Miniweb, FailuresGetTheBare404)
{
    struct Case {
        std::string request;
        std::string output;   // what standard output must show
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "ERROR: /var/www/html/ is not a file.\n"},
        {"GET /folder HTTP/1.1\r\n\r\n", "ERROR: /var/www/html/folder is not a file.\n"},
        {"GET /pipe.txt HTTP/1.1\r\n\r\n", "ERROR: /var/www/html/pipe.txt is not a file.\n"},
        {"GET /missing.html HTTP/1.1\r\n\r\n",
         "ERROR: Unable to open file: /var/www/html/missing.html: No such file or directory\n"},
        {"GET /index.html?x=1 HTTP/1.1\r\n\r\n",
         "ERROR: Unable to open file: /var/www/html/index.html?x=1: No such file or directory\n"},
        {"GET /../secret.txt HTTP/1.1\r\n\r\n", "ERROR: Refused URL /../secret.txt\n"},
        {"GET /folder/../index.html HTTP/1.1\r\n\r\n", "ERROR: Refused URL /folder/../index.html\n"},
        {"GET /.. HTTP/1.1\r\n\r\n", "ERROR: Refused URL /..\n"},
        {"GET http://station/index.html HTTP/1.1\r\n\r\n", "ERROR: Refused URL http://station/index.html\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kNotFound, Exchange(c.request)) << c.request;
        EXPECT_TRUE(server_->WaitForOutput(c.output)) << c.output << "\n---\n" << server_->Output();
    }
}

TEST_F(Miniweb, FixedURLAnswersAnyMethodAndMasksCredentials)
{
    const std::string reply = kFixedReply;
    EXPECT_EQ(reply, Exchange("GET /mobileajax/callajax.php HTTP/1.1\r\n"
                              "Host: station\r\n"
                              "Authorization: Basic c2VjcmV0OnBhc3M=\r\n"
                              "Cookie: session=abc123\r\n"
                              "proxy-authorization: Bearer tok\r\n"
                              "X-Probe: visible\r\n\r\n"));
    EXPECT_TRUE(server_->WaitForOutput("X-Probe:visible\n")) << server_->Output();
    const std::string out = server_->Output();
    EXPECT_NE(std::string::npos, out.find("Host:station\n"));
    EXPECT_NE(std::string::npos, out.find("Authorization:********\n"));
    EXPECT_NE(std::string::npos, out.find("Cookie:********\n"));
    EXPECT_NE(std::string::npos, out.find("proxy-authorization:********\n"));
    for (const char* secret : {"c2VjcmV0OnBhc3M=", "abc123", "Bearer tok"})
        EXPECT_EQ(std::string::npos, out.find(secret)) << secret;

    EXPECT_EQ(reply, Exchange("POST /mobileajax/callajax.php HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", AF_INET));
    EXPECT_EQ(kNotFound, Get("/mobileajax/callajax.php?x=1"));
}

TEST_F(Miniweb, BadRequestsCloseOnlyTheirConnection)
{
    harness::LineClient idle("::1", 80);   // stays connected throughout
    EXPECT_EQ("", Exchange("NOT HTTP AT ALL\r\n\r\n"));
    EXPECT_TRUE(server_->WaitForOutput("SocketClient::HandleRead(): Got exception HPE_"));
    EXPECT_EQ(FileReply("text/html", "<html>hi</html>"), Get("/index.html"));
    idle.Send("GET /README HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(idle.WaitForClose());
}

TEST_F(Miniweb, ASecondInstanceCannotTakeThePort)
{
    std::string output;
    harness::ExitStatus status = harness::Run(kMiniweb, {}, &output);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(255, status.code);
    EXPECT_NE(std::string::npos, output.find("Error: Socket: unable to bind to ::: Address already in use")) << output;
}

TEST_F(Miniweb, ServesAsAnUnprivilegedUserOnceThePortIsBound)
{
    // www-data of the host's user table, with no other group.
    EXPECT_EQ("Uid:\t33\t33\t33\t33", StatusLine(server_->pid(), "Uid:"));
    EXPECT_EQ("Gid:\t33\t33\t33\t33", StatusLine(server_->pid(), "Gid:"));
    EXPECT_EQ("Groups:\t33 ", StatusLine(server_->pid(), "Groups:"));
}

TEST_F(Miniweb, WithoutWwwDataItServesAsNobody)
{
    // A board whose user table lacks www-data, in a network and mount
    // namespace of its own so that it may bind port 80 too.
    const std::string passwd = base_ + "/passwd";
    WriteFile(passwd, "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
    harness::Program other("unshare", {"--net", "--mount", "--", "sh", "-c",
                                        "mount --bind " + passwd + " /etc/passwd && exec " + kMiniweb});
    EXPECT_TRUE(harness::WaitUntil([&] { return StatusLine(other.pid(), "Uid:") == "Uid:\t65534\t65534\t65534\t65534"; }))
        << StatusLine(other.pid(), "Uid:") << other.Output() << other.Errors();
    EXPECT_EQ("Gid:\t65534\t65534\t65534\t65534", StatusLine(other.pid(), "Gid:"));
    other.Signal(SIGINT);
    auto status = other.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->Success()) << status->ToString() << other.Output();
}

TEST_F(Miniweb, HeadGetsTheHeadersAlone)
{
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {"HEAD /index.html HTTP/1.1\r\nHost: station\r\n\r\n", HeadReply("text/html", 15)},
        {"HEAD /big.bin HTTP/1.0\r\n\r\n", HeadReply("application/octet-stream", kBig.size())},
        {"HEAD /empty.bin HTTP/1.1\r\n\r\n", HeadReply("application/octet-stream", 0)},
        {"HEAD /mobileajax/callajax.php HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"},
        {"HEAD /missing.html HTTP/1.1\r\n\r\n", kNotFound},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.reply, Exchange(c.request)) << c.request;
}

TEST_F(Miniweb, OnlyFilesWhoseRealPathLiesUnderTheRootAndThatItMayReadAreServed)
{
    struct Case {
        std::string url;
        std::string reply;
        std::string output;   // what standard output must show for a refusal
    } cases[] = {
        {"/inner.txt", FileReply("text/x-later", "plain notes"), ""},          // a link inside the root
        {"/absolute.html", FileReply("text/html", "<html>hi</html>"), ""},     // absolute, and inside
        {"/subdir/file", FileReply("text/plain", "in a dotted directory"), ""},
        {"/rootlink/etc/hostname", kNotFound,
         "ERROR: Refused path /var/www/html/rootlink/etc/hostname: outside /var/www/html\n"},
        {"/escape/secret.txt", kNotFound,
         "ERROR: Refused path /var/www/html/escape/secret.txt: outside /var/www/html\n"},
        {"/up" + base_ + "/outside/secret.txt", kNotFound,
         "ERROR: Refused path /var/www/html/up" + base_ + "/outside/secret.txt: outside /var/www/html\n"},
        {"/rootlink", kNotFound, "ERROR: Refused path /var/www/html/rootlink: outside /var/www/html\n"},
        {"/locked.txt", kNotFound,
         "ERROR: Unable to open file: /var/www/html/locked.txt: Permission denied\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.reply, Get(c.url)) << c.url;
        if (!c.output.empty()) {
            EXPECT_TRUE(server_->WaitForOutput(c.output)) << c.output << "\n---\n" << server_->Output();
        }
    }
}

TEST_F(Miniweb, BodiesAreNotKeptAndALongOneClosesTheConnection)
{
    // A body up to the limit is read past; the request is answered.
    EXPECT_EQ(FileReply("text/html", "<html>hi</html>"),
              Exchange("POST /index.html HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b')));
    // Longer ones close the connection without a reply, announced or chunked.
    EXPECT_EQ("", Exchange("POST /index.html HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n" + std::string(1000, 'b')));
    std::string chunk = "10000\r\n" + std::string(65536, 'c') + "\r\n";
    EXPECT_EQ("", Exchange("POST /index.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk));
    EXPECT_TRUE(server_->WaitForOutput("SocketClient::HandleRead(): Got exception HTTPParser: body larger than "
                                       "65536 bytes\n"));

    // 40 uploads held open just short of their end take no memory for
    // their bodies, and nothing stays behind once they left.
    const pid_t pid = server_->pid();
    const long idle = ResidentKiB(pid);
    std::vector<std::unique_ptr<Connection>> uploads;
    for (int i = 0; i < 40; ++i) {
        uploads.emplace_back(new Connection());
        uploads.back()->Send("POST /index.html HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(60000, 'u'));
    }
    ASSERT_TRUE(harness::WaitUntil([&] { return OpenDescriptors(pid) >= 40; }));
    std::this_thread::sleep_for(milliseconds(300));   // every upload read
    const long held = ResidentKiB(pid);
    EXPECT_LT(held - idle, 1024) << idle << " KiB idle, " << held << " KiB with 40 uploads held";
    uploads.clear();
    EXPECT_EQ(idle_descriptors_, SettledDescriptors());
    EXPECT_EQ(FileReply("text/html", "<html>hi</html>"), Get("/index.html"));
    EXPECT_LT(ResidentKiB(pid) - idle, 1024);
}

TEST_F(Miniweb, PeersThatConnectAndCloseLeaveNoDescriptorBehind)
{
    // A port scan: many more connections than the server has descriptors,
    // each closed before it sent anything.
    for (int i = 0; i < 5 * kDescriptorLimit; ++i) {
        Connection scan(i % 2 ? AF_INET : AF_INET6);
    }
    // Well before any time limit could close them, they are gone and the
    // server answers.
    EXPECT_EQ(idle_descriptors_, SettledDescriptors());
    EXPECT_EQ(FileReply("text/html", "<html>hi</html>"), Get("/index.html"));
}

TEST_F(Miniweb, StalledConnectionsAreClosedAndSlowReadersServed)
{
    const pid_t pid = server_->pid();
    const size_t idle = idle_descriptors_;
    ASSERT_EQ(idle, SettledDescriptors());
    const Clock::time_point start = Clock::now();

    Connection silent;                              // connects and sends nothing
    Connection partial;                             // a request that never ends
    partial.Send("GET /index.html HTTP/1.1\r\nHost: sta");
    Connection dripping;                            // a byte a second
    const std::string request = "GET /index.html HTTP/1.1\r\n\r\n";
    Connection done;                                // takes the reply, never closes
    done.Send(request);
    Connection lingering;                           // the same, with more on its way
    std::string pipelined;
    for (int i = 0; i < 300; ++i)
        pipelined += request;
    lingering.Send(request + pipelined);
    Connection stalled(AF_INET6, 16384);            // asks for much, reads nothing
    stalled.Send("GET /huge.bin HTTP/1.1\r\n\r\n");
    Connection slow(AF_INET6, 16384);               // reads a little every second
    slow.Send("GET /huge.bin HTTP/1.1\r\n\r\n");

    // Everybody else is served meanwhile.
    EXPECT_EQ(FileReply("text/html", "<html>hi</html>"), Get("/index.html"));
    // One reply each, then the end of the stream.
    for (Connection* c : {&done, &lingering}) {
        EXPECT_FALSE(c->Read(harness::kDefaultTimeout));
        EXPECT_EQ(FileReply("text/html", "<html>hi</html>"), c->received);
    }
    // The server closed the connection whose peer had nothing more to say;
    // it holds six, and the file that each of the two readers is sent.
    ASSERT_TRUE(harness::WaitUntil([&] { return OpenDescriptors(pid) == idle + 8; })) << OpenDescriptors(pid);

    struct Probe {
        Connection* connection;
        double closed;   // seconds from the start until the server ended it
    } probes[] = {{&silent, 0}, {&partial, 0}, {&dripping, 0}};
    // Until well past the limit, and then until the three and the stalled
    // reader are gone (a busy machine may run the server's timer late).
    auto settled = [&] {
        for (const Probe& probe : probes)
            if (probe.closed == 0)
                return false;
        return OpenDescriptors(pid) == idle + 2;
    };
    for (size_t sent = 0; (SecondsSince(start) < 14.5 || !settled()) && SecondsSince(start) < 60;) {
        if (sent < request.size())
            dripping.TrySend(request.substr(sent++, 1));
        slow.Read(milliseconds(0), 64 * 1024);
        auto until = Clock::now() + milliseconds(1000);
        while (Clock::now() < until) {
            for (Probe& probe : probes)
                if (probe.closed == 0 && !probe.connection->Read(milliseconds(0)))
                    probe.closed = SecondsSince(start);
            std::this_thread::sleep_for(milliseconds(50));
        }
    }
    // The request had 10 s to arrive whole (checked once a second): never
    // closed sooner, and not at a later limit either (the time it takes a
    // busy machine to get round to it aside).
    for (const Probe& probe : probes) {
        EXPECT_GE(probe.closed, 9.9);
        EXPECT_LE(probe.closed, 20);
    }
    EXPECT_EQ("", silent.received + partial.received + dripping.received);
    // The peers that stopped taking the reply, or kept their side open after
    // it, are gone too; the slow reader is still being served.
    EXPECT_EQ(idle + 2, OpenDescriptors(pid));
    EXPECT_FALSE(slow.ended);
    slow.Read(harness::kDefaultTimeout);
    EXPECT_TRUE(FileReply("application/octet-stream", kHuge) == slow.received) << slow.received.size();
}

TEST_F(Miniweb, AWebRootMountedAndUnmountedWhileItRunsIsFollowed)
{
    const std::string other = base_ + "/other";
    ASSERT_EQ(0, mkdir(other.c_str(), 0755));
    WriteFile(other + "/index.html", "<html>other</html>");
    EXPECT_EQ(FileReply("text/html", "<html>hi</html>"), Get("/index.html"));
    ASSERT_EQ(0, mount(other.c_str(), kWebRoot, nullptr, MS_BIND, nullptr));
    EXPECT_EQ(FileReply("text/html", "<html>other</html>"), Get("/index.html"));
    EXPECT_EQ(0, umount(kWebRoot)) << "the server keeps the web root busy";
    EXPECT_EQ(FileReply("text/html", "<html>hi</html>"), Get("/index.html"));
}
