// miniweb end to end: the real program on port 80 inside the sandbox, with
// its own web root and MIME table bound over "/var/www/html" and
// "/etc/mime.types" in a mount namespace of this test's own.
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness_util.h"
#include "lineclient.h"
#include "program.h"

namespace {
const char kMiniweb[] = STATION_BINARY_DIR "/tools/miniweb/miniweb";
const char kWebRoot[] = "/var/www/html";
const char kMimeTypes[] = "/etc/mime.types";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";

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

const std::string kBig = Pattern(1024 * 1024 + 17);
}

class Miniweb : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(harness::InSandbox()) << "run through station-sandbox";
        ASSERT_EQ(0, unshare(CLONE_NEWNS));
        ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));

        char base[] = "/tmp/miniweb_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(base));
        const std::string root = std::string(base) + "/www";
        ASSERT_EQ(0, mkdir(root.c_str(), 0755));
        WriteFile(root + "/index.html", "<html>hi</html>");
        WriteFile(root + "/notes.txt", "plain notes");
        WriteFile(root + "/README", "no dot here");
        WriteFile(root + "/data.unlisted", "who knows");
        WriteFile(root + "/empty.bin", "");
        WriteFile(root + "/big.bin", kBig);
        ASSERT_EQ(0, mkdir((root + "/sub.dir").c_str(), 0755));
        WriteFile(root + "/sub.dir/file", "in a dotted directory");
        ASSERT_EQ(0, mkdir((root + "/folder").c_str(), 0755));
        ASSERT_EQ(0, mkfifo((root + "/pipe.txt").c_str(), 0644));
        WriteFile(std::string(base) + "/secret.txt", "outside the web root");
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

        server_ = new harness::Program(kMiniweb, {});
        ASSERT_TRUE(harness::WaitForListen(80)) << server_->Output();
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
};

harness::Program* Miniweb::server_ = nullptr;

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
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nHello Orbis";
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
