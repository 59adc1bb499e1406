// The real daemon in the station sandbox at the edges of what it keeps for
// its clients: the values it stores, the files it writes and reads back, the
// stored subscriptions and the output it holds for clients that do not read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lineclient.h"
#include "program.h"
#include "support/stationdaemon.h"

namespace {

using harness::LineClient;
using harness::ReadFile;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace stationdaemon;

std::string Repeat(const std::string& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

class BoundsTest : public StationDaemonTest {};

// A daemon killed while it replaced a settings file leaves the hidden
// temporary behind; the next start removes those, and only those.
TEST_F(BoundsTest, TemporariesOfAKilledDaemonAreRemovedAtStart)
{
    mkdir("/etc/sysconfig", 0755);
    const std::vector<std::string> left = {"/etc/.fieldrec.conf.station-tmp.k1ll3d",
                                           "/etc/.hostname.station-tmp.AAAAAA",
                                           "/etc/sysconfig/.network-static.station-tmp.Zz9Zz9"};
    const std::vector<std::string> foreign = {"/etc/.fieldrec.conf.swp", "/etc/.hostname.Ab12Cd",
                                              "/etc/sysconfig/.network-static.station-tmp.short"};
    for (const std::string& path : left)
        WriteFile(path, "<nivar><fieldrec><cfg><head>Ha");
    for (const std::string& path : foreign)
        WriteFile(path, "someone else's");
    Start();
    auto client = Connect();
    for (const std::string& path : left)
        EXPECT_FALSE(Exists(path)) << path;
    for (const std::string& path : foreign) {
        EXPECT_TRUE(Exists(path)) << path;
        unlink(path.c_str());
    }
    EXPECT_TRUE(daemon->WaitForOutput("fieldrec: removed 2 unfinished settings file(s) in /etc\n"));
    EXPECT_TRUE(daemon->WaitForOutput("fieldrec: removed 1 unfinished settings file(s) in /etc/sysconfig\n"));
}

// The largest values a client may set are saved whole and read back whole,
// after a restart and after -r, with the settings that follow them in the file.
TEST_F(BoundsTest, LargestValuesSurviveARestart)
{
    // 63 bytes, each one escaped into several in the file.
    const std::string head = Repeat("\"'<>&", 12) + "\"'<";
    const std::string head_xml = Repeat("&quot;&apos;&lt;&gt;&amp;", 12) + "&quot;&apos;&lt;";
    const std::string serial = Repeat("&<>'", 16);
    const std::string serial_xml = Repeat("&amp;&lt;&gt;&apos;", 16);
    ASSERT_EQ(63u, head.size());
    ASSERT_EQ(64u, serial.size());

    Start();
    auto client = Connect();
    EXPECT_EQ(std::vector<std::string>({"", kAck}), Reply(*client, Request("<output><status>true</status></output>")));
    EXPECT_TRUE(client->ReadLineStartingWith("DATASTATH\t").has_value());
    EXPECT_EQ(std::vector<std::string>({"", kAck}),
              Reply(*client, Request("<cfg><head>" + head_xml + "</head><sonicbaud>115200</sonicbaud>"
                                     "<gpstype>Hemisphere</gpstype></cfg><factory><serialnumber>" +
                                     serial_xml + "</serialnumber></factory>")));
    const std::string saved = "\n<nivar>\n\t<fieldrec>\n\t\t<output>\n\t\t\t<status>true</status>\n"
                              "\t\t\t<dataclock>false</dataclock>\n\t\t</output>\n\t\t<cfg>\n\t\t\t<head>" +
                              head_xml + "</head>\n\t\t\t<sonicbaud>115200</sonicbaud>\n"
                              "\t\t\t<gpstype>Hemisphere</gpstype>\n\t\t</cfg>\n\t</fieldrec>\n</nivar>\n";
    EXPECT_EQ(saved, ReadFile("/etc/fieldrec.conf"));
    EXPECT_EQ(serial + "\n", ReadFile("/etc/serialnumber"));

    const std::string query = Request("<cfg><head>&query;</head><sonicbaud>&query_item;</sonicbaud>"
                                      "<gpstype>&query_item;</gpstype></cfg><serialnumber>&query_item;</serialnumber>");
    const std::vector<std::string> answer = {
        "<nivar><fieldrec><cfg><head>" + head_xml + "</head></cfg></fieldrec></nivar>115200 Hemisphere " +
            serial_xml,
        kAck};
    EXPECT_EQ(answer, Reply(*client, query));
    client.reset();
    Stop();

    Start();
    client = Connect();
    EXPECT_EQ(answer, Reply(*client, query));
    // -r reads the file again: a head set meanwhile returns to the saved one.
    // The change's own event follows its ack: it is read here, so that the
    // event awaited after -r is the read-in's.
    EXPECT_EQ(std::vector<std::string>({"", kAck}), Reply(*client, Request("<cfg><head>Other</head></cfg>")));
    EXPECT_EQ(kChanged, client->ReadLine().value_or(""));
    EXPECT_EQ("Other", Value(*client, "<cfg><head>&query_item;</head></cfg>"));
    WriteFile("/etc/fieldrec.conf", saved);
    EXPECT_TRUE(harness::Run(kDaemon, {"-r"}).Success());
    EXPECT_TRUE(client->ReadLineStartingWith(kChanged).has_value());
    EXPECT_EQ(answer, Reply(*client, query));
    EXPECT_EQ(saved, ReadFile("/etc/fieldrec.conf"));
    EXPECT_EQ(std::string::npos, daemon->Output().find("rror")) << daemon->Output();
}

// Free text past its bounds is refused with the error element; the document,
// the files and the other clients see nothing of it.
TEST_F(BoundsTest, RefusedFreeTextChangesNothing)
{
    Start();
    auto client = Connect();
    auto other = Connect();
    Reply(*client, Request("<cfg><head>Good</head></cfg>"));
    const std::string saved = ReadFile("/etc/fieldrec.conf");
    ASSERT_NE(std::string::npos, saved.find("<head>Good</head>"));
    other->SendLine("TurnDataClockOn");
    ASSERT_EQ(kChanged, other->ReadLine().value_or(""));
    ASSERT_EQ(0u, other->ReadLine().value_or("").find("DATACLOCKH"));

    const std::string longer = "XML error in item &quot;head&quot;: text longer than 63 bytes ";
    const std::string control = "XML error in item &quot;head&quot;: control character in text ";
    const struct {
        std::string inside;
        std::string error;
    } cases[] = {
        {"<cfg><head>" + std::string(64, 'H') + "</head></cfg>", longer},
        {"<cfg><head>" + std::string(32, 'H') + Repeat("&quot;", 32) + "</head></cfg>", longer},
        {"<cfg><head>" + std::string(1000000, '&') + "</head></cfg>", longer},
        {"<cfg><head>Bad\x01</head></cfg>", control},
        {"<cfg><head>Bad\0Tail</head></cfg>"s, control},
        {"<cfg><head>Bad\tTab</head></cfg>", control},
        {"<cfg><head>Bad</head><clock><time>12:00:00\x1b[2J</time></clock></cfg>",
         "XML error in item &quot;time&quot;: control character in text "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inside.substr(0, 80));
        EXPECT_EQ(std::vector<std::string>({"<nivar><fieldrec><error>" + c.error + "</error></fieldrec></nivar>"}),
                  Reply(*client, Request(c.inside)));
        EXPECT_EQ("Good", Value(*client, "<cfg><head>&query_item;</head></cfg>"));
    }
    EXPECT_EQ(saved, ReadFile("/etc/fieldrec.conf"));
    other->SendLine("TurnDataClockOn");
    EXPECT_EQ(0u, other->ReadLine().value_or("").find("DATACLOCKH"));
}

// The daemon's resident memory in bytes.
size_t ResidentBytes(pid_t pid)
{
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// Subscribers that store large subscriptions and never read cost the other
// clients nothing: their answers stop at their limits, a reader's requests
// are answered meanwhile, and the daemon holds no more than all clients'
// bound of unsent output. Subscriptions past the bounds are refused.
TEST_F(BoundsTest, StalledSubscribersDoNotStallTheOthers)
{
    Start();
    auto reader = Connect();
    const size_t idle = ResidentBytes(daemon->pid());

    const std::string too_long = "<nivar>" + std::string(4067, ' ') + "&query_changes;</nivar>";
    ASSERT_EQ(4097u, too_long.size());
    EXPECT_EQ(std::vector<std::string>(
                  {"<nivar><fieldrec><error>Subscription too long: at most 4096 bytes</error></fieldrec></nivar>"}),
              Reply(*reader, too_long));

    // Each of these asks for about half a megabyte at every change; those
    // past the count are refused, the others are told and dropped.
    const std::string big = "<nivar>" + Repeat("&query;", 575) + "&query_changes;</nivar>";
    ASSERT_LE(big.size(), 4096u);
    std::vector<std::unique_ptr<LineClient>> stalled;
    for (int i = 0; i < 40; ++i) {
        stalled.push_back(std::make_unique<LineClient>("::1", kPort));
        stalled.back()->SetReceiveBuffer(4096);
        stalled.back()->SendLine(big);
    }
    for (int i = 0; i < 8; ++i) {
        const std::string head = "H" + std::to_string(i);
        EXPECT_EQ(std::vector<std::string>({"", kAck}), Reply(*reader, Request("<cfg><head>" + head + "</head></cfg>")));
        EXPECT_EQ(std::vector<std::string>({head, kAck}),
                  Reply(*reader, Request("<cfg><head>&query_item;</head></cfg>")));
    }
    EXPECT_TRUE(daemon->Running());
    const size_t held = ResidentBytes(daemon->pid());
    EXPECT_LT(held, idle + 48u * 1048576) << "idle " << idle << " bytes";
}

// A stored subscription whose answer to a change would run past 16 KiB (here
// about 340 KB from 3.5 KiB of request) is answered once with the error
// element and dropped; the change itself and the other subscribers are served.
TEST_F(BoundsTest, HeavySubscriptionIsToldAndDropped)
{
    Start();
    auto changer = Connect();
    auto heavy = Connect();
    auto light = Connect();
    heavy->SendLine("<nivar>" + Repeat("&query;", 500) + "&query_changes;</nivar>");
    light->SendLine(Request("<cfg><head>&query_changes;</head></cfg>"));
    // Both are stored once this round trip is over: the server reads in turn.
    for (auto* client : {heavy.get(), light.get()}) {
        client->SendLine("TurnDataClockOn");
        ASSERT_EQ(0u, client->ReadLine().value_or("").find("DATACLOCKH\t"));
    }

    EXPECT_EQ(std::vector<std::string>({"", kAck}), Reply(*changer, Request("<cfg><head>First</head></cfg>")));
    EXPECT_EQ(kChanged, heavy->ReadLine().value_or(""));
    EXPECT_EQ("<nivar><fieldrec><error>Subscription reply too long: at most 16384 bytes; the subscription is "
              "dropped</error></fieldrec></nivar>",
              heavy->ReadLine().value_or(""));
    EXPECT_EQ(kChanged, light->ReadLine().value_or(""));
    EXPECT_EQ("<nivar><fieldrec><cfg><head>First</head></cfg></fieldrec></nivar>", light->ReadLine().value_or(""));

    EXPECT_EQ(std::vector<std::string>({"", kAck}), Reply(*changer, Request("<cfg><head>Second</head></cfg>")));
    EXPECT_EQ(kChanged, heavy->ReadLine().value_or(""));
    heavy->SendLine("TurnDataClockOn");
    EXPECT_EQ(0u, heavy->ReadLine().value_or("").find("DATACLOCKH\t"));
    EXPECT_EQ(kChanged, light->ReadLine().value_or(""));
    EXPECT_EQ("<nivar><fieldrec><cfg><head>Second</head></cfg></fieldrec></nivar>", light->ReadLine().value_or(""));
}

// How many subscriptions the daemon keeps: four for one connection, 64 for
// all; a refused one is told at once, and the stored ones all answer.
TEST_F(BoundsTest, StoredSubscriptionsAreCounted)
{
    Start();
    const std::string subscription = Request("<cfg><head>&query_changes;</head></cfg>");
    std::vector<std::unique_ptr<LineClient>> holders;
    for (int i = 0; i < 16; ++i) {
        holders.push_back(Connect());
        for (int n = 0; n < 4; ++n)
            holders.back()->SendLine(subscription);
        EXPECT_EQ(std::vector<std::string>({"<nivar><fieldrec><error>Too many stored subscriptions: at most 4 for "
                                            "one connection</error></fieldrec></nivar>"}),
                  Reply(*holders.back(), subscription));
    }
    auto late = Connect();
    const std::vector<std::string> all_full = {
        "<nivar><fieldrec><error>Too many stored subscriptions: at most 64 for all connections"
        "</error></fieldrec></nivar>"};
    EXPECT_EQ(all_full, Reply(*late, subscription));

    EXPECT_EQ(std::vector<std::string>({"", kAck}), Reply(*late, Request("<cfg><head>Counted</head></cfg>")));
    const std::string answer = "<nivar><fieldrec><cfg><head>Counted</head></cfg></fieldrec></nivar>";
    for (auto& holder : holders) {
        EXPECT_EQ(kChanged, holder->ReadLine().value_or(""));
        for (int n = 0; n < 4; ++n)
            EXPECT_EQ(answer, holder->ReadLine().value_or(""));
    }
    EXPECT_EQ(kChanged, late->ReadLine().value_or(""));
}

// One connection stores at most a sixteenth of what all may: four
// subscriptions and 4096 bytes. Connections at their limits, by bytes or by
// count, reading or never reading, leave room for a newcomer, whose small
// subscription is kept and answers the next change as theirs do.
TEST_F(BoundsTest, GreedyConnectionsLeaveRoomForTheOthers)
{
    Start();
    auto changer = Connect();
    const std::string small = Request("<cfg><head>&query_changes;</head></cfg>");
    // The same subscription, `length` bytes long.
    auto padded = [](size_t length) {
        const std::string head = "<nivar><fieldrec><cfg><head>&query_changes;";
        const std::string tail = "</head></cfg></fieldrec></nivar>";
        return head + std::string(length - head.size() - tail.size(), ' ') + tail;
    };
    const std::string bytes_full = "<nivar><fieldrec><error>Too many stored subscriptions: at most 4096 bytes for "
                                   "one connection</error></fieldrec></nivar>";
    const std::string count_full = "<nivar><fieldrec><error>Too many stored subscriptions: at most 4 for one "
                                   "connection</error></fieldrec></nivar>";

    // By bytes: one of the longest takes the connection's share.
    auto longest = Connect();
    for (int i = 0; i < 4; ++i)
        longest->SendLine(padded(4096));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bytes_full, longest->ReadLine().value_or(""));
    longest->SendLine(small);
    EXPECT_EQ(bytes_full, longest->ReadLine().value_or(""));

    // Just past the share in bytes, then exactly at it, then past the count.
    auto at_limit = Connect();
    for (int i = 0; i < 3; ++i)
        at_limit->SendLine(padded(1024));
    at_limit->SendLine(padded(1025));
    EXPECT_EQ(bytes_full, at_limit->ReadLine().value_or(""));
    at_limit->SendLine(padded(1024));
    at_limit->SendLine(small);
    EXPECT_EQ(count_full, at_limit->ReadLine().value_or(""));

    // By count: four connections of four each, one of them never reading
    // answers of about 10 KB each.
    std::vector<std::unique_ptr<LineClient>> by_count;
    for (int i = 0; i < 3; ++i) {
        by_count.push_back(Connect());
        for (int n = 0; n < 4; ++n)
            by_count.back()->SendLine(small);
    }
    LineClient stalled("::1", kPort);
    stalled.SetReceiveBuffer(4096);
    for (int n = 0; n < 4; ++n)
        stalled.SendLine("<nivar>" + Repeat("&query;", 10) + "&query_changes;</nivar>");

    auto newcomer = Connect();
    newcomer->SendLine(small);
    // Kept without a word: the next line answers the command behind it.
    newcomer->SendLine("TurnDataClockOn");
    EXPECT_EQ(0u, newcomer->ReadLine().value_or("").find("DATACLOCKH\t"));

    EXPECT_EQ(std::vector<std::string>({"", kAck}), Reply(*changer, Request("<cfg><head>Shared</head></cfg>")));
    const std::string answer = "<nivar><fieldrec><cfg><head>Shared</head></cfg></fieldrec></nivar>";
    EXPECT_EQ(kChanged, newcomer->ReadLine().value_or(""));
    EXPECT_EQ(answer, newcomer->ReadLine().value_or(""));
    const struct {
        LineClient* client;
        int stored;
    } readers[] = {{longest.get(), 1}, {at_limit.get(), 4}, {by_count[0].get(), 4}, {by_count[1].get(), 4},
                   {by_count[2].get(), 4}};
    for (const auto& reader : readers) {
        EXPECT_EQ(kChanged, reader.client->ReadLine().value_or(""));
        for (int n = 0; n < reader.stored; ++n)
            EXPECT_EQ(answer, reader.client->ReadLine().value_or(""));
        reader.client->SendLine("TurnDataClockOn");
        EXPECT_EQ(0u, reader.client->ReadLine().value_or("").find("DATACLOCKH\t"));
    }
    EXPECT_TRUE(daemon->Running());
}

// A request whose reply would run past 16 KiB is done all the same: its
// change is applied, saved and told to everyone; its own reply is the error.
// The same request with fewer queries is answered whole.
TEST_F(BoundsTest, OverlongReplyKeepsTheRequestsEffect)
{
    Start();
    auto client = Connect();
    auto other = Connect();
    const std::string set = "<nivar><fieldrec><cfg><head>Kept</head><sonicbaud>38400</sonicbaud></cfg></fieldrec>";
    EXPECT_EQ(std::vector<std::string>({"<nivar><fieldrec><error>Reply too long: at most 16384 bytes"
                                        "</error></fieldrec></nivar>"}),
              Exchange(*client, set + Repeat("&query;", 200) + "</nivar>"));
    EXPECT_EQ(kChanged, client->ReadLine().value_or(""));
    EXPECT_EQ(kChanged, other->ReadLine().value_or(""));
    EXPECT_EQ("Kept", Value(*other, "<cfg><head>&query_item;</head></cfg>"));
    EXPECT_NE(std::string::npos, ReadFile("/etc/fieldrec.conf").find("<head>Kept</head>"));
    EXPECT_NE(std::string::npos, ReadFile("/etc/fieldrec.conf").find("<sonicbaud>38400</sonicbaud>"));

    // Within the bound the same request is answered whole.
    const std::vector<std::string> one = Reply(*client, "<nivar>&query;</nivar>");
    const std::vector<std::string> whole = Reply(*client, set + Repeat("&query;", 20) + "</nivar>");
    ASSERT_EQ(2u, one.size());
    ASSERT_EQ(2u, whole.size());
    EXPECT_EQ(kAck, whole[1]);
    EXPECT_EQ(20 * one[0].size(), whole[0].size());

    // The status subscription a too long reply sets is kept too, with its header.
    EXPECT_EQ(std::vector<std::string>({"<nivar><fieldrec><error>Reply too long: at most 16384 bytes"
                                        "</error></fieldrec></nivar>"}),
              Exchange(*client, "<nivar><fieldrec><output><status>true</status></output></fieldrec>" +
                                    Repeat("&query;", 200) + "</nivar>"));
    EXPECT_EQ(0u, client->ReadLine().value_or("").find("DATASTATH\t"));
    EXPECT_EQ(kChanged, client->ReadLine().value_or(""));
}

}  // namespace
