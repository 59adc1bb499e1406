#include "socketserver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Every time the library hands freed memory back to the system.
int malloc_trims = 0;
extern "C" int __real_malloc_trim(size_t pad);
extern "C" int __wrap_malloc_trim(size_t pad)
{
    ++malloc_trims;
    return __real_malloc_trim(pad);
}

// The server's system calls, counted on the thread that asks for it: the
// loop's, while a client on another thread talks to it.
thread_local bool count_calls = false;
int calls_counted = 0;
// Each poll() counted: the time-out it was given and what it answered.
std::vector<std::pair<int, int>> polls_counted;

extern "C" {
int __real_poll(struct pollfd* fds, nfds_t count, int timeout);
ssize_t __real_recv(int fd, void* buffer, size_t length, int flags);
ssize_t __real_send(int fd, const void* buffer, size_t length, int flags);
int __real_ioctl(int fd, unsigned long request, void* argument);
int __real_setsockopt(int fd, int level, int name, const void* value, socklen_t length);
int __real_getsockopt(int fd, int level, int name, void* value, socklen_t* length);

int __wrap_poll(struct pollfd* fds, nfds_t count, int timeout)
{
    const int ready = __real_poll(fds, count, timeout);
    if (count_calls) {
        ++calls_counted;
        polls_counted.emplace_back(timeout, ready);
    }
    return ready;
}
ssize_t __wrap_recv(int fd, void* buffer, size_t length, int flags)
{
    calls_counted += count_calls;
    return __real_recv(fd, buffer, length, flags);
}
ssize_t __wrap_send(int fd, const void* buffer, size_t length, int flags)
{
    calls_counted += count_calls;
    return __real_send(fd, buffer, length, flags);
}
int __wrap_ioctl(int fd, unsigned long request, void* argument)
{
    calls_counted += count_calls;
    return __real_ioctl(fd, request, argument);
}
int __wrap_setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    calls_counted += count_calls;
    return __real_setsockopt(fd, level, name, value, length);
}
int __wrap_getsockopt(int fd, int level, int name, void* value, socklen_t* length)
{
    calls_counted += count_calls;
    return __real_getsockopt(fd, level, name, value, length);
}
}

namespace {
using Clock = std::chrono::steady_clock;

// Turns the event loop until the condition holds or a generous limit passes.
bool Pump(const std::function<bool()>& done, int limit_ms = 20000)
{
    auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        PollProcessor::Instance()->Poll(10);
    }
    return true;
}

int PortOf(SocketServer& server)
{
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    getsockname(server.GetFd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// The far end of a connection, driven from the test.
class Peer {
public:
    // From another loopback address (127.0.0.2, ...) when given: another
    // host, to the bounds per address.
    explicit Peer(int port, const char* from = nullptr)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            inet_pton(AF_INET, from, &source.sin_addr);
            if (bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0)
                ADD_FAILURE() << "bind to " << from << " failed";
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            ADD_FAILURE() << "connect failed";
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Peer()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    void Write(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (errno == EAGAIN) {
                PollProcessor::Instance()->Poll(10);
            } else {
                ADD_FAILURE() << "peer write failed";
                return;
            }
        }
    }
    // Reads what is there; true once the stream ended.
    bool Drain()
    {
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
            if (n > 0) {
                received.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || errno != EAGAIN)
                ended = true;
            return ended;
        }
    }
    bool ReadToEnd() { return Pump([&] { return Drain(); }); }
    // Bytes that have reached this end and wait to be read.
    int Unread() const
    {
        int count = -1;
        ioctl(fd_, FIONREAD, &count);
        return count;
    }
    void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
    void Reset()
    {
        linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close(fd_);
        fd_ = -1;
    }

    std::string received;
    bool ended = false;

private:
    int fd_;
};

// Records every notification per client, and lets a test act on them.
class Recorder : public SocketServerListener {
public:
    void NewClient(SocketClient* c) override
    {
        order.push_back(c);
        Log(c, "new");
        if (on_new)
            on_new(c);
    }
    void ClientConnected(SocketClient* c) override { Log(c, "connected"); }
    void GotRequest(SocketClient* c, const std::string& bytes) override
    {
        Log(c, "req:" + bytes);
        if (on_request)
            on_request(c, bytes);
    }
    void ClientReadClosed(SocketClient* c) override
    {
        Log(c, "rclosed");
        if (on_read_closed)
            on_read_closed(c);
    }
    void ClientWriteClosed(SocketClient* c) override { Log(c, "wclosed"); }
    void ClientClosed(SocketClient* c) override { Log(c, "closed"); }
    void GotHTTPRequest(SocketClient* c, const std::string& url, const HTTPParser::HeaderMap& headers,
                        const std::string& body) override
    {
        Log(c, "http:" + url + "|" + std::to_string(headers.size()) + "|" + body);
        if (on_http)
            on_http(c, url);
    }

    bool Saw(SocketClient* c, const std::string& event) const
    {
        auto it = events.find(c);
        if (it == events.end())
            return false;
        for (const std::string& e : it->second)
            if (e == event)
                return true;
        return false;
    }
    SocketClient* Client(size_t i) const { return i < order.size() ? order[i] : nullptr; }

    std::map<SocketClient*, std::vector<std::string>> events;
    std::vector<SocketClient*> order;
    std::function<void(SocketClient*)> on_new;
    std::function<void(SocketClient*, const std::string&)> on_request;
    std::function<void(SocketClient*)> on_read_closed;
    std::function<void(SocketClient*, const std::string&)> on_http;

private:
    void Log(SocketClient* c, const std::string& e) { events[c].push_back(e); }
};

std::vector<std::string> Requests(const Recorder& r, SocketClient* c)
{
    std::vector<std::string> out;
    auto it = r.events.find(c);
    if (it != r.events.end())
        for (const std::string& e : it->second)
            if (e.compare(0, 4, "req:") == 0)
                out.push_back(e.substr(4));
    return out;
}

// Waits until the server has read everything the peer sent so far.
void PumpUntilRead(SocketClient* c)
{
    Pump([&] {
        int pending = 0;
        return !c->IsOpen() || (ioctl(c->GetFd(), FIONREAD, &pending) == 0 && pending == 0);
    });
}

std::string Pattern(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

size_t OpenDescriptors()
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

class TempFile {
public:
    explicit TempFile(const std::string& content)
    {
        char name[] = "/tmp/socketserver_test.XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (!content.empty() && write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
            ADD_FAILURE() << "short write";
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
    std::string path;
};

class ServerTest : public ::testing::Test {
protected:
    void Start(SocketServer* server)
    {
        server_.reset(server);
        server_->AddListener(&events_);
        server_->Listen(0);
        port_ = PortOf(*server_);
    }
    // A record-splitting server with these bounds, where each loopback
    // address (127.0.0.2, ...) stands for a host of its own.
    void StartWithBounds(SocketServer::ClientBounds bounds)
    {
        Start(new SocketServer("\n", AF_INET));
        bounds.loopback_per_address = true;
        server_->SetClientBounds(bounds);
    }
    // The server goes first: it still tells the recorder about its clients.
    void TearDown() override { server_.reset(); }
    // Every record handed on goes to `all`; one that begins with "costly"
    // cost a reply's building that was thrown away, as a request whose reply
    // ran past its bound does.
    void CountCostly(std::vector<std::string>& all)
    {
        events_.on_request = [&all](SocketClient* c, const std::string& r) {
            all.push_back(r);
            if (r.rfind("costly", 0) == 0)
                Costly(c, kCostly);
        };
    }
    static constexpr size_t kCostly = 16384;

    SocketClient* WaitForClient(size_t i)
    {
        Pump([&] { return events_.order.size() > i; });
        return events_.Client(i);
    }

    // `count` more peers, each once the server has made its client.
    std::vector<std::unique_ptr<Peer>> ConnectPeers(size_t count)
    {
        std::vector<std::unique_ptr<Peer>> peers;
        for (size_t i = 0; i < count; ++i) {
            const size_t before = events_.order.size();
            peers.push_back(std::make_unique<Peer>(port_));
            WaitForClient(before);
        }
        return peers;
    }

    // One turn of the loop, counted.
    void Turn()
    {
        ++turn_;
        PollProcessor::Instance()->Poll(10);
    }
    // Every record is answered with `bytes` of reply; the turn that handed
    // it on is noted, and so are the bytes each turn built.
    void ReplyWith(size_t bytes)
    {
        events_.on_request = [this, bytes](SocketClient* c, const std::string&) {
            c->Send(Pattern(bytes));
            built_in_turn_[turn_] += bytes;
            turns_of_[c].push_back(turn_);
        };
    }
    size_t MostBuiltInATurn() const
    {
        size_t most = 0;
        for (const auto& turn : built_in_turn_)
            most = std::max(most, turn.second);
        return most;
    }
    // The record in hand cost `bytes` to build, though nothing was sent.
    static void Costly(SocketClient* c, size_t bytes) { c->GetServer()->CountBuilt(bytes); }

    std::unique_ptr<SocketServer> server_;
    Recorder events_;
    int port_ = 0;
    int turn_ = 0;
    std::map<int, size_t> built_in_turn_;
    std::map<SocketClient*, std::vector<int>> turns_of_;
};
}

TEST_F(ServerTest, RecordsSplitAndJoinedAcrossReads)
{
    Start(new SocketServer("\n", AF_INET));
    Peer peer(port_);
    SocketClient* c = WaitForClient(0);
    ASSERT_NE(nullptr, c);
    for (const char* piece : {"ab", "c\nd", "e\nf\n"}) {
        peer.Write(piece);
        PumpUntilRead(c);
    }
    Pump([&] { return Requests(events_, c).size() == 3; });
    EXPECT_EQ((std::vector<std::string>{"abc\n", "de\n", "f\n"}), Requests(events_, c));
    EXPECT_EQ("connected", events_.events[c][1]);
}

TEST_F(ServerTest, EmptyDelimiterHandsOnRawReads)
{
    Start(new SocketServer("", AF_INET));
    Peer peer(port_);
    SocketClient* c = WaitForClient(0);
    peer.Write("x\ny");
    Pump([&] { return !Requests(events_, c).empty(); });
    EXPECT_EQ((std::vector<std::string>{"x\ny"}), Requests(events_, c));
}

// "Q\n" and a further request in one packet: nothing reaches a closed client.
TEST_F(ServerTest, RecordLoopStopsOnceAListenerClosedTheClient)
{
    Start(new SocketServer("\n", AF_INET));
    Recorder second;
    server_->AddListener(&second);
    events_.on_request = [](SocketClient* c, const std::string& r) {
        if (r == "Q\n")
            c->Close();
    };
    Peer peer(port_);
    SocketClient* c = WaitForClient(0);
    peer.Write("hello\nQ\nafter\n");
    EXPECT_TRUE(peer.ReadToEnd());
    EXPECT_EQ((std::vector<std::string>{"hello\n", "Q\n"}), Requests(events_, c));
    EXPECT_EQ((std::vector<std::string>{"hello\n"}), Requests(second, c));
    EXPECT_TRUE(second.Saw(c, "closed"));
    EXPECT_FALSE(c->IsOpen());
}

TEST_F(ServerTest, ListenerRemovedDuringANotificationIsNotCalled)
{
    Start(new SocketServer("\n", AF_INET));
    Recorder second;
    server_->AddListener(&second);
    events_.on_request = [&](SocketClient*, const std::string&) { server_->RemoveListener(&second); };
    Peer peer(port_);
    SocketClient* c = WaitForClient(0);
    peer.Write("one\n");
    Pump([&] { return !Requests(events_, c).empty(); });
    EXPECT_TRUE(Requests(second, c).empty());
}

TEST_F(ServerTest, SendSendFileSendKeepTheirOrderOnTheWire)
{
    const std::string content = Pattern(200000);
    TempFile file(content);
    TempFile empty("");
    struct Case {
        const char* what;
        std::string path;
        int64_t length;
        bool by_descriptor;
        std::string expected;
        std::string ahead;   // text handed over with the file, to go right before it
    } cases[] = {
        {"whole file", file.path, -1, false, "first|" + content + "|second", ""},
        {"announced size", file.path, static_cast<int64_t>(content.size()), false, "first|" + content + "|second", ""},
        {"open descriptor", file.path, static_cast<int64_t>(content.size()), true, "first|" + content + "|second", ""},
        {"text ahead", file.path, static_cast<int64_t>(content.size()), true, "first|head|" + content + "|second",
         "head|"},
        {"cut to length", file.path, 100, false, "first|" + content.substr(0, 100) + "|second", ""},
        {"empty file", empty.path, 0, true, "first||second", ""},
        // A file shorter than promised closes the connection without the rest.
        {"file shorter than length", file.path, static_cast<int64_t>(content.size()) + 50, true, "first|" + content,
         ""},
    };
    Start(new SocketServer(AF_INET));
    // Queued before the connection is up, and from a request handler, where
    // sending starts at once and a large file goes on when the socket drains.
    for (bool in_request : {false, true}) {
        for (const Case& c : cases) {
            auto reply = [&](SocketClient* client) {
                client->Send("first|");
                if (c.by_descriptor)
                    client->SendFile(open(c.path.c_str(), O_RDONLY | O_CLOEXEC), c.length, c.ahead);
                else
                    client->SendFile(c.path, c.length);
                client->Send("|second");
                client->CloseWhenDone();
            };
            events_.on_new = [&](SocketClient* client) {
                if (!in_request)
                    reply(client);
            };
            events_.on_request = [&](SocketClient* client, const std::string&) { reply(client); };
            testing::internal::CaptureStdout();
            Peer peer(port_);
            if (in_request)
                peer.Write("go");
            EXPECT_TRUE(peer.ReadToEnd()) << c.what;
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(c.expected.size(), peer.received.size()) << c.what << " " << in_request;
            EXPECT_TRUE(c.expected == peer.received) << c.what << " " << in_request;
            if (c.length > static_cast<int64_t>(content.size())) {
                EXPECT_NE(std::string::npos, out.find("SocketClient::HandleWrite(): Got exception SocketClient: "
                                                      "file ended 50 bytes before its length"))
                    << out;
            }
        }
    }
}

TEST_F(ServerTest, FailedOrRefusedSendFileLeavesTheQueueAlone)
{
    TempFile file(Pattern(50000));
    const std::string fifo = file.path + ".fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    Start(new SocketServer(AF_INET));
    events_.on_new = [&](SocketClient* c) {
        c->Send("ab");
        const size_t pending = c->GetPendingOutput();
        EXPECT_THROW(c->SendFile("/nonexistent/file"), ErrnoError);
        // Refused at once, without waiting for a writer to open the FIFO.
        EXPECT_THROW(c->SendFile(fifo), StreamFileBaseError);
        EXPECT_THROW(c->SendFile("/"), StreamFileBaseError);
        EXPECT_EQ(pending, c->GetPendingOutput());
        c->SendFile(file.path, 10);
        EXPECT_THROW(c->SendFile(file.path), std::logic_error);   // one file at a time
        int second = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_THROW(c->SendFile(second, 10), std::logic_error);
        EXPECT_EQ(-1, fcntl(second, F_GETFD));   // the refused descriptor was closed
        c->Send("cd");
        c->CloseWhenDone();
        int late = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        c->SendFile(late, 10);                    // refused after close-when-done
        EXPECT_EQ(-1, fcntl(late, F_GETFD));
    };
    Peer peer(port_);
    EXPECT_TRUE(peer.ReadToEnd());
    EXPECT_EQ("ab" + Pattern(10) + "cd", peer.received);
    unlink(fifo.c_str());
}

TEST_F(ServerTest, HalfCloseWithOutputPendingKeepsSending)
{
    const std::string big = Pattern(4 * 1024 * 1024);
    Start(new SocketServer("\n", AF_INET));
    events_.on_request = [&](SocketClient* c, const std::string&) { c->Send(big); };
    Peer peer(port_);
    SocketClient* c = WaitForClient(0);
    peer.Write("go\n");
    peer.ShutdownWrite();
    ASSERT_TRUE(Pump([&] { return events_.Saw(c, "rclosed"); }));
    EXPECT_TRUE(c->IsOpen());
    EXPECT_GT(c->GetPendingOutput(), 0u);
    c->CloseWhenDone();
    c->Send("refused after close-when-done");
    EXPECT_TRUE(peer.ReadToEnd());
    EXPECT_TRUE(big == peer.received);
    ASSERT_TRUE(Pump([&] { return !c->IsOpen(); }));
    EXPECT_EQ((std::vector<std::string>{"new", "connected", "req:go\n", "rclosed", "wclosed", "closed"}),
              events_.events[c]);
    EXPECT_EQ(0u, c->GetPendingOutput());
}

// Nobody asks for the close: a peer that ended its side gets everything
// queued for it, then the end of the stream.
TEST_F(ServerTest, PeerThatEndsItsSideGetsTheWholeReplyThenTheEnd)
{
    const std::string big = Pattern(4 * 1024 * 1024);
    Start(new SocketServer("\n", AF_INET));
    events_.on_request = [&](SocketClient* c, const std::string& r) { c->Send(r == "go\n" ? big : "?"); };
    Peer peer(port_);
    SocketClient* c = WaitForClient(0);
    peer.Write("go\n");
    peer.ShutdownWrite();
    EXPECT_TRUE(peer.ReadToEnd());
    EXPECT_EQ(big.size(), peer.received.size());
    EXPECT_TRUE(big == peer.received);
    EXPECT_FALSE(c->IsOpen());
    EXPECT_EQ((std::vector<std::string>{"new", "connected", "req:go\n", "rclosed", "wclosed", "closed"}),
              events_.events[c]);
}

TEST_F(ServerTest, PeersThatCloseAtOnceLeaveNoDescriptorBehind)
{
    Start(new SocketServer("\n", AF_INET));
    events_.on_new = [](SocketClient* c) { c->Send("greeting\n"); };
    const size_t idle = OpenDescriptors();
    const size_t cycles = 300;
    for (size_t i = 0; i < cycles; ++i) {
        Peer peer(port_);
        ASSERT_NE(nullptr, WaitForClient(i));
    }
    // (Closed clients are deleted at the next accept: only the server's list
    // is safe to look at.)
    EXPECT_TRUE(Pump([&] {
        for (SocketClient* c : server_->GetClients())
            if (c->IsOpen())
                return false;
        return true;
    }));
    EXPECT_EQ(idle, OpenDescriptors());

    Peer later(port_);
    SocketClient* c = WaitForClient(cycles);
    ASSERT_NE(nullptr, c);
    later.Write("still served\n");
    EXPECT_TRUE(Pump([&] { return events_.Saw(c, "req:still served\n"); }));
}

TEST_F(ServerTest, CloseWhenDoneWithNothingPendingShutsDownAtOnce)
{
    Start(new SocketServer("\n", AF_INET));
    Peer peer(port_);
    SocketClient* c = WaitForClient(0);
    c->CloseWhenDone();
    EXPECT_TRUE(events_.Saw(c, "wclosed"));
    EXPECT_TRUE(c->IsOpen());   // the peer may still talk
    c->Send("nothing");
    EXPECT_EQ(0u, c->GetPendingOutput());
    EXPECT_TRUE(peer.ReadToEnd());
    EXPECT_EQ("", peer.received);
    peer.Write("late\n");
    peer.ShutdownWrite();
    ASSERT_TRUE(Pump([&] { return !c->IsOpen(); }));
    EXPECT_EQ((std::vector<std::string>{"late\n"}), Requests(events_, c));

    // The peer ended first: close-when-done closes at once.
    Peer second(port_);
    SocketClient* d = WaitForClient(1);
    second.ShutdownWrite();
    ASSERT_TRUE(Pump([&] { return events_.Saw(d, "rclosed"); }));
    d->CloseWhenDone();
    EXPECT_FALSE(d->IsOpen());
}

TEST_F(ServerTest, PendingOutputCountsQueueAndBufferUntilWritten)
{
    const std::string big = Pattern(16 * 1024 * 1024);
    Start(new SocketServer("\n", AF_INET));
    Peer peer(port_);
    SocketClient* c = WaitForClient(0);
    c->Send(big);   // more than the kernel takes while the peer reads nothing
    const size_t queued = c->GetPendingOutput();
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, big.size());
    PollProcessor::Instance()->Poll(10);   // moves the queue into the send buffer
    const size_t buffered = c->GetPendingOutput();
    c->Send("678");
    EXPECT_EQ(buffered + 3, c->GetPendingOutput());
    ASSERT_TRUE(Pump([&] {
        peer.Drain();
        return c->GetPendingOutput() == 0 && peer.received.size() == big.size() + 3;
    }));
    EXPECT_TRUE(big + "678" == peer.received);
}

// The reply leaves with the call: no turn of the loop is needed.
TEST_F(ServerTest, SendWithNothingQueuedWritesAtOnce)
{
    Start(new SocketServer("\n", AF_INET));
    Peer peer(port_);
    SocketClient* c = WaitForClient(0);
    c->Send("hello\n");
    EXPECT_EQ(0u, c->GetPendingOutput());
    EXPECT_EQ(0, c->GetEvents() & POLLOUT);
    auto end = Clock::now() + std::chrono::seconds(60);
    while (peer.received.size() < 6 && Clock::now() < end)
        peer.Drain();
    EXPECT_EQ("hello\n", peer.received);
}

TEST_F(ServerTest, NoDelayOnlyWhereTheServerAsksForIt)
{
    for (bool no_delay : {false, true}) {
        Recorder events;
        SocketServer server("\n", AF_INET);
        server.AddListener(&events);
        server.SetNoDelay(no_delay);
        server.Listen(0);
        Peer peer(PortOf(server));
        ASSERT_TRUE(Pump([&] { return !events.order.empty(); }));
        int on = -1;
        socklen_t length = sizeof(on);
        ASSERT_EQ(0, getsockopt(events.order[0]->GetFd(), IPPROTO_TCP, TCP_NODELAY, &on, &length));
        EXPECT_EQ(no_delay, on != 0);
    }
}

TEST_F(ServerTest, CorkedConnectionsSendTheirLastBytesWithTheirEnd)
{
    auto* server = new SocketServer("\n", AF_INET);
    server->SetCork(true);
    Start(server);
    Peer peer(port_);
    int arrived_before_the_end = -1;
    events_.on_request = [&](SocketClient* c, const std::string&) {
        c->Send("reply\n");
        arrived_before_the_end = peer.Unread();
        c->CloseWhenDone();
    };
    SocketClient* client = WaitForClient(0);
    ASSERT_NE(nullptr, client);
    int on = -1;
    socklen_t length = sizeof(on);
    ASSERT_EQ(0, getsockopt(client->GetFd(), IPPROTO_TCP, TCP_CORK, &on, &length));
    EXPECT_EQ(1, on);
    peer.Write("request\n");
    ASSERT_TRUE(peer.ReadToEnd());
    EXPECT_EQ("reply\n", peer.received);
    EXPECT_EQ(0, arrived_before_the_end);
}

TEST_F(ServerTest, DeferredAcceptHandsOverPeersOnceTheySpeak)
{
    auto* server = new SocketServer("\n", AF_INET);
    server->SetDeferAccept(1);
    Start(server);
    Peer silent(port_);
    Peer talker(port_);
    talker.Write("hello\n");
    auto spoke = [&] {
        for (SocketClient* c : events_.order)
            if (!Requests(events_, c).empty())
                return true;
        return false;
    };
    ASSERT_TRUE(Pump(spoke));
    ASSERT_EQ(1u, events_.order.size());
    EXPECT_EQ(std::vector<std::string>{"hello\n"}, Requests(events_, events_.order[0]));
    // Nothing is held for ever: the silent one is handed over once its time
    // is up (about a second).
    EXPECT_TRUE(Pump([&] { return events_.order.size() == 2; }, 10000));
}

// A peer that resets or leaves with output still queued for it is an
// ordinary end of the connection: no message.
TEST_F(ServerTest, PeerResetClosesOnlyThatClientQuietly)
{
    // A stray SIGPIPE would end the test (a file sent earlier in this
    // process has the library ignore it: back to the default here).
    ASSERT_NE(SIG_ERR, signal(SIGPIPE, SIG_DFL));
    const std::string big = Pattern(8 * 1024 * 1024);
    Start(new SocketServer("\n", AF_INET));
    events_.on_request = [&](SocketClient* c, const std::string& r) {
        if (r == "flood\n")
            c->Send(big);
        else if (r == "ask\n")
            c->Send("answer\n");
    };
    testing::internal::CaptureStdout();
    Peer quiet(port_);
    SocketClient* q = WaitForClient(0);
    quiet.Write("x\n");
    PumpUntilRead(q);
    quiet.Reset();
    ASSERT_TRUE(Pump([&] { return !q->IsOpen(); }));

    Peer flooded(port_);
    SocketClient* f = WaitForClient(1);
    flooded.Write("flood\n");
    ASSERT_TRUE(Pump([&] { return events_.Saw(f, "req:flood\n"); }));
    flooded.Reset();
    ASSERT_TRUE(Pump([&] { return !f->IsOpen(); }));

    // Ended its side first, so only the writes can meet the reset.
    Peer leaving(port_);
    SocketClient* l = WaitForClient(2);
    leaving.Write("flood\n");
    leaving.ShutdownWrite();
    ASSERT_TRUE(Pump([&] { return events_.Saw(l, "rclosed"); }));
    EXPECT_GT(l->GetPendingOutput(), 0u);
    leaving.Reset();
    ASSERT_TRUE(Pump([&] { return !l->IsOpen(); }));

    // Its request and its reset arrive together: the reply is the first to
    // meet the reset, before any event reports it.
    Peer hasty(port_);
    SocketClient* h = WaitForClient(3);
    hasty.Write("ask\n");
    hasty.Reset();
    ASSERT_TRUE(Pump([&] { return !h->IsOpen(); }));
    EXPECT_TRUE(events_.Saw(h, "req:ask\n"));

    std::string out = testing::internal::GetCapturedStdout();
    for (SocketClient* c : {q, f, l, h})
        EXPECT_TRUE(events_.Saw(c, "closed"));
    EXPECT_EQ("", out);

    Peer after(port_);
    SocketClient* a = WaitForClient(4);
    after.Write("fine\n");
    EXPECT_TRUE(Pump([&] { return events_.Saw(a, "req:fine\n"); }));
}

// A client that asks for more than it takes: once its input is held (by a
// listener, or by the server at its read limit), nothing more of it is taken
// (what it sends waits in the kernel) until the output pending at that moment
// has gone out; then reading goes on where it stopped, nothing lost or
// reordered.
TEST_F(ServerTest, HeldClientIsNotReadUntilItsOutputHasGoneOut)
{
    const std::string reply = Pattern(16 * 1024 * 1024);
    const struct {
        const char* what;
        size_t read_limit;
        bool listener_holds;
    } cases[] = {{"held by the listener", 0, true}, {"at the server's read limit", 65536, false}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        Recorder events;
        SocketServer server("\n", AF_INET);
        server.AddListener(&events);
        server.SetReadLimit(test.read_limit);
        server.Listen(0);
        events.on_request = [&](SocketClient* c, const std::string& r) {
            if (r != "more\n")
                return;
            c->Send(reply);
            if (test.listener_holds)
                c->HoldInput();
        };
        Peer peer(PortOf(server));
        ASSERT_TRUE(Pump([&] { return !events.order.empty(); }));
        SocketClient* c = events.order[0];
        peer.Write("more\nbuffered\n");
        ASSERT_TRUE(Pump([&] { return !Requests(events, c).empty(); }));
        EXPECT_TRUE(c->IsInputHeld());
        peer.Write("waiting\n");
        for (int turn = 0; turn < 50; ++turn)
            PollProcessor::Instance()->Poll(1);
        EXPECT_EQ((std::vector<std::string>{"more\n"}), Requests(events, c));
        int unread = -1;
        ioctl(c->GetFd(), FIONREAD, &unread);
        EXPECT_EQ(8, unread);

        ASSERT_TRUE(Pump([&] {
            peer.Drain();
            return Requests(events, c).size() == 3;
        }));
        EXPECT_EQ((std::vector<std::string>{"more\n", "buffered\n", "waiting\n"}), Requests(events, c));
        EXPECT_TRUE(peer.received == reply);
        peer.Write("more\n");
        EXPECT_TRUE(Pump([&] { return Requests(events, c).size() == 4; }));
    }
}

// One client's backlog of records takes only its share while another client
// waits: the other's record is handed on long before the backlog is through,
// and the backlog keeps its order.
TEST_F(ServerTest, ABacklogOfRecordsLetsOtherClientsIn)
{
    Start(new SocketServer("\n", AF_INET));
    std::vector<std::string> all;
    const std::string reply(200, 'r');
    events_.on_request = [&](SocketClient* c, const std::string& r) {
        all.push_back(r);
        c->Send(reply);
    };
    Peer busy(port_);
    SocketClient* b = WaitForClient(0);
    Peer other(port_);
    WaitForClient(1);
    std::string many;
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        expected.push_back("r" + std::to_string(i) + "\n");
        many += expected.back();
    }
    busy.Write(many);   // taken in one read
    busy.ShutdownWrite();
    other.Write("other\n");
    ASSERT_TRUE(Pump([&] { return all.size() == 201 && events_.Saw(b, "rclosed"); }));
    const auto at = std::find(all.begin(), all.end(), "other\n") - all.begin();
    EXPECT_LE(static_cast<size_t>(at), SocketServer::kClientShare / reply.size() + 1);
    EXPECT_EQ(expected, Requests(events_, b));
    // The end of its input comes after its last record.
    const std::vector<std::string>& seen = events_.events[b];
    EXPECT_LT(std::find(seen.begin(), seen.end(), "req:r199\n"), std::find(seen.begin(), seen.end(), "rclosed"));
}

// A costly record uses up its client's share: a record of another client,
// read meanwhile, comes before the rest of them; nothing is lost or reordered.
TEST_F(ServerTest, ACostlyRecordLetsOtherClientsInAtOnce)
{
    Start(new SocketServer("\n", AF_INET));
    std::vector<std::string> all;
    CountCostly(all);
    Peer busy(port_);
    SocketClient* b = WaitForClient(0);
    Peer other(port_);
    WaitForClient(1);
    std::vector<std::string> expected;
    std::string many;
    for (int i = 0; i < 20; ++i) {
        expected.push_back("costly" + std::to_string(i) + "\n");
        many += expected.back();
    }
    busy.Write(many);
    other.Write("other\n");
    ASSERT_TRUE(Pump([&] { return all.size() == 21; }));
    // At most a turn's worth of them, should the other's record be read a
    // turn later.
    const auto at = std::find(all.begin(), all.end(), "other\n") - all.begin();
    EXPECT_LE(static_cast<size_t>(at), SocketServer::kTurnBudget / kCostly + 1);
    EXPECT_EQ(expected, Requests(events_, b));
}

// Many clients whose records are costly: each takes one of them per round at
// most, so a cheap record read meanwhile is handed on after at most one of
// each; nothing is lost or reordered.
TEST_F(ServerTest, CostlyRecordsOfManyClientsTakeOnlyTheirShareOfARound)
{
    Start(new SocketServer("\n", AF_INET));
    std::vector<std::string> all;
    CountCostly(all);
    const size_t busy_clients = 48;
    std::vector<std::unique_ptr<Peer>> busy = ConnectPeers(busy_clients);
    Peer cheap(port_);
    WaitForClient(busy_clients);
    const std::vector<std::string> expected = {"costly0\n", "costly1\n", "costly2\n"};
    // Known to be costly once each has sent one such record.
    for (auto& peer : busy)
        peer->Write(expected[0]);
    ASSERT_TRUE(Pump([&] { return all.size() == busy_clients; }));
    for (auto& peer : busy)
        peer->Write(expected[1] + expected[2]);
    cheap.Write("cheap\n");
    ASSERT_TRUE(Pump([&] { return all.size() == 3 * busy_clients + 1; }));
    const auto at = std::find(all.begin(), all.end(), "cheap\n") - all.begin();
    EXPECT_LE(static_cast<size_t>(at) - busy_clients, busy_clients);
    for (size_t i = 0; i < busy_clients; ++i)
        EXPECT_EQ(expected, Requests(events_, events_.Client(i))) << "client " << i;
}

// A held client whose connection's send buffer grows while it is held (TCP
// autotuning, or a slow link's bytes acknowledged) so that its queued output
// moves into the kernel: the loop goes on sleeping until the peer reads,
// whether the listener or the read limit started the hold.
TEST_F(ServerTest, HeldClientWhoseSendBufferGrowsCostsNoTurns)
{
    const std::string reply = Pattern(1024 * 1024);
    for (bool listener_holds : {false, true}) {
        SCOPED_TRACE(listener_holds ? "held by the listener" : "held at the read limit");
        Recorder events;
        SocketServer server("\n", AF_INET);
        server.AddListener(&events);
        server.SetReadLimit(65536);
        server.Listen(0);
        events.on_request = [&](SocketClient* c, const std::string& r) {
            if (r != "more\n")
                return;
            c->Send(reply);
            if (listener_holds)
                c->HoldInput();
        };
        Peer peer(PortOf(server));
        ASSERT_TRUE(Pump([&] { return !events.order.empty(); }));
        SocketClient* c = events.order[0];
        // The kernel holds less than the read limit when the hold starts.
        int small = 4096;
        setsockopt(c->GetFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        peer.Write("more\nafter\n");
        ASSERT_TRUE(Pump([&] { return c->IsInputHeld(); }));
        int large = 4 * 1024 * 1024;
        setsockopt(c->GetFd(), SOL_SOCKET, SO_SNDBUF, &large, sizeof(large));

        int turns = 0;
        const auto end = Clock::now() + std::chrono::seconds(1);
        for (; Clock::now() < end; ++turns)
            PollProcessor::Instance()->Poll(100);
        EXPECT_LT(turns, 100) << "the loop turned without anything to do";
        EXPECT_EQ((std::vector<std::string>{"more\n"}), Requests(events, c));

        ASSERT_TRUE(Pump([&] {
            peer.Drain();
            return Requests(events, c).size() == 2;
        }));
        EXPECT_TRUE(peer.received == reply);
    }
}

// Many clients keep sending costly records; one more sends three of them in
// one write. It is served within a bounded number of turns of the loop
// however many the others are, and nothing is lost or reordered.
TEST_F(ServerTest, ClientWithRecordsWaitingIsServedWhateverTheOthersDo)
{
    Start(new SocketServer("\n", AF_INET));
    const size_t cost = 16384;
    std::map<SocketClient*, size_t> handed;
    events_.on_request = [&](SocketClient* c, const std::string&) {
        ++handed[c];
        Costly(c, cost);
    };
    const size_t others = 40;
    std::vector<std::unique_ptr<Peer>> busy = ConnectPeers(others);
    std::vector<size_t> sent(others, 0);
    Peer patient(port_);
    SocketClient* p = WaitForClient(others);
    // Each of the others has a costly record waiting at every turn.
    auto keep_sending = [&] {
        for (size_t i = 0; i < others; ++i)
            if (handed[events_.Client(i)] == sent[i]) {
                busy[i]->Write("busy\n");
                ++sent[i];
            }
    };
    for (int i = 0; i < 10; ++i) {
        keep_sending();
        Turn();
    }
    patient.Write("a\nb\nc\n");
    const int written = turn_;
    // A round gives each waiting client its share, and a record past it
    // costs the rounds that pay for it; a turn holds its budget's worth.
    const size_t share = SocketServer::kClientShare;
    const size_t rounds = 3 * ((cost + share - 1) / share + 1);
    const size_t turns_per_round = others * (share + cost) / SocketServer::kTurnBudget + 1;
    const int bound = static_cast<int>(rounds * turns_per_round);
    while (handed[p] < 3 && turn_ - written <= 4 * bound) {
        keep_sending();
        Turn();
    }
    EXPECT_LE(turn_ - written, bound) << handed[p] << " of 3 records handed on";
    std::cout << "3 records handed on in " << turn_ - written << " turns" << std::endl;
    EXPECT_EQ((std::vector<std::string>{"a\n", "b\n", "c\n"}), Requests(events_, p));
    for (size_t i = 0; i < others; ++i)
        EXPECT_GE(handed[events_.Client(i)], sent[i] - 1) << "client " << i;
}

// Many new connections, each with one record whose reply is large: one turn
// of the loop builds no more than its budget (plus one record); the rest
// wait for the turns after.
TEST_F(ServerTest, NewConnectionsShareTheTurnsBudget)
{
    Start(new SocketServer("\n", AF_INET));
    const size_t reply = 16384;
    ReplyWith(reply);
    std::vector<std::unique_ptr<Peer>> peers = ConnectPeers(64);
    for (auto& peer : peers)
        peer->Write("costly\n");
    for (int turns = 0; turns < 1000 && turns_of_.size() < peers.size(); ++turns)
        Turn();
    ASSERT_EQ(peers.size(), turns_of_.size());
    EXPECT_LE(MostBuiltInATurn(), SocketServer::kTurnBudget + reply);
}

// Clients that read everything and keep four requests outstanding, each
// answered with nearly 16 KiB: a turn of the loop builds no more than its
// budget (plus one record), however many of them have records waiting, and a
// new client's record is handed on within a bounded number of turns.
TEST_F(ServerTest, ATurnBuildsNoMoreThanItsBudgetBesideClientsThatRead)
{
    Start(new SocketServer("\n", AF_INET));
    const size_t reply = 16000;
    ReplyWith(reply);
    const size_t count = 200;
    std::vector<std::unique_ptr<Peer>> readers = ConnectPeers(count);
    std::vector<size_t> asked(count, 0), answered(count, 0);
    auto keep_asking = [&] {
        for (size_t i = 0; i < count; ++i) {
            Peer& reader = *readers[i];
            reader.Drain();
            const size_t whole = reader.received.size() / reply;
            answered[i] += whole;
            reader.received.erase(0, whole * reply);
            for (; asked[i] - answered[i] < 4; ++asked[i])
                reader.Write("heavy\n");
        }
    };
    for (int i = 0; i < 20; ++i) {
        keep_asking();
        Turn();
    }
    Peer fresh(port_);
    while (events_.order.size() <= count && turn_ < 10000) {
        keep_asking();
        Turn();
    }
    SocketClient* f = events_.Client(count);
    ASSERT_NE(nullptr, f);
    fresh.Write("fresh\n");
    const int written = turn_;
    while (turns_of_[f].empty() && turn_ - written < 10000) {
        keep_asking();
        Turn();
    }
    ASSERT_FALSE(turns_of_[f].empty());
    std::cout << "fresh record handed on after " << turns_of_[f][0] - written << " turns; at most "
              << MostBuiltInATurn() << " bytes built in one turn" << std::endl;
    EXPECT_LE(MostBuiltInATurn(), SocketServer::kTurnBudget + reply);
    // Within a round of the others, each taking its share and one record.
    const size_t round = count * (SocketServer::kClientShare + reply) / SocketServer::kTurnBudget + 2;
    EXPECT_LE(static_cast<size_t>(turns_of_[f][0] - written), round);
}

// A client that keeps up, one request at a time with a short reply: each
// request costs the server one poll(), one recv() and one send(); nothing
// asks the kernel about the connection's unsent bytes meanwhile.
TEST_F(ServerTest, AClientThatKeepsUpCostsThreeSystemCallsARequest)
{
    Start(new SocketServer("\n", AF_INET));
    server_->SetReadLimit(65536);
    const std::string answer = Pattern(199) + "\n";
    events_.on_request = [&](SocketClient* c, const std::string&) { c->Send(answer); };
    const int requests = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> answers{0};
    std::thread client([&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            char buffer[4096];
            for (int i = 0; i < requests; ++i) {
                if (send(fd, "ask\n", 4, MSG_NOSIGNAL) != 4)
                    break;
                size_t got = 0;
                while (got < answer.size()) {
                    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                    if (n <= 0)
                        break;
                    got += static_cast<size_t>(n);
                }
                if (got != answer.size())
                    break;
                ++answers;
            }
        }
        close(fd);
        done = true;
    });
    ASSERT_NE(nullptr, WaitForClient(0));
    calls_counted = 0;
    count_calls = true;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!done && Clock::now() < end)
        PollProcessor::Instance()->Poll(100);
    count_calls = false;
    client.join();
    ASSERT_EQ(requests, answers.load());
    const double per_request = static_cast<double>(calls_counted) / requests;
    std::cout << per_request << " system calls per request" << std::endl;
    EXPECT_LE(per_request, 3.1);
}

// Costly records that take the loop's clock past a millisecond each: those
// left for the next turn are handed on without the loop sleeping first.
TEST_F(ServerTest, RecordsLeftForTheNextTurnDoNotWaitForATimeout)
{
    Start(new SocketServer("\n", AF_INET));
    const int records = 40;
    int handed = 0;
    events_.on_request = [&](SocketClient* c, const std::string&) {
        count_calls = ++handed < records;
        const auto until = Clock::now() + std::chrono::microseconds(1500);
        while (Clock::now() < until) {
        }
        Costly(c, 16384);
    };
    Peer peer(port_);
    WaitForClient(0);
    std::string all;
    for (int i = 0; i < records; ++i)
        all += "r\n";
    polls_counted.clear();
    peer.Write(all);
    ASSERT_TRUE(Pump([&] { return handed == records; }));
    count_calls = false;
    size_t waited = 0;
    for (const auto& poll : polls_counted)
        waited += poll.first != 0;
    EXPECT_EQ(0u, waited) << "of " << polls_counted.size() << " polls while records waited";
}

// Freed memory goes back to the system at most once a second, however often
// clients give back large blocks.
TEST_F(ServerTest, LargeReleasesTrimMemoryAtMostOnceASecond)
{
    Start(new SocketServer("\n", AF_INET));
    Peer peer(port_);
    SocketClient* c = WaitForClient(0);
    const std::string large = Pattern(100 * 1024) + "\n";
    malloc_trims = 0;
    const auto start = Clock::now();
    for (size_t i = 1; i <= 40; ++i) {
        peer.Write(large);
        ASSERT_TRUE(Pump([&] { return Requests(events_, c).size() == i; }));
    }
    const int trims = malloc_trims;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    EXPECT_GE(trims, 1);
    EXPECT_LE(trims, 1 + seconds) << "in " << seconds << " s";
}

TEST_F(ServerTest, OversizedRecordClosesOnlyThatClient)
{
    Start(new SocketServer("\n", AF_INET));
    Peer flood(port_);
    SocketClient* f = WaitForClient(0);
    Peer calm(port_);
    SocketClient* c = WaitForClient(1);
    testing::internal::CaptureStdout();
    std::string block(64 * 1024, 'z');
    for (int i = 0; i < 17 && f->IsOpen(); ++i) {   // just over 1 MiB without a delimiter
        flood.Write(block);
        PumpUntilRead(f);
    }
    ASSERT_TRUE(Pump([&] { return !f->IsOpen(); }));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("SocketClient::HandleRead(): Got exception ")) << out;
    EXPECT_TRUE(Requests(events_, f).empty());
    calm.Write("still here\n");
    ASSERT_TRUE(Pump([&] { return !Requests(events_, c).empty(); }));
    EXPECT_EQ("still here\n", Requests(events_, c)[0]);
    EXPECT_TRUE(c->IsOpen());
}

TEST_F(ServerTest, OversizedRecordIsToldBeforeTheClose)
{
    Start(new SocketServer("\n", AF_INET));
    Peer flood(port_);
    SocketClient* f = WaitForClient(0);
    testing::internal::CaptureStdout();
    flood.Write("first\n" + std::string(64 * 1024, 'z'));
    PumpUntilRead(f);
    std::string block(64 * 1024, 'z');
    for (int i = 0; i < 16 && f->IsOpen(); ++i) {
        flood.Write(block);
        PumpUntilRead(f);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(flood.ReadToEnd());
    EXPECT_EQ("Line too long: at most 1048576 bytes; the connection is closed\n", flood.received);
    EXPECT_EQ(std::vector<std::string>{"first\n"}, Requests(events_, f));
}

// Connections past a bound, per address or in all, are told why in one line
// and closed at once, without a client object; accepting goes on. At the
// bound in all, a newcomer gets in only at the expense of a host that holds
// at least two more than the newcomer's: its oldest connection is told and
// closed, truly ("holds the most" only when no other host holds as much).
// Otherwise the newcomer is told and closed itself, and those in stay.
TEST_F(ServerTest, ConnectionsPastTheirBoundsAreToldAndClosed)
{
    SocketServer::ClientBounds bounds;
    bounds.connections = 4;
    bounds.connections_per_address = 2;
    StartWithBounds(bounds);
    testing::internal::CaptureStdout();
    const size_t descriptors = OpenDescriptors();
    const std::string from_one = "Too many connections: at most 2 from one address\n";
    const std::string in_all = "Too many connections: at most 4 in all\n";
    const std::string most =
        "Too many connections: at most 4 in all, and this host holds the most: its oldest connection is closed\n";
    const std::string tied = "Too many connections: at most 4 in all, and this host holds as much as any other: its "
                             "oldest connection is closed\n";

    auto told = [&](Peer& peer) {
        EXPECT_TRUE(peer.ReadToEnd());
        return peer.received;
    };
    Peer a1(port_, "127.0.0.2");
    WaitForClient(0);
    Peer a2(port_, "127.0.0.2");
    WaitForClient(1);
    for (int i = 0; i < 3; ++i) {
        Peer a3(port_, "127.0.0.2");
        EXPECT_EQ(from_one, told(a3));
    }
    Peer b1(port_, "127.0.0.3");
    WaitForClient(2);
    Peer b2(port_, "127.0.0.3");
    WaitForClient(3);
    // Full: 2 + 2. A third host takes the oldest of the first of the two
    // that hold two, which is told it holds as much as any other.
    Peer c1(port_, "127.0.0.4");
    SocketClient* c = WaitForClient(4);
    EXPECT_EQ(tied, told(a1));
    c1.Write("served\n");
    EXPECT_TRUE(Pump([&] { return events_.Saw(c, "req:served\n"); }));
    // 1 + 2 + 1: the first host again holds one less than the second, not
    // two: it is refused, and the second keeps both.
    Peer a3(port_, "127.0.0.2");
    EXPECT_EQ(in_all, told(a3));
    // A fourth host holds none: the second, alone at two, gives way.
    Peer d1(port_, "127.0.0.5");
    WaitForClient(5);
    EXPECT_EQ(most, told(b1));
    // 1 + 1 + 1 + 1: nobody gives way, whoever asks.
    for (const char* host : {"127.0.0.6", "127.0.0.2", "127.0.0.4"}) {
        Peer late(port_, host);
        EXPECT_EQ(in_all, told(late)) << host;
    }
    for (Peer* held : {&a2, &b2, &c1, &d1}) {
        held->Drain();
        EXPECT_EQ("", held->received);
    }
    // The four held on the server's side, and the seven peers' own ends
    // still open here: every connection closed is gone at once on the
    // server's side.
    EXPECT_EQ(descriptors + 4 + 7, OpenDescriptors());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.find("SocketServer: refused a connection from 127.0.0.2: Too many connections: at most 2 "
                           "from one address\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("SocketServer: closed a connection from 127.0.0.2: " + tied)) << out;

    // The loopback is the host's own programs: by default one host, held to
    // the bound in all only.
    bounds.loopback_per_address = false;
    bounds.connections = 8;
    server_->SetClientBounds(bounds);
    Peer l1(port_, "127.0.0.2");
    Peer l2(port_, "127.0.0.3");
    Peer l3(port_, "127.0.0.2");
    EXPECT_NE(nullptr, WaitForClient(8));
}

// Whose share makes room at a bound in all: one of the hosts holding the
// most, and only when it holds more than the asker would with what it asks
// for, so that a crowd of hosts holding one each takes nothing from anybody.
TEST(GivingWayTest, OnlyAHostHoldingMoreThanTheAskerWouldHoldGivesWay)
{
    using Held = std::map<std::string, size_t>;
    const struct {
        const char* name;
        Held held;
        std::string asker;
        size_t asked;
        const char* host;   // none: the asker is refused
        bool alone;
    } cases[] = {
        {"every host holds one, a new one asks", {{"a", 1}, {"b", 1}, {"c", 1}}, "new", 1, nullptr, false},
        {"one host holds two, a new one asks", {{"a", 1}, {"b", 2}, {"c", 1}}, "new", 1, "b", true},
        {"two hosts hold two, a new one asks", {{"a", 2}, {"b", 2}, {"c", 1}}, "new", 1, "a", false},
        {"the asker holds one, another two", {{"a", 1}, {"b", 2}}, "a", 1, nullptr, false},
        {"the asker holds one, another three", {{"a", 1}, {"b", 3}}, "a", 1, "b", true},
        {"the asker holds the most", {{"a", 5}, {"b", 3}}, "a", 1, nullptr, false},
        {"nobody holds anything", {}, "new", 1, nullptr, false},
        {"a larger host after a tie", {{"a", 2}, {"b", 2}, {"c", 3}}, "new", 1, "c", true},
        {"a tie after a larger host", {{"a", 3}, {"b", 2}, {"c", 3}}, "new", 1, "a", false},
        {"a line, counted: far more elsewhere", {{"a", 4096}, {"b", 1048575}}, "a", 0, "b", true},
        {"a line, counted: as much elsewhere", {{"a", 4096}, {"b", 4096}}, "a", 0, nullptr, false},
        {"a line, counted: a byte more elsewhere", {{"a", 4096}, {"b", 4097}}, "a", 0, "b", true},
        {"a subscription's bytes: as much as it", {{"b", 4096}}, "new", 4096, nullptr, false},
        {"a subscription's bytes: a byte more", {{"b", 4097}}, "new", 4096, "b", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GivingWay way = HostToGiveWay(c.held, c.asker, c.asked, [](size_t holds) { return holds; });
        EXPECT_EQ(c.host ? c.host : "(none)", way.host ? *way.host : "(none)");
        if (c.host) {
            EXPECT_EQ(c.alone, way.alone);
        }
    }
    GivingWay way;
    way.alone = true;
    EXPECT_EQ("At most 4, and this host holds the most: it loses one", way.Why("At most 4", "it loses one"));
    way.alone = false;
    EXPECT_EQ("At most 4, and this host holds as much as any other: it loses one",
              way.Why("At most 4", "it loses one"));
}

// Input read and not handed on is bounded per address and in all: a line
// still arriving that passes a bound is dropped and its client told, and the
// connection goes on; records complete before it are handed on. The bytes a
// closed or served client held are given back to the others.
TEST_F(ServerTest, ALinePastTheInputBoundsIsDroppedAndTold)
{
    SocketServer::ClientBounds bounds;
    bounds.input = 40000;
    bounds.input_per_address = 16384;
    StartWithBounds(bounds);
    testing::internal::CaptureStdout();

    Peer a1(port_, "127.0.0.2");
    SocketClient* c_a1 = WaitForClient(0);
    Peer a2(port_, "127.0.0.2");
    SocketClient* c_a2 = WaitForClient(1);
    a1.Write(std::string(16383, 'a'));
    PumpUntilRead(c_a1);
    a2.Write("1");   // the address's share to the byte
    PumpUntilRead(c_a2);
    // A line that ends is handed on, whatever it held meanwhile.
    a2.Write("ok\n");
    EXPECT_TRUE(Pump([&] { return Requests(events_, c_a2).size() == 1; }));
    a2.Write("2");
    PumpUntilRead(c_a2);
    a2.Drain();
    EXPECT_EQ("", a2.received);
    a2.Write("3");
    ASSERT_TRUE(Pump([&] { return a2.Drain() || !a2.received.empty(); }));
    EXPECT_EQ("Too much unfinished input: at most 16384 bytes from one address; the line is dropped\n",
              a2.received);
    a2.Write(" still the dropped line\nnext\n");
    EXPECT_TRUE(Pump([&] { return Requests(events_, c_a2).size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"1ok\n", "next\n"}), Requests(events_, c_a2));
    EXPECT_TRUE(c_a2->IsOpen());

    // In all: two more addresses fill it to the byte. One more byte passes
    // it: the host holding the most, more than the third, has its line
    // dropped and is told; the third goes on.
    Peer b(port_, "127.0.0.3");
    SocketClient* c_b = WaitForClient(2);
    b.Write(std::string(16384, 'b'));
    PumpUntilRead(c_b);
    Peer c(port_, "127.0.0.4");
    SocketClient* c_c = WaitForClient(3);
    c.Write(std::string(40000 - 16383 - 16384, 'c'));
    PumpUntilRead(c_c);
    c.Drain();
    EXPECT_EQ("", c.received);
    c.Write("c");
    ASSERT_TRUE(Pump([&] { return b.Drain() || !b.received.empty(); }));
    EXPECT_EQ("Too much unfinished input: at most 40000 bytes for all connections, and this host holds the most: "
              "its longest line is dropped\n",
              b.received);
    PumpUntilRead(c_c);
    c.Drain();
    EXPECT_EQ("", c.received);
    EXPECT_TRUE(c_b->IsOpen());
    EXPECT_TRUE(c_c->IsOpen());
    b.Write(" rest of the dropped line\nb\n");
    EXPECT_TRUE(Pump([&] { return Requests(events_, c_b).size() == 1; }));
    EXPECT_EQ("b\n", Requests(events_, c_b)[0]);

    // The first address's line ends and is handed on; the second address
    // closes: what they held is free again.
    c.Write("\n");
    a1.Write("\n");
    EXPECT_TRUE(Pump([&] { return Requests(events_, c_a1).size() == 1; }));
    c_b->Close();
    c.received.clear();
    c.Write(std::string(16384, 'c'));
    PumpUntilRead(c_c);
    c.Write("\n");
    EXPECT_TRUE(Pump([&] { return Requests(events_, c_c).size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{std::string(7234, 'c') + "\n", std::string(16384, 'c') + "\n"}),
              Requests(events_, c_c));
    c.Drain();
    EXPECT_EQ("", c.received);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("SocketServer: dropped a line from 127.0.0.2: Too much unfinished input"))
        << out;
}

// A line unfinished for too long since it began is dropped and its client
// told, however its bytes trickle in; a line that ends starts the clock
// afresh for the next one. The connections go on.
TEST_F(ServerTest, ALineUnfinishedForTooLongIsDroppedAndTold)
{
    StartWithBounds(SocketServer::ClientBounds{});
    // Room for a slow machine between the two writes of the line that is
    // finished in time.
    server_->SetLineTimeout(6000);
    testing::internal::CaptureStdout();
    const std::string told = "Line unfinished for too long: at most 6 seconds; the line is dropped\n";
    using Clock = std::chrono::steady_clock;
    Peer trickle(port_, "127.0.0.2");
    SocketClient* c_trickle = WaitForClient(0);
    Peer fresh(port_, "127.0.0.3");
    SocketClient* c_fresh = WaitForClient(1);

    const auto start = Clock::now();
    trickle.Write("a");
    fresh.Write("old");
    auto since = [](Clock::time_point from) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
    };
    Pump([&] { return since(start) >= 1200; });
    const auto renewed = Clock::now();
    fresh.Write(" line\nnew");
    Clock::time_point trickle_told, fresh_told;
    auto last_byte = Clock::now();
    ASSERT_TRUE(Pump([&] {
        if (trickle.received.empty() && since(last_byte) >= 300) {
            trickle.Write("a");
            last_byte = Clock::now();
        }
        if (trickle.received.empty() && (trickle.Drain(), !trickle.received.empty()))
            trickle_told = Clock::now();
        if (fresh.received.empty() && (fresh.Drain(), !fresh.received.empty()))
            fresh_told = Clock::now();
        return !trickle.received.empty() && !fresh.received.empty();
    }));
    EXPECT_EQ(told, trickle.received);
    EXPECT_EQ(told, fresh.received);
    // Not before the time-out: the loop's millisecond clock and this one
    // each drop their fractions, so they may differ by a millisecond or two.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(trickle_told - start).count(), 6000 - 5);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(fresh_told - renewed).count(), 6000 - 5);
    EXPECT_EQ(std::vector<std::string>{"old line\n"}, Requests(events_, c_fresh));

    trickle.Write(" rest\nnext\n");
    fresh.Write(" rest\nnext\n");
    EXPECT_TRUE(
        Pump([&] { return Requests(events_, c_trickle).size() == 1 && Requests(events_, c_fresh).size() == 2; }));
    EXPECT_EQ(std::vector<std::string>{"next\n"}, Requests(events_, c_trickle));
    EXPECT_TRUE(c_trickle->IsOpen() && c_fresh->IsOpen());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("SocketServer: dropped a line from 127.0.0.2: " + told)) << out;
}

TEST_F(ServerTest, AcceptFailureLeavesTheServerRunning)
{
    Start(new SocketServer("\n", AF_INET));
    testing::internal::CaptureStdout();
    {
        // Any other accept error pauses as well: here a socket that does not
        // listen. (This also runs the failure path once while the sanitizers
        // can still open the descriptors their checks need.)
        SocketServer deaf("\n", AF_INET);
        deaf.HandleRead();
        EXPECT_EQ(0, deaf.GetEvents());
    }
    Peer waiting(port_);   // queued in the backlog; its descriptor here is already open

    // The limit is lowered only around one accept, as the loop would make it
    // for the pending connection, and with no client objects about: the
    // sanitizers need descriptors of their own to check calls on them.
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    int lowest_free = dup(0);
    close(lowest_free);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    server_->HandleRead();
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(0, server_->GetEvents());   // accepting paused
    EXPECT_TRUE(events_.order.empty());

    SocketClient* c = WaitForClient(0);   // the pause ends by itself
    ASSERT_NE(nullptr, c);
    waiting.Write("served\n");
    EXPECT_TRUE(Pump([&] { return events_.Saw(c, "req:served\n"); }));
    Peer later(port_);
    EXPECT_NE(nullptr, WaitForClient(1));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("SocketServer: accept error: Invalid argument")) << out;
    EXPECT_NE(std::string::npos, out.find("SocketServer: accept error: Too many open files")) << out;
}

TEST_F(ServerTest, ClosedClientsStayListedUntilTheNextAccept)
{
    Start(new SocketServer("\n", AF_INET));
    Peer one(port_);
    SocketClient* a = WaitForClient(0);
    Peer two(port_);
    SocketClient* b = WaitForClient(1);
    EXPECT_EQ((std::list<SocketClient*>{a, b}), server_->GetClients());
    a->Close();
    EXPECT_FALSE(a->IsOpen());
    EXPECT_TRUE(b->IsOpen());
    PollProcessor::Instance()->Poll(10);
    EXPECT_EQ((std::list<SocketClient*>{a, b}), server_->GetClients());
    Peer three(port_);
    SocketClient* c = WaitForClient(2);
    EXPECT_EQ((std::list<SocketClient*>{b, c}), server_->GetClients());
}

TEST_F(ServerTest, DestructionClosesEveryClient)
{
    Start(new SocketServer("\n", AF_INET));
    Peer one(port_);
    SocketClient* a = WaitForClient(0);
    server_.reset();
    EXPECT_TRUE(events_.Saw(a, "closed"));
    EXPECT_TRUE(one.ReadToEnd());
}

TEST_F(ServerTest, OutgoingConnectionReportsConnectedAndRecords)
{
    Start(new SocketServer("\n", AF_INET));
    Socket remote(AF_INET, SOCK_STREAM);
    remote.Bind(SocketAddress("127.0.0.1"));
    remote.Listen(1);
    SocketAddress address;
    remote.GetSockName(&address);
    server_->Connect(address, 5);
    SocketClient* c = events_.Client(0);
    ASSERT_NE(nullptr, c);
    ASSERT_TRUE(Pump([&] { return events_.Saw(c, "connected"); }));
    Socket accepted = remote.Accept();
    accepted.Send("from remote\n", 12);
    EXPECT_TRUE(Pump([&] { return events_.Saw(c, "req:from remote\n"); }));
}

TEST_F(ServerTest, RefusedOutgoingConnectionNeverReportsConnected)
{
    Start(new SocketServer("\n", AF_INET));
    SocketAddress address("127.0.0.1");
    {
        Socket probe(AF_INET, SOCK_STREAM);
        probe.Bind(address);
        probe.GetSockName(&address);
    }
    testing::internal::CaptureStdout();
    try {
        server_->Connect(address, 5);
    } catch (const ErrnoError&) {
        // refused at once: no client was made
    }
    SocketClient* c = events_.Client(0);
    if (c) {
        EXPECT_TRUE(Pump([&] { return !c->IsOpen(); }));
        EXPECT_FALSE(events_.Saw(c, "connected"));
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (c) {   // a real failure, unlike a peer leaving, is reported
        EXPECT_NE(std::string::npos, out.find("Connection refused")) << out;
    }
}

TEST_F(ServerTest, HTTPClientsParseRequestsAndCloseOnBadInput)
{
    Start(new SocketServer(0, AF_INET));
    Peer good(port_);
    SocketClient* g = WaitForClient(0);
    good.Write("GET /a?b HTTP/1.1\r\nHo");
    PumpUntilRead(g);
    good.Write("st: x\r\n\r\n");
    ASSERT_TRUE(Pump([&] { return events_.Saw(g, "http:/a?b|1|"); }));
    EXPECT_EQ(2u, Requests(events_, g).size());   // the raw bytes of each read too

    testing::internal::CaptureStdout();
    Peer bad(port_);
    SocketClient* b = WaitForClient(1);
    bad.Write("FROB / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(bad.ReadToEnd());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos,
              out.find("SocketClient::HandleRead(): Got exception HPE_INVALID_METHOD: invalid HTTP method"))
        << out;
    EXPECT_FALSE(b->IsOpen());
    EXPECT_TRUE(g->IsOpen());
}

// Requests before the bad one in the same read are answered in full; nothing
// after it is read.
TEST_F(ServerTest, HTTPParseErrorSendsTheRepliesQueuedBeforeIt)
{
    const std::string big = Pattern(3 * 1024 * 1024);
    Start(new SocketServer(0, AF_INET));
    events_.on_http = [&](SocketClient* c, const std::string& url) { c->Send(url + ":" + big); };
    testing::internal::CaptureStdout();
    Peer peer(port_);
    SocketClient* c = WaitForClient(0);
    peer.Write("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
               "GET /two HTTP/1.1\r\nHost: x\r\n\r\n"
               "FROB / HTTP/1.1\r\n\r\n"
               "GET /three HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(peer.ReadToEnd());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("SocketClient::HandleRead(): Got exception HPE_INVALID_METHOD: invalid HTTP method\n", out);
    EXPECT_EQ(2 * (big.size() + 5), peer.received.size());
    EXPECT_TRUE("/one:" + big + "/two:" + big == peer.received);
    EXPECT_FALSE(c->IsOpen());
}

// Connect() reaps closed clients; the one whose handler is running stays.
TEST_F(ServerTest, AClientClosedInItsOwnHandlerOutlivesAReapingConnect)
{
    Start(new SocketServer("\n", AF_INET));
    Socket remote(AF_INET, SOCK_STREAM);
    remote.Bind(SocketAddress("127.0.0.1"));
    remote.Listen(4);
    SocketAddress address;
    remote.GetSockName(&address);
    events_.on_request = [&](SocketClient* c, const std::string& r) {
        if (r != "Q\n")
            return;
        c->Close();
        server_->Connect(address, 5);
        EXPECT_FALSE(c->IsOpen());   // still a valid object
    };
    Peer peer(port_);
    SocketClient* c = WaitForClient(0);
    peer.Write("Q\nnever\n");
    ASSERT_TRUE(Pump([&] { return events_.order.size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"Q\n"}), Requests(events_, c));
    EXPECT_EQ(2u, server_->GetClients().size());
    server_->Connect(address, 5);   // outside any handler: now it goes
    EXPECT_EQ(2u, server_->GetClients().size());
    EXPECT_EQ(events_.Client(1), server_->GetClients().front());
}

// What accept() gives for an address written as text: IPv4 as IPv4, the
// rest as IPv6.
static PeerAddress PeerOf(const std::string& text)
{
    sockaddr_storage address{};
    if (text.find(':') == std::string::npos) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        inet_pton(AF_INET, text.c_str(), &v4->sin_addr);
        return PeerAddress(reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in));
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr);
    return PeerAddress(reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in6));
}

// A host is an IPv4 address, an IPv6 /64 (a link-local address on its own),
// or the board itself; messages still name the address.
TEST(PeerAddressTest, HostsAreCountedByTheirNetwork)
{
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"2001:db8::21", "2001:db8::ffff:1", true},
        {"2001:db8::21", "2001:db8:0:1::21", false},
        {"fe80::1", "fe80::1", true},
        {"fe80::1", "fe80::2", false},
        {"febf::1", "febf::2", false},
        {"fec0::1", "fec0::2", true},
        {"::ffff:192.0.2.21", "192.0.2.21", true},
        {"192.0.2.21", "192.0.2.22", false},
        {"192.0.2.21", "::ffff:192.0.2.22", false},
        {"::1", "127.0.0.1", true},
        {"127.0.0.2", "::ffff:127.0.0.1", true},
        {"::1", "2001:db8::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " and " + c.b);
        EXPECT_EQ(c.same, PeerOf(c.a).Key() == PeerOf(c.b).Key());
    }
    EXPECT_TRUE(PeerOf("127.0.0.2").IsLoopback());
    EXPECT_FALSE(PeerOf("fe80::1").IsLoopback());
    EXPECT_EQ("2001:db8::ffff:1", PeerOf("2001:db8::ffff:1").ToString());
    EXPECT_EQ("192.0.2.21", PeerOf("::ffff:192.0.2.21").ToString());
}
