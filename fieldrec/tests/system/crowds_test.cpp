// The real daemon in the station sandbox against crowds from the LAN: many
// connections, unfinished lines and stored subscriptions from one host or a
// few. Every host is an address of its own on the sandbox's bridge; what the
// other hosts get, the daemon's descriptors and its memory are checked from
// outside, with the daemon at the descriptor limit a service manager gives.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "devices.h"
#include "lineclient.h"
#include "program.h"
#include "support/daemonside.h"
#include "support/lanhosts.h"
#include "support/stationdaemon.h"

namespace {

using harness::LineClient;
using lanhosts::ConnectFrom;
using lanhosts::Host;
using lanhosts::Host6;
using namespace stationdaemon;
using Clock = std::chrono::steady_clock;
using Clients = std::vector<std::unique_ptr<LineClient>>;

const std::string kModel = "DATAEVENT\tMODEL\tFieldRec";

std::string Repeat(const std::string& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

std::string Error(const std::string& text)
{
    return "<nivar><fieldrec><error>" + text + "</error></fieldrec></nivar>";
}

// A frame of the sonic anemometer on "/dev/ttyO4".
const std::string kFrame = "\x02Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00,\x03" "11\r\n";

class Crowds : public StationDaemonTest {
protected:
    Crowds() : sonic(harness::PtyMaster::Attach("/dev/ttyO4")) { sonic.Flush(); }

    void SetUp() override
    {
        StationDaemonTest::SetUp();
        for (int n = 1; n <= 20; ++n)
            ASSERT_NO_FATAL_FAILURE(lanhosts::AddToBridge(Host(n)));
        ASSERT_NO_FATAL_FAILURE(lanhosts::AddToBridge(lanhosts::kStation6));
        for (int n = 1; n <= 4; ++n)
            ASSERT_NO_FATAL_FAILURE(lanhosts::AddToBridge(Host6(n)));
    }

    // The daemon started with this limit on its descriptors, as a service
    // manager starts it (prlimit execs it: the process stays the same).
    void StartWithDescriptors(int soft, int hard)
    {
        daemon = std::make_unique<harness::Program>(
            "prlimit", std::vector<std::string>{"--nofile=" + std::to_string(soft) + ":" + std::to_string(hard),
                                                "--", kDaemon});
        ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon->Output();
    }

    std::unique_ptr<LineClient> GreetedFrom(const std::string& host)
    {
        auto client = ConnectFrom(host);
        EXPECT_TRUE(client->ReadLineStartingWith("DATACH4H").has_value()) << "from " << host;
        return client;
    }

    // Answered as usual: its value, then the ack.
    // (A change event that came meanwhile is passed over.)
    bool Answers(LineClient& client)
    {
        return Reply(client, Request("<cfg><gpstype>&query_item;</gpstype></cfg>")) ==
               std::vector<std::string>({"Garmin", kAck});
    }

    size_t Descriptors() { return daemonside::Descriptors(daemon->pid()); }
    long ResidentKiB() { return daemonside::ResidentKiB(daemon->pid()); }

    // Sorts connections by their first line, all within one deadline: the
    // greeted ones, and those told `refusal` and closed.
    void Sort(Clients& all, const std::string& refusal, Clients& greeted, Clients& refused)
    {
        harness::Deadline deadline(std::chrono::seconds(30));
        for (auto& client : all) {
            const auto first = client->ReadLine(std::chrono::milliseconds(std::max(deadline.RemainingMs(), 1)));
            if (first == kModel &&
                client->ReadLineStartingWith("DATACH4H", std::chrono::milliseconds(deadline.RemainingMs()))) {
                greeted.push_back(std::move(client));
            } else if (first == refusal && client->WaitForClose(std::chrono::milliseconds(deadline.RemainingMs()))) {
                refused.push_back(std::move(client));
            } else {
                ADD_FAILURE() << "first line " << first.value_or("(none)");
                break;
            }
        }
        all.clear();
    }

    // A sonic frame reaches each of the clients as its data line.
    void DataLinesGoOn(const std::vector<LineClient*>& clients)
    {
        sonic.Write(kFrame);
        for (LineClient* client : clients)
            EXPECT_TRUE(client->ReadLineStartingWith("DATASONIC\t").has_value());
    }

    // Everything the client sent has reached the daemon and been read: none
    // of it still waits in the client's own socket for the window to open,
    // where it could arrive behind another client's request.
    bool AllRead(LineClient& client)
    {
        int unsent = -1;
        return ioctl(client.fd(), SIOCOUTQ, &unsent) == 0 && unsent == 0 &&
               daemonside::UnreadByDaemon(daemon->pid(), client) == 0;
    }
    // The daemon has read everything the client sent, and handled it: a
    // round trip of another client follows what it did with the bytes.
    void WaitUntilRead(LineClient& client, LineClient& other)
    {
        ASSERT_TRUE(harness::WaitUntil([&] { return AllRead(client); }));
        ASSERT_TRUE(Answers(other));
    }

    // Nothing has come for the client (after WaitUntilRead).
    static bool NothingCame(LineClient& client)
    {
        pollfd item{client.fd(), POLLIN, 0};
        return client.pending().empty() && poll(&item, 1, 0) == 0;
    }

    // What came for the client, without taking it: for a failure's message.
    static std::string Came(LineClient& client)
    {
        char peek[512];
        const ssize_t n = recv(client.fd(), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
        return client.pending() + std::string(peek, n > 0 ? static_cast<size_t>(n) : 0);
    }

    harness::PtyMaster sonic;
};

// A crowd of 1100 connections from one host that never send anything, at
// the 1024 descriptors a service manager gives: the host gets its share of
// 48, the others are told why and closed at once, and a client from another
// host is greeted and answered as at idle. The board's own programs, on the
// loopback, are not held to one host's share. Data lines go on, and nothing
// runs out of descriptors.
TEST_F(Crowds, AnIdleCrowdFromOneHostLeavesEveryoneElseServed)
{
    ASSERT_NO_FATAL_FAILURE(StartWithDescriptors(1024, 1024));
    auto watcher = GreetedFrom(Host(2));
    const size_t idle = Descriptors();
    const std::string from_one = Error("Too many connections: at most 48 from one address");

    Clients crowd;
    for (int i = 0; i < 1100; ++i)
        crowd.push_back(ConnectFrom(Host(1)));
    const auto asked = Clock::now();
    auto fresh = GreetedFrom(Host(3));
    ASSERT_TRUE(Answers(*fresh)) << daemon->Output();
    std::cout << "fresh client beside the crowd greeted and answered in "
              << std::chrono::duration<double, std::milli>(Clock::now() - asked).count() << " ms" << std::endl;
    // The refused hold nothing in the daemon, though none of them has read.
    EXPECT_TRUE(harness::WaitUntil([&] { return Descriptors() == idle + 48 + 1; }))
        << Descriptors() << " descriptors open, " << idle << " at idle";

    Clients greeted, refused;
    Sort(crowd, from_one, greeted, refused);
    EXPECT_EQ(48u, greeted.size());
    EXPECT_EQ(1052u, refused.size());

    Clients own;
    for (int i = 0; i < 60; ++i)
        own.push_back(Connect());
    EXPECT_TRUE(Answers(*own.back()));
    ASSERT_NO_FATAL_FAILURE(DataLinesGoOn({watcher.get(), fresh.get(), greeted.front().get(), own.front().get()}));
    EXPECT_TRUE(harness::WaitUntil([&] { return Descriptors() == idle + 48 + 1 + 60; }))
        << Descriptors() << " descriptors open, " << idle << " at idle";

    // One of the 48 leaves: the next from its host takes its place, the one
    // after is told again; a refused client that speaks first is told too.
    greeted.pop_back();
    ASSERT_TRUE(harness::WaitUntil([&] { return Descriptors() == idle + 47 + 1 + 60; }));
    greeted.push_back(GreetedFrom(Host(1)));
    for (const char* first_words : {"", "<nivar><fieldrec>&query;</fieldrec></nivar>\n"}) {
        auto late = ConnectFrom(Host(1));
        if (*first_words)
            late->Send(first_words);
        EXPECT_EQ(from_one, late->ReadLine().value_or("(none)"));
        EXPECT_TRUE(late->WaitForClose());
    }
    EXPECT_TRUE(Answers(*greeted.back()));

    refused.clear();
    greeted.clear();
    own.clear();
    EXPECT_TRUE(harness::WaitUntil([&] { return Descriptors() == idle + 1; }))
        << Descriptors() << " descriptors open, " << idle + 1 << " expected";
    EXPECT_TRUE(Answers(*watcher));
    EXPECT_EQ(std::string::npos, daemon->Output().find("Too many open files")) << daemon->Output();
    EXPECT_EQ(std::string::npos, daemon->Output().find("accept error")) << daemon->Output();
}

// Connections are bounded in all, at 768 of the 1024 descriptors: 16 hosts of
// 48 fill them, and then a 17th host and the board's own programs are told
// so; once one leaves, one more is let in.
TEST_F(Crowds, ConnectionsAreBoundedInAll)
{
    ASSERT_NO_FATAL_FAILURE(StartWithDescriptors(1024, 1024));
    Clients held;
    for (int host = 1; host <= 16; ++host) {
        for (int i = 0; i < 48; ++i)
            held.push_back(ConnectFrom(Host(host)));
    }
    Clients greeted, refused;
    Sort(held, kModel, greeted, refused);
    ASSERT_EQ(768u, greeted.size());

    const std::string in_all = Error("Too many connections: at most 768 in all");
    for (auto* from : {"17", "loopback"}) {
        SCOPED_TRACE(from);
        auto late = std::string(from) == "loopback" ? std::make_unique<LineClient>("::1", kPort)
                                                    : ConnectFrom(Host(17));
        EXPECT_EQ(in_all, late->ReadLine().value_or("(none)"));
        EXPECT_TRUE(late->WaitForClose());
    }
    const size_t full = Descriptors();
    greeted.pop_back();
    ASSERT_TRUE(harness::WaitUntil([&] { return Descriptors() == full - 1; }));
    auto next = GreetedFrom(Host(17));
    EXPECT_TRUE(Answers(*next));
    EXPECT_TRUE(Answers(*greeted.front()));
    auto past = ConnectFrom(Host(18));
    EXPECT_EQ(in_all, past->ReadLine().value_or("(none)"));
    EXPECT_EQ(std::string::npos, daemon->Output().find("Too many open files")) << daemon->Output();
}

// The daemon raises its soft descriptor limit to the hard one where it may,
// and sizes its bounds from the limit in force: at 4096 a host may hold 64
// connections; at a limit of 512 it may hold 16.
TEST_F(Crowds, TheBoundsFollowTheDescriptorLimitInForce)
{
    const struct {
        int soft, hard;
        size_t per_host;
        std::string limits_line;
    } cases[] = {
        {1024, 4096, 64, "Max open files            4096                 4096                 files     "},
        {512, 512, 16, "Max open files            512                  512                  files     "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soft);
        ASSERT_NO_FATAL_FAILURE(StartWithDescriptors(c.soft, c.hard));
        const std::string limits = harness::ReadFile("/proc/" + std::to_string(daemon->pid()) + "/limits");
        EXPECT_NE(std::string::npos, limits.find(c.limits_line + "\n")) << limits;
        Clients crowd;
        for (size_t i = 0; i <= c.per_host; ++i)
            crowd.push_back(ConnectFrom(Host(1)));
        Clients greeted, refused;
        Sort(crowd, Error("Too many connections: at most " + std::to_string(c.per_host) + " from one address"),
             greeted, refused);
        EXPECT_EQ(c.per_host, greeted.size());
        EXPECT_EQ(1u, refused.size());
        EXPECT_TRUE(Answers(*GreetedFrom(Host(2))));
        Stop();
    }
}

// 400 connections from four hosts (one of them on IPv6) each send a 1 MiB
// line and never end it. A host's unfinished lines hold at most 1 MiB of the
// daemon's memory: the line that would pass that is dropped, and its client
// told. The daemon grows by at most 16 MiB, and a client from a fifth host is
// answered meanwhile.
TEST_F(Crowds, UnfinishedLinesOfACrowdAreBoundedInAll)
{
    ASSERT_NO_FATAL_FAILURE(StartWithDescriptors(1024, 1024));
    auto watcher = GreetedFrom(Host(9));
    ASSERT_TRUE(Answers(*watcher));
    const long idle = ResidentKiB();
    const std::string from_one = Error("Too many connections: at most 48 from one address");
    const std::string dropped =
        Error("Too much unfinished input: at most 1048576 bytes from one address; the line is dropped");

    Clients crowd;
    for (const std::string& host : {Host(1), Host(2), Host(3), Host6(4)})
        for (int i = 0; i < 100; ++i)
            crowd.push_back(ConnectFrom(host));
    Clients senders, refused;
    Sort(crowd, from_one, senders, refused);
    EXPECT_EQ(4u * 48, senders.size());

    const std::string piece(64 * 1024, 'x');
    long most = idle;
    for (int round = 0; round < 16; ++round) {
        for (auto& client : senders)
            client->Send(piece);
        most = std::max(most, ResidentKiB());
    }
    for (auto& client : senders)
        ASSERT_TRUE(harness::WaitUntil([&] { return AllRead(*client); }));
    most = std::max(most, ResidentKiB());
    auto fresh = GreetedFrom(Host(5));
    EXPECT_TRUE(Answers(*fresh));
    std::cout << most << " KiB resident at most, " << idle << " KiB at idle" << std::endl;
    EXPECT_LE(most - idle, 16 * 1024);

    // Each host's line past its share was dropped, with one line of why.
    size_t told = 0;
    for (auto& client : senders) {
        client->Send("\n");
        client->SendLine("TurnDataClockOn");
        const auto line = client->ReadLine();
        if (line == dropped) {
            ++told;
            EXPECT_EQ(0u, client->ReadLine().value_or("").find("DATACLOCKH\t"));
        } else {
            EXPECT_EQ(0u, line.value_or("").find("DATACLOCKH\t")) << line.value_or("(none)");
        }
    }
    std::cout << told << " of " << senders.size() << " lines dropped" << std::endl;
    EXPECT_GE(told, 4u * 47);
    EXPECT_TRUE(Answers(*watcher));
}

// Unfinished lines together hold at most 8 MiB, of which one host at most
// 1 MiB; the board's own programs are held to the whole only. A line that
// would pass either bound is dropped, its client told and served after it.
// Just under the bounds nothing is dropped.
TEST_F(Crowds, UnfinishedInputIsBoundedPerHostAndInAll)
{
    Start();
    auto watcher = Connect();
    // The first request takes the bridge's address, a change every client hears of.
    ASSERT_TRUE(Answers(*watcher));
    const std::string just_under(1048575, 'x');
    Clients full;
    for (int host = 1; host <= 8; ++host) {
        full.push_back(GreetedFrom(Host(host)));
        full.back()->Send(just_under);
    }
    for (auto& client : full)
        ASSERT_NO_FATAL_FAILURE(WaitUntilRead(*client, *watcher));
    for (auto& client : full)
        EXPECT_TRUE(NothingCame(*client)) << Came(*client);

    const std::string in_all =
        Error("Too much unfinished input: at most 8388608 bytes for all connections; the line is dropped");
    const std::string from_one =
        Error("Too much unfinished input: at most 1048576 bytes from one address; the line is dropped");

    // Past the whole by one byte.
    auto ninth = GreetedFrom(Host(9));
    ninth->Send(std::string(9, 'y'));
    EXPECT_EQ(in_all, ninth->ReadLine().value_or("(none)"));
    ninth->Send("rest of the dropped line\n");
    EXPECT_TRUE(Answers(*ninth));

    // A second connection of the first host: its first byte fills the host's
    // share to the byte, the second passes it.
    auto second = GreetedFrom(Host(1));
    second->Send("z");
    ASSERT_NO_FATAL_FAILURE(WaitUntilRead(*second, *watcher));
    EXPECT_TRUE(NothingCame(*second)) << Came(*second);
    second->Send("z");
    EXPECT_EQ(from_one, second->ReadLine().value_or("(none)"));

    // The loopback is held to the whole: 8 bytes fill it, the 9th passes it.
    auto own = Connect();
    own->Send(std::string(8, 'w'));
    ASSERT_NO_FATAL_FAILURE(WaitUntilRead(*own, *watcher));
    EXPECT_TRUE(NothingCame(*own)) << Came(*own);
    own->Send("w");
    EXPECT_EQ(in_all, own->ReadLine().value_or("(none)"));

    // Once the first host ends its line, there is room again.
    full.front()->Send("\n");
    EXPECT_TRUE(Answers(*full.front()));
    second->Send("\n");
    EXPECT_TRUE(Answers(*second));
    own->Send("\n" + std::string(500000, 'w'));
    ASSERT_NO_FATAL_FAILURE(WaitUntilRead(*own, *watcher));
    EXPECT_TRUE(NothingCame(*own)) << Came(*own);
    own->Send("\n");
    EXPECT_TRUE(Answers(*own));
    EXPECT_TRUE(daemon->Running());
}

// Values echoed in an error reply are cut so that the reply stays within the
// 16 KiB reply bound, however the echo is escaped; clients that send such
// requests and never read cost the daemon no more than any others.
TEST_F(Crowds, ErrorRepliesStayWithinTheReplyBound)
{
    Start();
    auto client = Connect();
    // The error element around the text and the line end take 52 of the
    // 16384 bytes, the text before the value 55 and the mark of the cut 3:
    // 16274 bytes are left for the value as shown.
    const std::string prefix = "<nivar><fieldrec><error>XML error in item &quot;gpstype&quot;: invalid option: ";
    const struct {
        std::string value;
        std::string shown;   // the value as the reply shows it
    } cases[] = {
        // Just under the bound the whole value is shown, with the error's
        // own end; one byte more and it is cut.
        {std::string(16276, 'v'), std::string(16276, 'v') + " "},
        {std::string(16277, 'v'), std::string(16274, 'v') + "..."},
        {std::string(1000000, 'v'), std::string(16274, 'v') + "..."},
        // Each byte shown as 6, 5 or 4.
        {std::string(1000000, '\x01'), Repeat("\\u0001", 2712) + "..."},
        {std::string(1000000, '&'), Repeat("&amp;", 3254) + "..."},
        {std::string(1000000, '\xff'), Repeat("\\xff", 4068) + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 1) + " x " + std::to_string(c.value.size()));
        const std::vector<std::string> reply =
            Reply(*client, Request("<cfg><gpstype>" + c.value + "</gpstype></cfg>"));
        ASSERT_EQ(1u, reply.size());
        EXPECT_EQ(prefix + c.shown + "</error></fieldrec></nivar>", reply[0]);
        EXPECT_LE(reply[0].size() + 1, 16384u);
    }

    // 40 clients that never read send such requests again and again.
    const long idle = ResidentKiB();
    const std::string request = Request("<cfg><gpstype>" + std::string(1000000, '\x01') + "</gpstype></cfg>") + "\n";
    Clients stalled;
    for (int i = 0; i < 40; ++i) {
        stalled.push_back(std::make_unique<LineClient>("::1", kPort));
        stalled.back()->SetReceiveBuffer(4096);
    }
    long most = idle;
    for (int round = 0; round < 5; ++round) {
        for (auto& s : stalled)
            send(s->fd(), request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        most = std::max(most, ResidentKiB());
        EXPECT_TRUE(Answers(*client));
    }
    // At most the 8 MiB that unfinished lines may hold in all, and the work
    // of one request besides.
    std::cout << most << " KiB resident at most, " << idle << " KiB at idle" << std::endl;
    EXPECT_LE(most - idle, 24 * 1024);
}

// Sixteen connections of one host that store four subscriptions each and
// never read take at most the host's share of eight; a client of another host
// stores its own and is answered at the next change. A host's subscriptions
// hold at most 8192 bytes: at the share they are kept, past it refused.
TEST_F(Crowds, OneHostCannotTakeEverySubscription)
{
    Start();
    auto changer = Connect();
    const std::string small = Request("<cfg><head>&query_changes;</head></cfg>");
    const std::string count_full = Error("Too many stored subscriptions: at most 8 from one address");
    const std::string bytes_full = Error("Too many stored subscriptions: at most 8192 bytes from one address");

    Clients greedy;
    for (int i = 0; i < 16; ++i) {
        greedy.push_back(GreetedFrom(Host(1)));
        for (int n = 0; n < 4; ++n)
            greedy.back()->SendLine(small);
        greedy.back()->SendLine("TurnDataClockOn");
        std::vector<std::string> lines;
        for (auto line = greedy.back()->ReadLine(); line && line->find("DATACLOCKH\t") != 0;
             line = greedy.back()->ReadLine())
            lines.push_back(*line);
        EXPECT_EQ(i < 2 ? std::vector<std::string>{} : std::vector<std::string>(4, count_full), lines)
            << "connection " << i;
        greedy.back()->SetReceiveBuffer(4096);
    }

    auto newcomer = GreetedFrom(Host(2));
    newcomer->SendLine(small);
    newcomer->SendLine("TurnDataClockOn");
    EXPECT_EQ(0u, newcomer->ReadLine().value_or("").find("DATACLOCKH\t"));

    // By bytes: two of 4096 bytes fill the third host's share exactly.
    auto padded = [](size_t length) {
        const std::string head = "<nivar><fieldrec><cfg><head>&query_changes;";
        const std::string tail = "</head></cfg></fieldrec></nivar>";
        return head + std::string(length - head.size() - tail.size(), ' ') + tail;
    };
    Clients third;
    for (int i = 0; i < 3; ++i) {
        third.push_back(GreetedFrom(Host(3)));
        third.back()->SendLine(i < 2 ? padded(4096) : small);
        third.back()->SendLine("TurnDataClockOn");
        const std::string first = third.back()->ReadLine().value_or("(none)");
        if (i < 2)
            EXPECT_EQ(0u, first.find("DATACLOCKH\t")) << first;
        else
            EXPECT_EQ(bytes_full, first);
    }

    EXPECT_EQ(std::vector<std::string>({"", kAck}), Reply(*changer, Request("<cfg><head>Shared</head></cfg>")));
    const std::string answer = "<nivar><fieldrec><cfg><head>Shared</head></cfg></fieldrec></nivar>";
    EXPECT_EQ(kChanged, newcomer->ReadLine().value_or(""));
    EXPECT_EQ(answer, newcomer->ReadLine().value_or(""));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(kChanged, third[i]->ReadLine().value_or(""));
        EXPECT_EQ(answer, third[i]->ReadLine().value_or(""));
    }
    EXPECT_TRUE(daemon->Running());
}

}  // namespace
