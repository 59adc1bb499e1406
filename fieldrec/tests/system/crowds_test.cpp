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
#include <cctype>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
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
// A LAN host in another /64 than the hosts of lanhosts::Host6.
const std::string kOther6 = "2001:db8:0:1::21";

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
        for (int n = 1; n <= 16; ++n)
            ASSERT_NO_FATAL_FAILURE(lanhosts::AddToBridge(Host6(n)));
        ASSERT_NO_FATAL_FAILURE(lanhosts::AddToBridge(kOther6));
    }

    // A client from a LAN host, or from the board itself ("::1", "127.0.0.1").
    static std::unique_ptr<LineClient> From(const std::string& who)
    {
        return who == "::1" || who == "127.0.0.1" ? std::make_unique<LineClient>(who, kPort) : ConnectFrom(who);
    }

    // `count` connections from each host, made one after the other.
    static Clients CrowdOf(const std::vector<std::string>& hosts, int count)
    {
        Clients crowd;
        for (const std::string& host : hosts)
            for (int i = 0; i < count; ++i)
                crowd.push_back(From(host));
        return crowd;
    }

    // A client of each host is greeted and answered beside the crowd; how
    // long each took is printed. Returned in the order of `hosts`.
    Clients NewcomersServed(const std::vector<std::string>& hosts)
    {
        Clients served;
        for (const std::string& host : hosts) {
            const auto asked = Clock::now();
            auto client = From(host);
            const std::string first = client->ReadLine().value_or("(nothing)");
            const bool answered =
                first == kModel && client->ReadLineStartingWith("DATACH4H").has_value() && Answers(*client);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            if (answered)
                std::cout << "new client from " << host << " greeted and answered in " << ms << " ms" << std::endl;
            else
                std::cout << "new client from " << host << " not served; its first line: " << first << std::endl;
            EXPECT_TRUE(answered) << "from " << host << ": " << first;
            EXPECT_LT(ms, 10000.0) << "from " << host;
            served.push_back(std::move(client));
        }
        return served;
    }

    // A subscription of the client is stored (no word about it), and answers
    // the operator's next change.
    void SubscriptionAnswers(LineClient& subscriber, LineClient& operator_, const std::string& head)
    {
        subscriber.SendLine(Request("<cfg><head>&query_changes;</head></cfg>"));
        subscriber.SendLine("TurnDataClockOn");
        auto first = subscriber.ReadLine();
        while (first == kChanged)
            first = subscriber.ReadLine();
        EXPECT_EQ(0u, first.value_or("(none)").find("DATACLOCKH\t")) << first.value_or("(none)");
        EXPECT_EQ(std::vector<std::string>({"", kAck}),
                  Reply(operator_, Request("<cfg><head>" + head + "</head></cfg>")));
        EXPECT_EQ(kChanged, subscriber.ReadLine().value_or("(none)"));
        EXPECT_EQ("<nivar><fieldrec><cfg><head>" + head + "</head></cfg></fieldrec></nivar>",
                  subscriber.ReadLine().value_or("(none)"));
    }

    // A request of 20 KB, sent in pieces of 4 KiB that each reach the daemon
    // before the next is sent, is answered.
    void LongRequestAnswered(LineClient& client)
    {
        const std::string head = "<nivar><fieldrec><cfg><gpstype>&query_item;";
        const std::string tail = "</gpstype></cfg></fieldrec></nivar>\n";
        const std::string request = head + std::string(20000 - head.size() - tail.size(), ' ') + tail;
        for (size_t at = 0; at < request.size(); at += 4096) {
            client.Send(request.substr(at, 4096));
            ASSERT_TRUE(harness::WaitUntil([&] { return AllRead(client); }));
        }
        std::vector<std::string> lines;
        while (auto line = client.ReadLine()) {
            if (*line == kChanged)
                continue;
            lines.push_back(*line);
            if (*line == kAck || line->find("<error>") != std::string::npos)
                break;
        }
        EXPECT_EQ(std::vector<std::string>({"Garmin", kAck}), lines);
    }

    // Sonic frames written one after the other all reach a client that reads.
    void NoSonicFrameLost(LineClient& reader, int frames = 20)
    {
        int lost = 0;
        for (int i = 0; i < frames; ++i) {
            sonic.Write(kFrame);
            if (!reader.ReadLineStartingWith("DATASONIC\t"))
                ++lost;
        }
        std::cout << lost << " of " << frames << " sonic frames lost" << std::endl;
        EXPECT_EQ(0, lost);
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
        harness::Deadline deadline(std::chrono::seconds(120));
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

// Eight hosts each hold an unfinished line of just under their 1 MiB share:
// together 8 MiB, all that unfinished lines may hold. A line of another host
// or of the board's own programs that arrives in many reads still gets its
// room: the host holding the most has its line dropped and is told. Only
// unfinished lines count: complete requests waiting their turn take no room.
// A host's share is unchanged: its second connection's first byte fills it
// to the byte, the second passes it. Nothing holds a line for ever: the rest
// are dropped and told once they are a minute old.
TEST_F(Crowds, UnfinishedInputIsBoundedPerHostAndInAll)
{
    Start();
    auto watcher = GreetedFrom(Host(20));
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

    const std::string given_way = Error("Too much unfinished input: at most 8388608 bytes for all connections, and "
                                        "this host holds as much as any other: its longest line is dropped");
    const std::string from_one =
        Error("Too much unfinished input: at most 1048576 bytes from one address; the line is dropped");
    const std::string stale = Error("Line unfinished for too long: at most 60 seconds; the line is dropped");

    // Lines of 20 KB from a new host of each family and from the loopback.
    auto newcomers = NewcomersServed({Host(9), kOther6, "::1"});
    for (auto& client : newcomers)
        ASSERT_NO_FATAL_FAILURE(LongRequestAnswered(*client));
    // Each took the line of one host: the first hosts in turn, as they
    // held as much as any.
    size_t told = 0;
    std::vector<bool> gave_way;
    for (auto& client : full) {
        gave_way.push_back(!NothingCame(*client));
        if (gave_way.back()) {
            EXPECT_EQ(given_way, client->ReadLine().value_or("(none)"));
            ++told;
        }
    }
    std::cout << told << " of 8 held lines dropped for the newcomers" << std::endl;
    EXPECT_GE(told, 1u);
    EXPECT_LE(told, 3u);

    // Per host, as before. Host 8 still holds its line unless it gave way.
    auto second = GreetedFrom(Host(8));
    if (!gave_way.back()) {
        second->Send("z");
        ASSERT_NO_FATAL_FAILURE(WaitUntilRead(*second, *watcher));
        EXPECT_TRUE(NothingCame(*second)) << Came(*second);
        second->Send("z");
        EXPECT_EQ(from_one, second->ReadLine().value_or("(none)"));
        second->Send("\n");
    }
    EXPECT_TRUE(Answers(*second));

    // The lines still held are dropped at a minute, each told once.
    const auto waited = Clock::now();
    for (size_t i = 0; i < full.size(); ++i) {
        if (!gave_way[i]) {
            EXPECT_EQ(stale, full[i]->ReadLine(std::chrono::seconds(150)).value_or("(none)")) << "host " << i + 1;
        }
    }
    std::cout << "held lines dropped after "
              << std::chrono::duration<double>(Clock::now() - waited).count() << " s more" << std::endl;
    for (auto& client : full) {
        client->Send("rest of the dropped line\n");
        EXPECT_TRUE(Answers(*client)) << Came(*client);
    }
    ASSERT_NO_FATAL_FAILURE(NoSonicFrameLost(*watcher));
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

// Sixteen hosts of the LAN hold their 48 connections each, all 768 the
// daemon takes. A new host of either family and the board's own programs
// each still get in at once, at the expense of a host that holds 48: its
// oldest connection is told and closed, truly: fifteen hosts held as many.
// The last of the crowd, whose host held 47, took nobody's place. They are
// served as at idle.
TEST_F(Crowds, SixteenHostsAtTheirShareLeaveRoomForANewHost)
{
    ASSERT_NO_FATAL_FAILURE(StartWithDescriptors(1024, 1024));
    auto watcher = GreetedFrom(Host(20));
    std::vector<std::string> hosts;
    for (int n = 1; n <= 16; ++n)
        hosts.push_back(Host(n));
    Clients crowd = CrowdOf(hosts, 48);
    const std::string in_all = Error("Too many connections: at most 768 in all");
    EXPECT_TRUE(crowd[766]->ReadLineStartingWith("DATACH4H").has_value());
    EXPECT_EQ(in_all, crowd[767]->ReadLine().value_or("(none)"));
    auto newcomers = NewcomersServed({Host(17), kOther6, "::1", "127.0.0.1"});

    // The four newcomers each took the oldest connection of the first host
    // that held 48.
    const std::string given_way = Error("Too many connections: at most 768 in all, and this host holds as much as "
                                        "any other: its oldest connection is closed");
    for (int host = 0; host < 4; ++host) {
        LineClient& oldest = *crowd[48 * host];
        EXPECT_EQ(given_way, oldest.ReadLineStartingWith("<nivar>").value_or("(none)")) << "host " << host + 1;
        EXPECT_TRUE(oldest.WaitForClose());
    }
    // The first host that held 48 after them keeps all of its connections.
    ASSERT_TRUE(crowd[48 * 4]->ReadLineStartingWith("DATACH4H").has_value());
    EXPECT_TRUE(Answers(*crowd[48 * 4]));

    ASSERT_NO_FATAL_FAILURE(SubscriptionAnswers(*newcomers[0], *newcomers[2], "Operator"));
    ASSERT_NO_FATAL_FAILURE(LongRequestAnswered(*newcomers[1]));
    // The new host takes more until no host holds two more than it: of the
    // 764 connections the others leave, 44 for it and 45 for each of the
    // sixteen.
    size_t held = 1;
    std::string refusal;
    for (int i = 0; i < 60 && refusal.empty(); ++i) {
        auto more = ConnectFrom(Host(17));
        const auto first = more->ReadLine();
        if (first == kModel)
            ++held, crowd.push_back(std::move(more));
        else
            refusal = first.value_or("(none)");
    }
    std::cout << "the new host holds " << held << " connections" << std::endl;
    EXPECT_EQ(44u, held);
    EXPECT_EQ(in_all, refusal);
    ASSERT_NO_FATAL_FAILURE(NoSonicFrameLost(*watcher));
    EXPECT_EQ(std::string::npos, daemon->Output().find("Too many open files")) << daemon->Output();
}

// Sixteen IPv6 addresses of one /64 are one host: together they get its 48
// connections, the others are told so; new hosts are served at once.
TEST_F(Crowds, AddressesOfOneIPv6NetworkAreOneHost)
{
    ASSERT_NO_FATAL_FAILURE(StartWithDescriptors(1024, 1024));
    auto watcher = GreetedFrom(Host(20));
    std::vector<std::string> hosts;
    for (int n = 1; n <= 16; ++n)
        hosts.push_back(Host6(n));
    Clients crowd = CrowdOf(hosts, 48);
    Clients greeted, refused;
    Sort(crowd, Error("Too many connections: at most 48 from one address"), greeted, refused);
    std::cout << greeted.size() << " greeted, " << refused.size() << " refused" << std::endl;
    EXPECT_EQ(48u, greeted.size());
    EXPECT_EQ(16u * 48 - 48, refused.size());

    auto newcomers = NewcomersServed({Host(17), kOther6, "::1", "127.0.0.1"});
    ASSERT_NO_FATAL_FAILURE(SubscriptionAnswers(*newcomers[1], *newcomers[2], "Operator"));
    ASSERT_NO_FATAL_FAILURE(LongRequestAnswered(*newcomers[0]));
    ASSERT_NO_FATAL_FAILURE(NoSonicFrameLost(*watcher));
}

// The board's own programs are one host with no share of their own: 767
// connections from ::1 and 127.0.0.1 fill the daemon. Hosts of the LAN still
// get in at once, each at the expense of the loopback's oldest connection;
// one more from the loopback, which holds the most, is told so.
TEST_F(Crowds, ALoopbackCrowdLeavesRoomForTheLAN)
{
    ASSERT_NO_FATAL_FAILURE(StartWithDescriptors(1024, 1024));
    auto watcher = GreetedFrom(Host(20));
    Clients crowd = CrowdOf({"::1", "127.0.0.1"}, 384);
    const std::string in_all = Error("Too many connections: at most 768 in all");
    const std::string given_way = in_all.substr(0, in_all.find("</error>")) +
                                  ", and this host holds the most: its oldest connection is closed</error>" +
                                  "</fieldrec></nivar>";
    // The last of the crowd made 769, and it was the loopback's own.
    EXPECT_TRUE(crowd[766]->ReadLineStartingWith("DATACH4H").has_value());
    EXPECT_EQ(in_all, crowd[767]->ReadLine().value_or("(none)"));

    auto newcomers = NewcomersServed({Host(17), kOther6});
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(given_way, crowd[i]->ReadLineStartingWith("<nivar>").value_or("(none)")) << i;
    auto own = From("::1");
    EXPECT_EQ(in_all, own->ReadLine().value_or("(none)"));

    ASSERT_NO_FATAL_FAILURE(SubscriptionAnswers(*newcomers[1], *newcomers[0], "Operator"));
    ASSERT_NO_FATAL_FAILURE(LongRequestAnswered(*newcomers[0]));
    ASSERT_NO_FATAL_FAILURE(NoSonicFrameLost(*watcher));
}

// Stored subscriptions fill the 64 that all may store: eight hosts of the
// LAN with two connections of four each, or sixteen connections of the
// board's own programs. A new host's subscription is stored all the same, in
// place of the oldest of a host that holds the most, which is told; it
// answers the next change. Past that, one host's share is as before.
TEST_F(Crowds, StoredSubscriptionsLeaveRoomForANewHost)
{
    Start();
    const std::string small = Request("<cfg><head>&query_changes;</head></cfg>");
    // The same subscription, 4096 bytes long: one fills a connection's share.
    const std::string head_start = "<nivar><fieldrec><cfg><head>&query_changes;";
    const std::string head_end = "</head></cfg></fieldrec></nivar>";
    const std::string longest = head_start + std::string(4096 - head_start.size() - head_end.size(), ' ') + head_end;
    const std::string tied = ", and this host holds as much as any other: its oldest subscription is dropped";
    const std::string most = ", and this host holds the most: its oldest subscription is dropped";
    const std::vector<std::string> lan = {Host(1), Host(2), Host(3), Host(4), Host(5), Host(6), Host(7), Host(8)};
    const struct {
        const char* crowd;
        std::vector<std::string> hosts;
        int per_host;
        const std::string& subscription;
        int per_connection;
        std::string told;
    } cases[] = {
        {"8 LAN hosts", lan, 2, small, 4, "Too many stored subscriptions: at most 64 for all connections" + tied},
        {"loopback", {"::1"}, 16, small, 4, "Too many stored subscriptions: at most 64 for all connections" + most},
        {"8 LAN hosts, by bytes", lan, 2, longest, 1,
         "Too many stored subscriptions: at most 65536 bytes for all connections" + tied},
    };
    int round = 0;
    auto probe = Connect();
    ASSERT_TRUE(Answers(*probe));
    const size_t idle = Descriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crowd);
        Clients holders = CrowdOf(c.hosts, c.per_host);
        for (auto& holder : holders) {
            for (int n = 0; n < c.per_connection; ++n)
                holder->SendLine(c.subscription);
            holder->SendLine("TurnDataClockOn");
            EXPECT_TRUE(holder->ReadLineStartingWith("DATACLOCKH\t").has_value());
        }
        auto newcomers = NewcomersServed({Host(17), kOther6});
        const std::string head = "Round" + std::to_string(++round);
        ASSERT_NO_FATAL_FAILURE(SubscriptionAnswers(*newcomers[0], *newcomers[1], head));
        // The first holder lost its oldest subscription, and was told.
        EXPECT_EQ(Error(c.told),
                  holders[0]->ReadLineStartingWith("<nivar>").value_or("(none)"));
        size_t answers = 0;
        for (auto& holder : holders) {
            EXPECT_EQ(kChanged, holder->ReadLineStartingWith("DATAEVENT").value_or("(none)"));
            holder->SendLine("TurnDataClockOn");
            for (auto line = holder->ReadLine(); line && line->find("DATACLOCKH\t") != 0; line = holder->ReadLine())
                answers += *line == "<nivar><fieldrec><cfg><head>" + head + "</head></cfg></fieldrec></nivar>";
        }
        std::cout << answers << " of the crowd's subscriptions answered" << std::endl;
        EXPECT_EQ(holders.size() * c.per_connection - 1, answers);
        ASSERT_NO_FATAL_FAILURE(LongRequestAnswered(*newcomers[1]));
        // Leaving frees their room for the next case.
        holders.clear();
        newcomers.clear();
        EXPECT_TRUE(harness::WaitUntil([&] { return Descriptors() == idle; }));
        EXPECT_TRUE(Answers(*probe));
    }
    EXPECT_TRUE(daemon->Running());
}

// What the daemon's sockets hold in the kernel, in bytes: received and not
// read, and queued to send (sent or not, until acknowledged), as `ss` shows
// them, listening socket and closing ones included.
size_t KernelHeld()
{
    std::string said;
    harness::Run("ss", {"-tmnHa", "sport = :50111"}, &said);
    size_t total = 0;
    for (size_t at = said.find("skmem:("); at != std::string::npos; at = said.find("skmem:(", at + 1)) {
        std::istringstream fields(said.substr(at + 7, said.find(')', at) - at - 7));
        for (std::string field; std::getline(fields, field, ',');) {
            if (field.size() > 1 && (field[0] == 'r' || field[0] == 'w') && std::isdigit(field[1]))
                total += std::stoul(field.substr(1));
        }
    }
    return total;
}

// 767 connections of sixteen hosts that never read are sent data lines and
// the replies to ten requests of the whole document each. What they hold
// in all, in the daemon and in the kernel's send queues, stays within the
// 24 MiB bound on unsent output, counted with the kernel's queues that the
// capped send buffers keep to 32 KiB a connection: the daemon's growth and
// the kernel's share together stay under 64 MiB, however long it goes on. A client that reads as it goes
// gets every line; the closings the bound makes are one line in the log.
TEST_F(Crowds, NeverReadingClientsHoldABoundedShareOfTheKernel)
{
    ASSERT_NO_FATAL_FAILURE(StartWithDescriptors(1024, 1024));
    auto reader = GreetedFrom(Host(20));
    ASSERT_TRUE(Answers(*reader));
    const long idle = ResidentKiB();
    const size_t kernel_idle = KernelHeld();
    const size_t descriptors = Descriptors();
    std::vector<std::string> hosts;
    for (int n = 1; n <= 15; ++n)
        hosts.push_back(Host(n));
    Clients crowd = CrowdOf(hosts, 48);
    for (auto& client : CrowdOf({Host(16)}, 47))
        crowd.push_back(std::move(client));
    const std::string request = Request("&query;") + "\n";
    for (auto& client : crowd) {
        client->SetReceiveBuffer(4096);
        for (int i = 0; i < 10; ++i)
            send(client->fd(), request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    long most_resident = idle;
    size_t most_kernel = kernel_idle;
    size_t most_both = 0;
    const int frames = 3000;
    int lost = 0;
    for (int i = 0; i < frames; ++i) {
        sonic.Write(kFrame);
        if (!reader->ReadLineStartingWith("DATASONIC\t"))
            ++lost;
        if (i % 100 == 0) {
            const long resident = ResidentKiB();
            const size_t kernel = KernelHeld();
            most_resident = std::max(most_resident, resident);
            most_kernel = std::max(most_kernel, kernel);
            most_both = std::max(most_both, static_cast<size_t>(resident - idle) * 1024 + kernel - kernel_idle);
        }
    }
    EXPECT_TRUE(Answers(*reader));
    const size_t open = Descriptors() - descriptors;
    std::cout << "kernel: " << most_kernel / 1024 << " KiB at most (" << kernel_idle / 1024
              << " KiB at idle); daemon: " << most_resident << " KiB resident at most (" << idle
              << " KiB at idle); both together grew by " << most_both / 1024 << " KiB at most; " << open
              << " of the crowd still connected; " << lost << " of " << frames << " sonic frames lost" << std::endl;
    EXPECT_LT(most_both, 64u * 1048576);
    EXPECT_EQ(0, lost);
    const std::string out = daemon->Output();
    size_t closing = 0;
    for (size_t at = out.find("Closing a client"); at != std::string::npos; at = out.find("Closing a client", at + 1))
        ++closing;
    std::cout << closing << " closing lines printed" << std::endl;
    EXPECT_LE(closing, 2u) << out.substr(0, 2000);
}

}  // namespace
