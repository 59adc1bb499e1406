// The head connection against a head on loopback, found through the DNS-SD
// stand-in, with the loop's clock driven by the test (gettimeofday wrapped),
// so the 2 s retries and the 5 s / 15 s watch run without waiting.
#include "head.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/fakednssd.h"
#include "../support/fakehead.h"
#include "pollprocessor.h"

namespace {

struct timeval fake_now = {1700000000, 0};

}  // namespace

extern "C" int __wrap_gettimeofday(struct timeval* tv, void*)
{
    *tv = fake_now;
    return 0;
}

namespace {

using fakehead::FakeHead;
using fakehead::Turn;

// The loop's clock moves only here; steps stay within the 10 s the loop
// counts as real time. What is ready is handled first: DNS-SD answers come
// within milliseconds, long before the next step of a timer.
void Advance(int ms)
{
    for (int i = 0; i < 20; ++i)
        PollProcessor::Instance()->Poll(0);
    while (ms > 0) {
        int step = ms > 5000 ? 5000 : ms;
        fake_now.tv_usec += (step % 1000) * 1000;
        fake_now.tv_sec += step / 1000 + fake_now.tv_usec / 1000000;
        fake_now.tv_usec %= 1000000;
        ms -= step;
        PollProcessor::Instance()->Poll(0);
    }
}

class Recorder : public HeadListener {
public:
    void GotConnecting() override { events.push_back("connecting"); }
    void GotDisconnected() override { events.push_back("disconnected"); }
    void GotConnected(const std::string& name) override
    {
        events.push_back("connected " + name);
        if (!on_connect.empty())
            head->Send(on_connect);
    }
    void GotLine(const std::string& line) override { lines.push_back(line); }

    int Count(const std::string& event) const
    {
        int n = 0;
        for (const std::string& e : events)
            n += e == event;
        return n;
    }

    Head* head = nullptr;
    std::string on_connect;
    std::vector<std::string> events;
    std::vector<std::string> lines;
};

// A loopback port that nothing listens on.
uint16_t UnusedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

class HeadTest : public testing::Test {
protected:
    HeadTest() : saved_(std::cout.rdbuf(output.rdbuf())) {}
    ~HeadTest() override
    {
        head.reset();
        std::cout.rdbuf(saved_);
        fakednssd::Fake().Forget();
    }

    void Make(bool verbose = true)
    {
        head = std::make_unique<Head>(&recorder, verbose);
        recorder.head = head.get();
    }

    void Publish(const std::string& name, std::vector<SocketAddress> addresses)
    {
        fakednssd::Instance instance;
        instance.name = name;
        instance.type = Head::kServiceType;
        instance.port = fake.port;
        instance.addresses = addresses;
        fakednssd::Fake().Publish(instance);
        // Browse, resolve and both address queries answered.
        for (int i = 0; i < 20; ++i)
            PollProcessor::Instance()->Poll(0);
    }

    // Published on loopback and connected, the head's side accepted.
    void Connected()
    {
        Make();
        Publish("NV5630-0042", {SocketAddress("127.0.0.1")});
        head->Connect("nv5630-0042");
        ASSERT_TRUE(fake.WaitForConnections(1));
        ASSERT_TRUE(Turn([&] { return head->IsConnected(); }));
    }

    std::ostringstream output;
    FakeHead fake;
    Recorder recorder;
    std::unique_ptr<Head> head;

private:
    std::streambuf* saved_;
};

TEST_F(HeadTest, ANameNotYetFoundIsRetriedEveryTwoSecondsUntilItResolves)
{
    Make();
    head->Connect("NV5630-0042");
    EXPECT_NE(std::string::npos, output.str().find("Attempting to connect to: NV5630-0042\nNo host info\n"));
    Advance(2000);
    Advance(2000);
    EXPECT_EQ(3u, [&] {
        size_t n = 0;
        for (size_t at = 0; (at = output.str().find("No host info", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }());
    EXPECT_TRUE(recorder.events.empty());

    // Found meanwhile under other letter case: the next retry connects.
    Publish("nv5630-0042", {SocketAddress("127.0.0.1")});
    Advance(2000);
    ASSERT_TRUE(fake.WaitForConnections(1));
    ASSERT_TRUE(Turn([&] { return head->IsConnected(); }));
    EXPECT_EQ((std::vector<std::string>{"connecting", "connected NV5630-0042"}), recorder.events);
    EXPECT_NE(std::string::npos, output.str().find("Connecting to: 127.0.0.1"));
    EXPECT_EQ("NV5630-0042", head->GetHost());
}

TEST_F(HeadTest, TheLinkLocalIPv6AddressWinsAndAGlobalOneIsNeverUsed)
{
    Make();
    Publish("global-only", {SocketAddress("2001:db8::5")});
    head->Connect("global-only");
    EXPECT_NE(std::string::npos, output.str().find("Got address: 2001:db8::5\nNo IP address\n"));
    EXPECT_TRUE(recorder.events.empty());

    // Every address the head announces is a candidate, whatever order the
    // answers come in and however many of a family there are.
    struct Case {
        const char* name;
        std::vector<SocketAddress> addresses;
    } cases[] = {
        {"both", {SocketAddress("127.0.0.1"), SocketAddress("fe80::1")}},
        {"three", {SocketAddress("127.0.0.1"), SocketAddress("fe80::1"), SocketAddress("2001:db8::5")}},
        {"three-global-last", {SocketAddress("fe80::1"), SocketAddress("2001:db8::5"), SocketAddress("127.0.0.1")}},
        {"ipv6-only", {SocketAddress("fe80::1"), SocketAddress("2001:db8::5")}},
        {"ipv6-only-global-first", {SocketAddress("2001:db8::5"), SocketAddress("fe80::1")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        output.str("");
        Publish(c.name, c.addresses);
        head->Connect(c.name);
        EXPECT_NE(std::string::npos, output.str().find("Connecting to: fe80::1")) << output.str();
        EXPECT_EQ(std::string::npos, output.str().find("No IP address")) << output.str();
    }
}

TEST_F(HeadTest, LinesAreWholeWithTheirLineEndAcrossReads)
{
    recorder.on_connect = "<nivar><nv5630/></nivar>\n";
    Connected();
    EXPECT_EQ(1, recorder.Count("connected nv5630-0042"));
    ASSERT_TRUE(Turn([&] { return fake.Received() == recorder.on_connect; }));

    ASSERT_TRUE(fake.Send("DATAH\tA\tB\nDATA\t1"));
    ASSERT_TRUE(Turn([&] { return recorder.lines.size() == 1; }));
    ASSERT_TRUE(fake.Send("2\t3\nDATA"));
    ASSERT_TRUE(Turn([&] { return recorder.lines.size() == 2; }));
    // A line past the bound is dropped with a message; the next one counts.
    ASSERT_TRUE(fake.Send(std::string(Head::kMaxLine + 10, 'x') + "\nDATA\t4\t5\n"));
    ASSERT_TRUE(Turn([&] { return recorder.lines.size() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"DATAH\tA\tB\n", "DATA\t12\t3\n", "DATA\t4\t5\n"}), recorder.lines);
    EXPECT_NE(std::string::npos, output.str().find("line longer than 65536 bytes dropped"));
    EXPECT_EQ(1, recorder.Count("connected nv5630-0042"));
}

TEST_F(HeadTest, AHalfLineEndsWithItsConnection)
{
    // Switched to another head in the middle of a line: the next head's
    // first bytes start a line of their own.
    Connected();
    Publish("NV5630-0043", {SocketAddress("127.0.0.1")});
    ASSERT_TRUE(fake.Send("DATA\t1\nDATA\t2"));
    ASSERT_TRUE(Turn([&] { return recorder.lines.size() == 1; }));
    head->Connect("NV5630-0043");
    ASSERT_TRUE(fake.WaitForConnections(2));
    ASSERT_TRUE(Turn([&] { return recorder.Count("connected NV5630-0043") == 1; }));
    ASSERT_TRUE(fake.Send("\t3\nDATA\t4\n"));
    ASSERT_TRUE(Turn([&] { return recorder.lines.size() == 3; }));

    // The same when the head itself ends the connection.
    ASSERT_TRUE(fake.Send("DATA\t5"));
    close(fake.connections.back());
    fake.connections.pop_back();
    ASSERT_TRUE(Turn([&] { return recorder.Count("disconnected") == 2; }));
    Advance(2000);
    ASSERT_TRUE(fake.WaitForConnections(2));
    ASSERT_TRUE(Turn([&] { return recorder.Count("connected NV5630-0043") == 2; }));
    ASSERT_TRUE(fake.Send("6\n"));
    ASSERT_TRUE(Turn([&] { return recorder.lines.size() == 4; }));
    EXPECT_EQ((std::vector<std::string>{"DATA\t1\n", "\t3\n", "DATA\t4\n", "6\n"}), recorder.lines);
}

TEST_F(HeadTest, AQuietHeadIsDroppedAndReachedAgainAtOnce)
{
    Connected();
    // Data in the first 5 s and in the next 15 s keeps the connection.
    ASSERT_TRUE(fake.Send("DATA\t1\n"));
    ASSERT_TRUE(Turn([&] { return recorder.lines.size() == 1; }));
    Advance(5000);
    ASSERT_TRUE(fake.Send("DATA\t2\n"));
    ASSERT_TRUE(Turn([&] { return recorder.lines.size() == 2; }));
    Advance(15000);
    EXPECT_EQ(0, recorder.Count("disconnected"));
    EXPECT_EQ(1u, fake.Accept());

    // Then 15 s of silence: dropped, and a new attempt follows at once.
    Advance(15000);
    EXPECT_EQ(1, recorder.Count("disconnected"));
    EXPECT_NE(std::string::npos, output.str().find("Trying to re-connect\nAttempting to connect to: nv5630-0042\n"));
    ASSERT_TRUE(fake.WaitForConnections(2));
    ASSERT_TRUE(Turn([&] { return recorder.Count("connected nv5630-0042") == 2; }));

    // Silent from the start: dropped 5 s after the attempt.
    Advance(4000);
    EXPECT_EQ(1, recorder.Count("disconnected"));
    Advance(1000);
    EXPECT_EQ(2, recorder.Count("disconnected"));
    ASSERT_TRUE(fake.WaitForConnections(3));
}

TEST_F(HeadTest, ThePeerClosingEndsTheConnectionAndARetryFollows)
{
    Connected();
    close(fake.connections.back());
    fake.connections.pop_back();
    ASSERT_TRUE(Turn([&] { return recorder.Count("disconnected") == 1; }));
    EXPECT_FALSE(head->IsConnected());
    head->Send("dropped while disconnected\n");
    Advance(2000);
    ASSERT_TRUE(fake.WaitForConnections(1));
    ASSERT_TRUE(Turn([&] { return recorder.Count("connected nv5630-0042") == 2; }));
    ASSERT_TRUE(fake.Send("DATA\tafter\n"));
    ASSERT_TRUE(Turn([&] { return recorder.lines.size() == 1; }));
    EXPECT_EQ("", fake.Received());
}

TEST_F(HeadTest, ARefusedConnectIsNoConnectionAndIsRetried)
{
    Make(false);
    fakednssd::Instance instance;
    instance.name = "refusing";
    instance.type = Head::kServiceType;
    instance.port = UnusedPort();
    instance.addresses = {SocketAddress("127.0.0.1")};
    fakednssd::Fake().Publish(instance);
    for (int i = 0; i < 20; ++i)
        PollProcessor::Instance()->Poll(0);
    head->Connect("refusing");
    ASSERT_TRUE(Turn([&] { return recorder.Count("disconnected") == 1; }));
    EXPECT_EQ(0, recorder.Count("connected refusing"));
    EXPECT_NE(std::string::npos, output.str().find("Head: unable to connect to refusing: Connection refused"));
    Advance(2000);
    ASSERT_TRUE(Turn([&] { return recorder.Count("disconnected") == 2; }));
    EXPECT_EQ(0, recorder.Count("connected refusing"));
}

// The lines the output holds that start with the text.
std::vector<std::string> LinesStartingWith(const std::string& output, const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(text, 0) == 0)
            found.push_back(line);
    return found;
}

// The head's service restarts at another port, withdrawn and announced
// again at once: the browse sees nothing of it, as the mDNS daemon's
// remove and add collapse. The closed connection has the head looked up
// afresh, and the next try reaches the new port.
TEST_F(HeadTest, AHeadReannouncedAtANewPortIsReachedThere)
{
    Connected();
    FakeHead moved;
    fakednssd::Fake().instances.at(0).port = moved.port;
    fake.Close();
    ASSERT_TRUE(Turn([&] { return recorder.Count("disconnected") == 1; }));
    for (int i = 0; i < 3 && moved.Accept() == 0; ++i) {
        Advance(2000);
        Turn([&] { return moved.Accept() > 0; }, 1);
    }
    ASSERT_EQ(1u, moved.Accept()) << output.str();
    ASSERT_TRUE(Turn([&] { return recorder.Count("connected nv5630-0042") == 2; }));
}

// A head that refuses every connection: one line, then a count of the
// lines held back at most once a minute; none once it is back.
TEST_F(HeadTest, RefusedConnectsAreReportedOnceThenCounted)
{
    Make(false);
    const uint16_t refusing = UnusedPort();
    fakednssd::Instance instance;
    instance.name = "NV5630 Field";
    instance.type = Head::kServiceType;
    instance.port = refusing;
    instance.addresses = {SocketAddress("127.0.0.1")};
    fakednssd::Fake().Publish(instance);
    for (int i = 0; i < 20; ++i)
        PollProcessor::Instance()->Poll(0);
    head->Connect("NV5630 Field");
    for (int i = 0; i < 35; ++i) {
        ASSERT_TRUE(Turn([&] { return recorder.Count("disconnected") == i + 1; })) << i;
        Advance(2000);
    }
    EXPECT_EQ((std::vector<std::string>{"Head: unable to connect to NV5630 Field: Connection refused",
                                        "Head: unable to connect to NV5630 Field: Connection refused (repeated 29 more times)"}),
              LinesStartingWith(output.str(), "Head:"));

    // Back: what was held back is told, and the next refusal is told at once.
    FakeHead back;
    fakednssd::Fake().instances.at(0).port = back.port;
    ASSERT_TRUE(Turn([&] {
        Advance(2000);
        return back.Accept() > 0 && head->IsConnected();
    }));
    EXPECT_EQ(3u, LinesStartingWith(output.str(), "Head:").size());
    EXPECT_NE(std::string::npos, LinesStartingWith(output.str(), "Head:").back().find("(repeated"));
}

// At its boot a head announces itself before its addresses answer: the
// first lookup gets no address. Not finding it has it looked up afresh.
TEST_F(HeadTest, AHeadWhoseAddressesAnsweredLateIsLookedUpAgain)
{
    Make();
    Publish("NV5630-0042", {});
    head->Connect("NV5630-0042");
    EXPECT_NE(std::string::npos, output.str().find("No host info"));
    fakednssd::Fake().instances.at(0).addresses = {SocketAddress("127.0.0.1")};
    Advance(2000);
    ASSERT_TRUE(Turn([&] { return fake.Accept() > 0; }, 5)) << output.str();
    ASSERT_TRUE(Turn([&] { return head->IsConnected(); }));
}

// Announced on two interfaces, the head leaves one: it is still there, and
// reached again when its connection ends.
TEST_F(HeadTest, AHeadStillAnnouncedOnOneInterfaceIsReachedAgain)
{
    Make();
    for (uint32_t interface_index : {1u, 2u}) {
        fakednssd::Instance instance;
        instance.name = "NV5630-0042";
        instance.type = Head::kServiceType;
        instance.port = fake.port;
        instance.addresses = {SocketAddress("127.0.0.1")};
        instance.interface_index = interface_index;
        fakednssd::Fake().Publish(instance);
    }
    for (int i = 0; i < 20; ++i)
        PollProcessor::Instance()->Poll(0);
    head->Connect("NV5630-0042");
    ASSERT_TRUE(fake.WaitForConnections(1));
    ASSERT_TRUE(Turn([&] { return head->IsConnected(); }));

    fakednssd::Fake().Withdraw("NV5630-0042", 2);
    for (int i = 0; i < 20; ++i)
        PollProcessor::Instance()->Poll(0);
    close(fake.connections.back());
    fake.connections.pop_back();
    ASSERT_TRUE(Turn([&] { return recorder.Count("disconnected") == 1; }));
    Advance(2000);
    ASSERT_TRUE(fake.WaitForConnections(1)) << output.str();
    ASSERT_TRUE(Turn([&] { return recorder.Count("connected NV5630-0042") == 2; }));
}

// Named before it is announced: the announcement is tried at once, not at
// the next 2 s retry; with only an IPv4 address in, a moment later, as its
// link-local IPv6 address would be taken before it.
TEST_F(HeadTest, AHeadAnnouncedWhileAwaitedIsTriedAtOnce)
{
    Make();
    head->Connect("other");
    Advance(200);
    Publish("other", {SocketAddress("127.0.0.1"), SocketAddress("fe80::1")});
    EXPECT_NE(std::string::npos, output.str().find("Connecting to: fe80::1"));
    head->Close();

    head->Connect("NV5630-0042");
    Advance(200);
    Publish("NV5630-0042", {SocketAddress("127.0.0.1")});
    EXPECT_EQ(0u, fake.Accept());
    Advance(1000);
    ASSERT_TRUE(fake.WaitForConnections(1));
    ASSERT_TRUE(Turn([&] { return head->IsConnected(); }));
    EXPECT_EQ(2u, LinesStartingWith(output.str(), "No host info").size());

    // A refused head is not tried again at once by the answer it gets when
    // looked up afresh: the retry waits its 2 s.
    fake.Close();
    fakednssd::Fake().instances.at(0).port = UnusedPort();
    ASSERT_TRUE(Turn([&] { return recorder.Count("disconnected") == 1; }));
    for (int i = 0; i < 50; ++i)
        PollProcessor::Instance()->Poll(0);
    EXPECT_EQ(1, recorder.Count("connecting"));
    Advance(2000);
    EXPECT_EQ(2, recorder.Count("connecting"));
}

TEST_F(HeadTest, CloseAndAnEmptyNameMakeNoFurtherAttempts)
{
    Connected();
    head->Close();
    EXPECT_EQ(1, recorder.Count("disconnected"));
    Advance(10000);
    Advance(10000);
    EXPECT_EQ(1u, fake.Accept());

    head->Connect("");
    Advance(10000);
    EXPECT_EQ(1u, fake.Accept());
    EXPECT_EQ("", head->GetHost());
    EXPECT_EQ(1, recorder.Count("disconnected"));
}

// The head's host answers at another address while its service stays
// announced: the old address may be another unit's by now, so the head is
// reached at the new one at once, though the old connection still works. An
// address withdrawn with none in its place leaves the connection alone.
TEST_F(HeadTest, AHeadAnnouncedAtANewAddressIsReachedThereAtOnce)
{
    Connected();
    FakeHead moved("::ffff:127.0.0.2", fake.port);
    fakednssd::Fake().Readdress("NV5630-0042", {SocketAddress("127.0.0.2")});
    ASSERT_TRUE(moved.WaitForConnections(1)) << output.str();
    ASSERT_TRUE(Turn([&] { return recorder.Count("connected nv5630-0042") == 2; }));
    ASSERT_TRUE(moved.Send("DATA\t1\n"));
    EXPECT_TRUE(Turn([&] { return recorder.lines.size() == 1; }));
    EXPECT_EQ((std::vector<std::string>{"connecting", "connected nv5630-0042", "disconnected", "connecting",
                                        "connected nv5630-0042"}),
              recorder.events);
    EXPECT_EQ(1u, fake.Accept());

    fakednssd::Fake().Readdress("NV5630-0042", {});
    for (int i = 0; i < 50; ++i)
        PollProcessor::Instance()->Poll(0);
    EXPECT_EQ(1u, moved.Accept());
    EXPECT_EQ(1, recorder.Count("disconnected"));
    EXPECT_TRUE(head->IsConnected());
}

TEST(HeadConstruction, WithoutAListenerFails)
{
    try {
        Head head(nullptr, false);
        FAIL() << "constructed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Invalid listener in Head::Private::Private", e.what());
    }
}

}  // namespace
