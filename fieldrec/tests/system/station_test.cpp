// The real daemon in the station sandbox, spoken to by real TCP clients on
// port 50111, with the files it writes checked inside the sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices.h"
#include "lineclient.h"
#include "program.h"
#include "records.h"
#include "support/stationdaemon.h"

namespace {

using harness::LineClient;
using harness::ReadFile;
using namespace std::chrono_literals;

using namespace stationdaemon;

using StationTest = StationDaemonTest;

// The greeting is four event lines and then five headers, in this order, before any request.
TEST_F(StationTest, GreetingAndTextCommands)
{
    Start();
    LineClient client("::1", kPort);
    std::vector<std::string> expected = {
        "DATAEVENT\tMODEL\tFieldRec", "DATAEVENT\tVERSION\t1.0.0", "DATAEVENT\tNAME\tstn-sandbox",
        "DATAEVENT\tSN\tFR-XXXX"};
    for (const std::string& line : expected)
        EXPECT_EQ(line, client.ReadLine().value_or("<none>"));
    // Headers are checked by prefix only; a missing line gives "", whose find is npos and fails.
    for (const char* header : {"DATAH\t", "DATADIAGH\t", "DATAGPSH\t", "DATASONICH\t", "DATACH4H\t"})
        EXPECT_EQ(0u, client.ReadLine().value_or("").find(header)) << header;

    client.SendLine("TurnDataClockOn");
    // Each TurnDataClockOn sends the clock header again, hence the two header lines below.
    client.SendLine("TurnDataClockOn");
    // "quit" does not close the connection: the lines after it are still served.
    client.SendLine("quit");
    client.SendLine("TurnDataClockOff");
    EXPECT_EQ("DATACLOCKH\tSECONDS\tNANOSECONDS\tDATE\tTIME\tCHK", client.ReadLine().value_or(""));
    EXPECT_EQ("DATACLOCKH\tSECONDS\tNANOSECONDS\tDATE\tTIME\tCHK", client.ReadLine().value_or(""));
    // TurnDataClockOff, sent after it, leaves the clock output off.
    EXPECT_EQ("false", Value(client, "<output><dataclock>&query_item;</dataclock></output>"));
    // A lone "q" closes the connection.
    client.SendLine("q");
    EXPECT_TRUE(client.WaitForClose());

    auto upper = Connect();
    // So does an upper-case Q followed by other text.
    upper->SendLine("Q anything");
    EXPECT_TRUE(upper->WaitForClose());
}

// The worked requests, on a board without "/etc/fieldrec.conf".
TEST_F(StationTest, WorkedRequests)
{
    Start();
    auto client = Connect();
    const std::string ack = kAck;
    // Each request with every line its reply should bring, compared one by one in order.
    struct Case {
        std::string request;
        std::vector<std::string> reply;   // every line, the ack included
    } cases[] = {
        // The first request refreshes ipaddress from br0: a change clients hear of.
        {Request("<ipaddress>&query_item;</ipaddress><ver>&query_item;</ver><name>&query_item;</name>"),
         {"192.0.2.10", ack, kChanged}},
        {Request("<cfg><network>&query_item;</network></cfg>"),
         {"<name>ch4-xxxx</name><configuration>auto</configuration><ipaddress>192.168.1.95</ipaddress>"
          "<netmask>255.255.255.0</netmask><gateway>192.168.1.1</gateway>",
          ack}},
        {Request("<cfg><network>&query_doctype_item;</network></cfg>"),
         {"<name>{string:ch4-xxxx}</name><configuration>{auto|manual}</configuration>"
          "<ipaddress>{int.int.int.int}</ipaddress><netmask>{int.int.int.int}</netmask>"
          "<gateway>{int.int.int.int}</gateway>",
          ack}},
        {Request("<cfg><clock><ptp>&query_doctype_item;</ptp><time>&query_doctype_item;</time></clock></cfg>"),
         {"{auto|slaveonly|preferred} {string:00:00:00}", ack}},
        {Request("<cfg><sonicbaud>&query_doctype_item;</sonicbaud><gpstype>&query_item;</gpstype></cfg>"),
         {"{integer:57600;0...115200} Garmin", ack}},
        // The address it already holds marks nothing: no change event.
        {Request("<cfg><network><gateway>192.168.1.1</gateway></network></cfg>"), {"", ack}},
        {Request("<cfg><network><gateway>192.168.1.254</gateway><gateway>&query_item;</gateway></network></cfg>"),
         {"192.168.1.254", ack, kChanged}},
        {Request("<cmd><logusbstop>true</logusbstop></cmd>"), {"", ack}},
        {Request("<cmd><logusbstop>&query_item;</logusbstop></cmd>"), {"false", ack}},
        {Request("<output><status>true</status></output>"),
         {"", ack, "DATASTATH\tSECONDS\tNANOSECONDS\tDIAG\tDRIFT\tLASTMINDRIFT\tUSB\tUSBCAPACITY\t"
                   "USBFREESPACE\tCHK", kChanged}},
        {Request("<output><status>&query_item;</status></output>"), {"true", ack}},
        {Request("<output><status>false</status><dataclock>true</dataclock></output>"),
         {"", ack, "DATACLOCKH\tSECONDS\tNANOSECONDS\tDATE\tTIME\tCHK", kChanged}},
    };
    for (const Case& c : cases) {
        // Failures name the request they came from.
        SCOPED_TRACE(c.request);
        client->SendLine(c.request);
        // A line that never came reads as "<nothing>".
        for (const std::string& expected : c.reply)
            EXPECT_EQ(expected, client->ReadLine().value_or("<nothing>"));
    }
    // Nothing more came.
    client->SendLine("TurnDataClockOn");
    // After the last case, the next line must be the header this command sends; any stray reply
    // line would come first and fail here.
    EXPECT_EQ(0u, client->ReadLine().value_or("").find("DATACLOCKH"));
}

TEST_F(StationTest, StatusSubscriptionHeaderAndChangeEvent)
{
    Start();
    auto first = Connect();
    auto second = Connect();
    // Exchange gives back two lines; the header and the change event are read after them.
    auto lines = Exchange(*first, Request("<output><status>true</status></output>"));
    ASSERT_EQ(2u, lines.size());
    // The requester gets the status header before the change event.
    EXPECT_EQ(0u, first->ReadLine().value_or("").find("DATASTATH\tSECONDS"));
    EXPECT_EQ(kChanged, first->ReadLine().value_or(""));
    // The other client's next line is the change event, with no header before it.
    EXPECT_EQ(kChanged, second->ReadLine().value_or(""));
}

TEST_F(StationTest, RefusedValuesLeaveDocumentAndFiles)
{
    Start();
    auto client = Connect();
    // A first accepted value, so the file and the head have a known good state to compare against.
    Exchange(*client, Request("<cfg><head>Good</head></cfg>"));
    EXPECT_EQ(kChanged, client->ReadLine().value_or(""));
    std::string saved = ReadFile("/etc/fieldrec.conf");
    ASSERT_NE(std::string::npos, saved.find("<head>Good</head>"));
    // Kept to show that no refused network name reaches the system.
    std::string hostname = ReadFile("/etc/hostname");

    // Each request also sets head to Bad, so if any part were applied the head would change; a
    // request is refused whole. For instance, 200000 is above the 0...115200 range the doctype
    // gives for sonicbaud.
    const std::string refused[] = {
        "<cfg><head>Bad</head><sonicbaud>200000</sonicbaud></cfg>",
        "<cfg><head>Bad</head><network><name>bad_name!</name></network></cfg>",
        "<cfg><head>Bad</head><network><configuration>manual</configuration>"
        "<netmask>255.0.255.0</netmask></network></cfg>",
        "<cfg><head>Bad</head><network><gateway>fe80::1</gateway></network></cfg>",
        "<cfg><head>Bad</head><network><gateway>/run/socket</gateway></network></cfg>",
        "<cfg><head>Bad</head><network><gateway>not an address</gateway></network></cfg>",
        "<cfg><head>Bad</head><clock><zone>Nowhere/Land</zone></clock></cfg>",
        "<cfg><head>Bad</head></cfg><factory><serialnumber>FR\t7</serialnumber></factory>",
        "<cfg><head>Bad</head></cfg><cmd><reboot>true</reboot></cmd><factory><serialnumber>" +
            std::string(65, 'S') + "</serialnumber></factory>",
    };
    for (const std::string& request : refused) {
        SCOPED_TRACE(request);
        auto lines = Exchange(*client, Request(request));
        // A refusal is one error line, with no ack after it.
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(0u, lines[0].find("<nivar><fieldrec><error>"));
        // The head is still the value set before.
        EXPECT_EQ("Good", Value(*client, "<cfg><head>&query_item;</head></cfg>"));
    }
    // Neither the saved configuration nor any system file was written.
    EXPECT_EQ(saved, ReadFile("/etc/fieldrec.conf"));
    EXPECT_EQ(hostname, ReadFile("/etc/hostname"));
    EXPECT_FALSE(Exists("/etc/sysconfig/network-static"));
    EXPECT_FALSE(Exists("/etc/factory.conf"));
    EXPECT_EQ("UTC\n", ReadFile("/etc/timezone"));
    // The refused request with reboot true did not run it either.
    for (const auto& call : harness::ReadShimCalls())
        EXPECT_NE("reboot", call.call);
    EXPECT_TRUE(daemon->Running());
}

TEST_F(StationTest, SettingsReachTheSystemFiles)
{
    Start();
    auto client = Connect();
    // One request sets the name, a manual network, the zone, the baud and the serial number.
    auto lines = Exchange(*client, Request("<cfg><network><name>stn-north</name><configuration>manual</configuration>"
                                           "<ipaddress>10.0.0.7</ipaddress><netmask>255.255.0.0</netmask>"
                                           "</network><clock><zone>Europe/Oslo</zone></clock>"
                                           "<sonicbaud>9600</sonicbaud></cfg>"
                                           "<factory><serialnumber>FR-0042</serialnumber></factory>"));
    // Two lines, the reply and the ack; the first line is printed on failure.
    ASSERT_EQ(2u, lines.size()) << lines[0];
    EXPECT_EQ("stn-north\n", ReadFile("/etc/hostname"));
    EXPECT_EQ("address=10.0.0.7\nnetmask=255.255.0.0\nbroadcast=10.0.255.255\ngateway=192.168.1.1\n",
              ReadFile("/etc/sysconfig/network-static"));
    char target[256] = {};
    // Manual mode enables the static service by a link in the wants directory and removes the DHCP
    // one.
    ASSERT_GT(readlink((kWants + "network-static.service").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ("/usr/lib/systemd/system/network-static.service", target);
    EXPECT_FALSE(Exists(kWants + "network.service"));
    EXPECT_EQ("Europe/Oslo\n", ReadFile("/etc/timezone"));
    struct stat info;
    // lstat, so a symlink would fail the check: /etc/localtime must be a regular copy of the zone
    // file.
    ASSERT_EQ(0, lstat("/etc/localtime", &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(ReadFile("/usr/share/zoneinfo/posix/Europe/Oslo"), ReadFile("/etc/localtime"));
    EXPECT_EQ("FR-0042\n", ReadFile("/etc/serialnumber"));
    EXPECT_NE(std::string::npos, ReadFile("/etc/factory.conf").find("<serialnumber>FR-0042</serialnumber>"));
    EXPECT_NE(std::string::npos, ReadFile("/etc/fieldrec.conf").find("<sonicbaud>9600</sonicbaud>"));
    // Every written file ends up with mode 0644.
    for (const char* path : {"/etc/hostname", "/etc/sysconfig/network-static", "/etc/fieldrec.conf",
                             "/etc/factory.conf", "/etc/serialnumber", "/etc/timezone", "/etc/localtime"}) {
        ASSERT_EQ(0, stat(path, &info)) << path;
        EXPECT_EQ(0644u, info.st_mode & 07777) << path;
    }

    // Back to DHCP: the file keeps the addresses, the links switch back.
    Exchange(*client, Request("<cfg><network><configuration>auto</configuration></network></cfg>"));
    // Auto swaps the links back, while the address file is left as it was.
    EXPECT_TRUE(Exists(kWants + "network.service"));
    EXPECT_FALSE(Exists(kWants + "network-static.service"));
    EXPECT_NE(std::string::npos, ReadFile("/etc/sysconfig/network-static").find("address=10.0.0.7\n"));
}

TEST_F(StationTest, SubscriptionAnsweredAfterAnotherClientsChange)
{
    Start();
    auto watcher = Connect();
    auto changer = Connect();
    // The watcher's first lines come only after the other client's change: no reply is read for
    // the subscription itself.
    watcher->SendLine("<nivar><fieldrec><cfg>&query_changes;</cfg></fieldrec></nivar>");
    Exchange(*changer, Request("<cfg><head>HeadX</head></cfg>"));
    // Refreshing ipaddress on the first request was a change too.
    EXPECT_EQ(kChanged, watcher->ReadLine().value_or(""));
    // The answer lists only the changed item, inside the cfg element.
    EXPECT_EQ("<nivar><fieldrec><cfg><head>HeadX</head></cfg></fieldrec></nivar>",
              watcher->ReadLine().value_or(""));
    // A second change is answered too: the subscription stays.
    Exchange(*changer, Request("<cfg><gpstype>Hemisphere</gpstype></cfg>"));
    EXPECT_EQ(kChanged, watcher->ReadLine().value_or(""));
    // Only gpstype this time, not the head changed before.
    EXPECT_EQ("<nivar><fieldrec><cfg><gpstype>Hemisphere</gpstype></cfg></fieldrec></nivar>",
              watcher->ReadLine().value_or(""));
}

// A client that stops reading is cut at the reply limit, whole lines only;
// the others are served meanwhile.
TEST_F(StationTest, StalledClientIsCutWithoutDisturbingOthers)
{
    Start();
    // Built directly and never read until the end, so even its greeting stays queued.
    LineClient stalled("::1", kPort);
    // Each change answers these subscriptions with about 60 KB, each answer
    // within the bound of one.
    std::string big = "<nivar>";
    for (int i = 0; i < 20; ++i)
        big += "&query;";
    const int subscriptions = 4;
    // Four subscriptions, so each change queues four large answers for this client.
    for (int i = 0; i < subscriptions; ++i)
        stalled.SendLine(big + "&query_changes;</nivar>");
    auto other = Connect();
    const int changes = 200;
    // 200 changes from another client; each must still be acked and announced at once.
    for (int i = 0; i < changes; ++i) {
        auto lines = Exchange(*other, Request("<cfg><head>H" + std::to_string(i) + "</head></cfg>"));
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ(kChanged, other->ReadLine().value_or(""));
    }
    // Now the stalled client reads: every line it gets is whole, and some
    // answers were dropped.
    int answers = 0;
    // Reads until no line comes for three seconds.
    while (auto line = stalled.ReadLine(3000ms)) {
        if (line->rfind("<nivar>", 0) == 0) {
            ++answers;
            // Each answer ends with its closing tag, so no line was cut in the middle.
            EXPECT_EQ("</nivar>", line->substr(line->size() - 8));
            // An answer is never replaced by an error.
            EXPECT_EQ(std::string::npos, line->find("<error>"));
        }
    }
    EXPECT_GT(answers, 0) << stalled.pending().size() << " bytes unread, ended " << stalled.ended();
    // Fewer than the 4 × 200 = 800 answers queued, so some were dropped.
    EXPECT_LT(answers, subscriptions * changes);
    EXPECT_TRUE(daemon->Running());
    // The last change, H199, is what the daemon holds.
    EXPECT_EQ("H199", Value(*other, "<cfg><head>&query_item;</head></cfg>"));
}

TEST_F(StationTest, SignalReadsTheFilesAgain)
{
    Start();
    auto client = Connect();
    // No head at first; the ipaddress refresh on this first request brings the change event read
    // next.
    EXPECT_EQ("", Value(*client, "<cfg><head>&query_item;</head></cfg>"));
    EXPECT_EQ(kChanged, client->ReadLine().value_or(""));
    WriteFile("/etc/fieldrec.conf", Request("<cfg><head>FromFile</head></cfg>") + "\n");
    WriteFile("/etc/factory.conf", Request("<factory><serialnumber>FR-0815</serialnumber></factory>") + "\n");
    // -r makes the running daemon read both files again.
    auto status = harness::Run(kDaemon, {"-r"});
    EXPECT_TRUE(status.Success()) << status.ToString();
    // The reload is announced to clients as a change.
    EXPECT_EQ(kChanged, client->ReadLine().value_or(""));
    EXPECT_EQ("FromFile", Value(*client, "<cfg><head>&query_item;</head></cfg>"));
    // With the file present the board's own values are preset and read-only.
    EXPECT_EQ("1.0.0 stn-sandbox FR-0815",
              Value(*client, "<ver>&query_item;</ver><name>&query_item;</name>"
                             "<serialnumber>&query_item;</serialnumber>"));
    // A write to ver is not applied: the value stays.
    Exchange(*client, Request("<ver>9.9</ver>"));
    EXPECT_EQ("1.0.0", Value(*client, "<ver>&query_item;</ver>"));
}

TEST_F(StationTest, BrokenFilesAtStartAreReportedAndDefaultsUsed)
{
    // A file with an invalid baud beside a valid head.
    WriteFile("/etc/fieldrec.conf", Request("<cfg><sonicbaud>123</sonicbaud><head>Kept</head></cfg>") + "\n");
    // A directory where the factory file should be, so reading it fails.
    mkdir("/etc/factory.conf", 0755);
    Start();
    auto client = Connect();
    // The valid head is kept, while baud and serial number fall back to defaults.
    EXPECT_EQ("Kept 57600 FR-XXXX", Value(*client, "<cfg><head>&query_item;</head><sonicbaud>&query_item;"
                                                   "</sonicbaud></cfg><serialnumber>&query_item;</serialnumber>"));
    EXPECT_TRUE(daemon->WaitForOutput("invalid baud rate: 123"));
    EXPECT_TRUE(daemon->WaitForOutput("Unable to read /etc/factory.conf"));
    // Removed so the directory does not outlast this test.
    rmdir("/etc/factory.conf");
}

TEST_F(StationTest, SonicFramesReachEveryClient)
{
    // The sonic port seen from the other end; Flush drops bytes left from before the daemon
    // starts.
    auto port = harness::PtyMaster::Attach("/dev/ttyO4");
    port.Flush();
    Start();
    auto first = Connect();
    auto second = Connect();
    // One sonic frame written to the port.
    port.Write("\x02Q,-001.250,+002.500,-000.125,M,+340.12,+014.03,00,+1.5,-2.25,+0.003,+4,+21.875,\x03" "22\r\n");
    // Values lose leading zeros and plus signs: -001.250 becomes -1.25 and +014.03 becomes 14.03.
    const std::string expected = "DATASONIC\t0\t-1.25\t2.5\t-0.125\t340.12\t14.03\t1.5\t-2.25\t0.003\t4\t21.875\t";
    for (LineClient* client : {first.get(), second.get()}) {
        std::string line = client->ReadLine().value_or("");
        EXPECT_EQ(0u, line.find(expected)) << line;
        // Exactly three characters follow the expected text, the line's check field.
        EXPECT_EQ(expected.size() + 3, line.size());
    }
}

TEST_F(StationTest, RebootCommandEndsTheDaemon)
{
    Start();
    auto client = Connect();
    // The reboot is seen as a call recorded by the sandbox's shim; the daemon itself ends with
    // success and prints its exit line.
    client->SendLine(Request("<cmd><reboot>true</reboot></cmd>"));
    auto status = daemon->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->Success()) << status->ToString();
    EXPECT_TRUE(harness::WaitForShimCall("reboot").has_value());
    EXPECT_NE(std::string::npos, daemon->Output().find("Exiting..."));
}

}  // namespace
