#include "socketserver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Every time the library hands freed memory back to the system.
int malloc_trims = 0;
extern "C" int __real_malloc_trim(size_t pad);
extern "C" int __wrap_malloc_trim(size_t pad)
{
    ++malloc_trims;
    return __real_malloc_trim(pad);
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
    explicit Peer(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    // The server goes first: it still tells the recorder about its clients.
    void TearDown() override { server_.reset(); }
    // Every record handed on goes to `all`; one that begins with "costly"
    // ends its client's turn, as a listener does after a costly request.
    void EndTurnOnCostly(std::vector<std::string>& all)
    {
        events_.on_request = [&all](SocketClient* c, const std::string& r) {
            all.push_back(r);
            if (r.rfind("costly", 0) == 0)
                c->EndTurn();
        };
    }

    SocketClient* WaitForClient(size_t i)
    {
        Pump([&] { return events_.order.size() > i; });
        return events_.Client(i);
    }

    std::unique_ptr<SocketServer> server_;
    Recorder events_;
    int port_ = 0;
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
    auto end = Clock::now() + std::chrono::seconds(5);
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

// One client's backlog of records does not take a whole turn of the loop: a
// record of another client, read in the same turn, is handed on long before
// the backlog is through, and the backlog keeps its order.
TEST_F(ServerTest, ABacklogOfRecordsLetsOtherClientsIn)
{
    Start(new SocketServer("\n", AF_INET));
    std::vector<std::string> all;
    events_.on_request = [&](SocketClient*, const std::string& r) { all.push_back(r); };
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
    EXPECT_LT(at, 50);
    EXPECT_EQ(expected, Requests(events_, b));
    // The end of its input comes after its last record.
    const std::vector<std::string>& seen = events_.events[b];
    EXPECT_LT(std::find(seen.begin(), seen.end(), "req:r199\n"), std::find(seen.begin(), seen.end(), "rclosed"));
}

// A listener that ends a client's turn after a costly record gets that
// client's next record only in a later turn: the other client's record, read
// in the same turn, comes before it; nothing is lost or reordered.
TEST_F(ServerTest, AnEndedTurnLetsOtherClientsInAtOnce)
{
    Start(new SocketServer("\n", AF_INET));
    std::vector<std::string> all;
    EndTurnOnCostly(all);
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
    const auto at = std::find(all.begin(), all.end(), "other\n") - all.begin();
    EXPECT_LE(at, 2);
    EXPECT_EQ(expected, Requests(events_, b));
}

// Many clients whose records are costly: one turn takes only the turn's
// share of them, so a cheap record read in that turn is handed on after at
// most that many; the clients put off get their turns later, the longest
// waiting first, and nothing is lost or reordered.
TEST_F(ServerTest, CostlyRecordsOfManyClientsTakeOnlyTheirShareOfATurn)
{
    Start(new SocketServer("\n", AF_INET));
    std::vector<std::string> all;
    EndTurnOnCostly(all);
    const size_t busy_clients = 3 * SocketServer::kCostlyPerTurn;
    std::vector<std::unique_ptr<Peer>> busy;
    for (size_t i = 0; i < busy_clients; ++i) {
        busy.push_back(std::make_unique<Peer>(port_));
        WaitForClient(i);
    }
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
    EXPECT_LE(static_cast<size_t>(at) - busy_clients, SocketServer::kCostlyPerTurn);
    for (size_t i = 0; i < busy_clients; ++i)
        EXPECT_EQ(expected, Requests(events_, events_.Client(i))) << "client " << i;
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
