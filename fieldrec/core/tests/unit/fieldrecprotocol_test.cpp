// The protocol on a real server on the IPv6 loopback, with real clients.
#include "fieldrecprotocol.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../loopclient.h"
#include "datalines.h"
#include "networkinterface.h"
#include "xml_writer.h"

namespace {

const std::string kAck = "<nivar><fieldrec><ack>true</ack></fieldrec></nivar>\n";
const std::string kChanged = "DATAEVENT\tCONFIGCHANGED\n";

std::string Request(const std::string& inside)
{
    return "<nivar><fieldrec>" + inside + "</fieldrec></nivar>\n";
}

// Stands in for the central object: counts what it is told, and fails when
// the test says so, after it has "applied" part of the change.
class RecordingListener : public ConfigurableListener {
public:
    void configurable_changed(const ConfigurableEvent&) override
    {
        ++calls;
        if (fail)
            throw std::runtime_error("Unable to apply:\nthe board said no");
    }
    int calls = 0;
    bool fail = false;
};

class ProtocolTest : public ::testing::Test {
protected:
    ProtocolTest() : server(std::make_unique<SocketServer>("\n", AF_INET6))
    {
        doc.set_throw_errors(true);
        doc.AddListener("00-Test", &listener);
        server->Listen(0);
        port = BoundPort(server->GetFd());
        protocol = std::make_unique<FieldRecProtocol>(doc, *server, false, "lo");
        server->AddListener(protocol.get());
        // The first request refreshes the address; done here, so that every
        // test starts from a document without change marks.
        protocol->RefreshStatus();
        doc.set_changed(false);
    }
    ~ProtocolTest() override
    {
        protocol.reset();
        server.reset();
    }

    // A connected client whose greeting has been read.
    std::unique_ptr<LoopClient> Connect(int receive_buffer = 0)
    {
        auto client = std::make_unique<LoopClient>(port, receive_buffer);
        EXPECT_TRUE(client->Connected());
        EXPECT_TRUE(client->WaitFor(datalines::kCH4Header));
        return client;
    }

    // Sends a request and checks that exactly `expected` comes next.
    void Expect(LoopClient& client, const std::string& request, const std::string& expected)
    {
        client.Send(request);
        std::string got;
        ASSERT_TRUE(client.WaitFor(expected, &got)) << "request " << request << "received " << client.Unread();
        EXPECT_EQ(expected, got);
    }

    // The value of one element as its query item answers it.
    std::string Query(LoopClient& client, const std::string& path_inside)
    {
        client.Send(Request(path_inside));
        std::string got;
        EXPECT_TRUE(client.WaitFor(kAck, &got));
        return got.substr(0, got.find('\n'));
    }

    DocFieldRec doc;
    RecordingListener listener;
    std::unique_ptr<SocketServer> server;
    std::unique_ptr<FieldRecProtocol> protocol;
    int port = 0;
};

TEST_F(ProtocolTest, GreetingNamesTheStationAndTheColumns)
{
    LoopClient client(port);
    std::string greeting;
    ASSERT_TRUE(client.WaitFor(datalines::kCH4Header, &greeting));
    std::string expected = "DATAEVENT\tMODEL\tFieldRec\nDATAEVENT\tVERSION\t1.0.0\nDATAEVENT\tNAME\t" +
                           GetHostName() + "\nDATAEVENT\tSN\tFR-XXXX\n" + datalines::kDataHeader +
                           datalines::kDiagHeader + datalines::kGPSHeader + datalines::kSonicHeader +
                           datalines::kCH4Header;
    EXPECT_EQ(expected, greeting);
}

TEST_F(ProtocolTest, TextCommands)
{
    auto client = Connect();
    client->Send("TurnDataClockOn\nTurnDataClockOn\n");
    EXPECT_TRUE(client->WaitFor(datalines::kDataClockHeader, nullptr, 2));
    client->Send("TurnDataClockOff\nquit\nQuestion\n");
    // The clock subscription is off again: a query shows it.
    EXPECT_EQ("false", Query(*client, "<output><dataclock>&query_item;</dataclock></output>"));

    // A request sent just before "q" still gets its reply.
    auto closing = Connect();
    closing->Send(Request("<factory><serialnumber>&query_item;</serialnumber></factory>") +
                  "q and whatever follows\nTurnDataClockOn\n");
    EXPECT_TRUE(closing->WaitClosed());
    EXPECT_EQ("FR-XXXX\n" + kAck, closing->Unread());
    auto closing_upper = Connect();
    closing_upper->Send("Q\n");
    EXPECT_TRUE(closing_upper->WaitClosed());
}

// "q" ends the conversation: what the client sends after it, in the same
// read or later, is never acted on.
TEST_F(ProtocolTest, NothingAfterQuitIsActedOn)
{
    auto watcher = Connect();
    auto quitting = Connect();
    quitting->Send("q\n" + Request("<cfg><head>AfterQuit</head></cfg>") +
                   "<nivar><fieldrec><cfg>&query_changes;</cfg></fieldrec></nivar>\n");
    EXPECT_TRUE(quitting->WaitClosed());
    quitting->Send(Request("<cmd><reboot>true</reboot></cmd>"));
    // A round trip on another connection lets the daemon read all of it.
    EXPECT_EQ("", Query(*watcher, "<cfg><head>&query_item;</head></cfg>"));
    EXPECT_EQ("", doc.fieldrec.cfg.head.value());
    EXPECT_EQ(0, listener.calls);
    EXPECT_EQ(0u, protocol->SubscriptionCount());
    EXPECT_EQ("", quitting->Unread());
}

TEST_F(ProtocolTest, StatusSubscriptionGetsItsHeaderAndEveryoneHearsOfTheChange)
{
    auto first = Connect();
    auto second = Connect();
    auto watcher = Connect();
    watcher->Send("<nivar>&query_changes;</nivar>\n");
    ASSERT_TRUE(TurnLoopUntil([&] { return protocol->SubscriptionCount() == 1; }));
    Expect(*first, Request("<output><status>true</status></output>"),
           "\n" + kAck + datalines::kStatusHeader + kChanged);
    EXPECT_TRUE(second->WaitFor(kChanged));
    EXPECT_TRUE(watcher->WaitFor(kChanged + "<nivar><fieldrec><output/></fieldrec></nivar>\n"));
    // The clients have different status subscriptions; each request shows the
    // asking client its own, which is no change: nobody hears of one, and no
    // stored subscription answers.
    for (int turn = 0; turn < 3; ++turn) {
        Expect(*second, Request("<output><status>&query_item;</status></output>"), "false\n" + kAck);
        Expect(*first, Request("<output><status>&query_item;</status></output>"), "true\n" + kAck);
    }
    Expect(*second, "TurnDataClockOn\n", datalines::kDataClockHeader);
    Expect(*watcher, "TurnDataClockOn\n", datalines::kDataClockHeader);
    EXPECT_EQ("", first->Unread());
}

TEST_F(ProtocolTest, CommandsLastOneRequest)
{
    auto client = Connect();
    Expect(*client, Request("<cmd><logusbstop>true</logusbstop><logusbstop>&query_item;</logusbstop></cmd>"),
           "true\n" + kAck);
    EXPECT_EQ("false", Query(*client, "<cmd><logusbstop>&query_item;</logusbstop></cmd>"));
}

TEST_F(ProtocolTest, StoredSubscriptionAnswersAnotherClientsChange)
{
    auto watcher = Connect();
    auto changer = Connect();
    watcher->Send("<nivar><fieldrec><cfg>&query_changes;</cfg></fieldrec></nivar>\n");
    // Not answered now: a text command round trip shows nothing came before it.
    Expect(*watcher, "TurnDataClockOn\n", datalines::kDataClockHeader);

    Expect(*changer, Request("<cfg><head>HeadB</head></cfg>"), "\n" + kAck + kChanged);
    std::string expected = kChanged + "<nivar><fieldrec><cfg><head>HeadB</head></cfg></fieldrec></nivar>\n";
    std::string got;
    ASSERT_TRUE(watcher->WaitFor(expected, &got));
    EXPECT_EQ(expected, got);
    EXPECT_EQ(1u, protocol->SubscriptionCount());
    // "q" ends the daemon's side; the subscription goes when the connection does.
    watcher->Send("q\n");
    EXPECT_TRUE(watcher->WaitClosed());
    EXPECT_EQ(1u, protocol->SubscriptionCount());
    watcher.reset();
    TurnLoopUntil([&] { return protocol->SubscriptionCount() == 0; });
    EXPECT_EQ(0u, protocol->SubscriptionCount());
}

TEST_F(ProtocolTest, StoredSubscriptionOnlyAnswers)
{
    auto watcher = Connect();
    auto changer = Connect();
    watcher->Send("<nivar><fieldrec><cfg><head>Sneaky</head>&query_changes;</cfg></fieldrec></nivar>\n");
    Expect(*changer, Request("<cfg><head>HeadC</head></cfg>"), "\n" + kAck + kChanged);
    EXPECT_TRUE(watcher->WaitFor("</nivar>\n"));
    EXPECT_EQ("HeadC", doc.fieldrec.cfg.head.value());
}

// A stored request is at most 4096 bytes, one connection's together at most
// 4096 and all of them together at most 65536; one past any bound is
// answered with the error and not kept.
TEST_F(ProtocolTest, StoredSubscriptionsAreBoundedInLengthPerConnectionAndAllTogether)
{
    auto other = Connect();
    auto subscription = [](size_t length) {
        const std::string head = "<nivar><fieldrec><cfg>&query_changes;";
        const std::string tail = "</cfg></fieldrec></nivar>";
        return head + std::string(length - head.size() - tail.size(), ' ') + tail + "\n";
    };
    auto refused = [](const std::string& why) {
        return "<nivar><fieldrec><error>" + why + "</error></fieldrec></nivar>\n";
    };
    Expect(*other, subscription(4097), refused("Subscription too long: at most 4096 bytes"));
    EXPECT_EQ(0u, protocol->SubscriptionCount());
    std::vector<std::unique_ptr<LoopClient>> fillers;
    for (size_t i = 0; i < 16; ++i) {
        fillers.push_back(Connect());
        // Just past the connection's bytes, then exactly at them.
        const std::string bytes_full = refused("Too many stored subscriptions: at most 4096 bytes for one connection");
        fillers.back()->Send(subscription(2048));
        Expect(*fillers.back(), subscription(2049), bytes_full);
        fillers.back()->Send(subscription(2048));
        Expect(*fillers.back(), subscription(64), bytes_full);
    }
    EXPECT_EQ(32u, protocol->SubscriptionCount());
    EXPECT_EQ(65536u, protocol->SubscriptionBytes());
    Expect(*other, "<nivar>&query_changes;</nivar>\n",
           refused("Too many stored subscriptions: at most 65536 bytes for all connections"));
    EXPECT_EQ(32u, protocol->SubscriptionCount());
    // Nothing changed: a change shows every stored one still there, and the
    // refused ones nowhere.
    Expect(*other, Request("<cfg><head>H</head></cfg>"), "\n" + kAck + kChanged);
    for (auto& filler : fillers)
        Expect(*filler, "TurnDataClockOn\n",
               kChanged + "<nivar><fieldrec><cfg><head>H</head></cfg></fieldrec></nivar>\n"
                          "<nivar><fieldrec><cfg><head>H</head></cfg></fieldrec></nivar>\n" +
                   datalines::kDataClockHeader);
    EXPECT_EQ("", other->Unread());
    fillers[0]->Send("q\n");
    ASSERT_TRUE(fillers[0]->WaitClosed());
    fillers[0].reset();
    ASSERT_TRUE(TurnLoopUntil([&] { return protocol->SubscriptionCount() == 30; }));
    EXPECT_EQ(61440u, protocol->SubscriptionBytes());
    other->Send("<nivar>&query_changes;</nivar>\n");
    EXPECT_TRUE(TurnLoopUntil([&] { return protocol->SubscriptionCount() == 31; }));
}

// Past 24 MiB of unsent output for all clients together, the client holding
// the most is closed, then the next, until they are below; readers go on.
TEST_F(ProtocolTest, AllClientsUnsentOutputIsBounded)
{
    std::vector<std::unique_ptr<LoopClient>> stalled;
    for (int i = 0; i < 3; ++i)
        stalled.push_back(Connect(4096));
    auto reader = Connect();
    std::vector<SocketClient*> sides(server->GetClients().begin(), server->GetClients().end());
    // The system holds little for them: what is not taken stays with the daemon.
    const int small = 4096;
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(0, setsockopt(sides[i]->GetFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    const std::string mib(1048576, 'm');
    const size_t no_limit = static_cast<size_t>(-1);
    // 14 MiB to the second, 8 to the first, then the third's third MiB
    // passes the bound: the second is closed, and that is enough.
    const int mebibytes[] = {8, 14, 4};
    for (size_t i : {1, 0, 2})
        for (int n = 0; n < mebibytes[i]; ++n)
            protocol->SendIfBelowLimit(sides[i], mib, no_limit);
    EXPECT_TRUE(sides[0]->IsOpen());
    EXPECT_FALSE(sides[1]->IsOpen());
    EXPECT_TRUE(sides[2]->IsOpen());
    EXPECT_TRUE(stalled[1]->WaitClosed());
    protocol->SendToAll(kChanged, FieldRecProtocol::kReplyLimit);
    EXPECT_TRUE(reader->WaitFor(kChanged));
}

TEST_F(ProtocolTest, SubscriptionsPerClientAreBounded)
{
    auto client = Connect();
    std::string subscription = "<nivar><fieldrec><cfg>&query_changes;</cfg></fieldrec></nivar>\n";
    for (size_t i = 0; i < FieldRecProtocol::kMaxSubscriptions; ++i)
        client->Send(subscription);
    Expect(*client, subscription,
           "<nivar><fieldrec><error>Too many stored subscriptions: at most 4 for one connection"
           "</error></fieldrec></nivar>\n");
    EXPECT_EQ(FieldRecProtocol::kMaxSubscriptions, protocol->SubscriptionCount());
}

// A refused subscription is no change: nobody's stored subscriptions answer it.
TEST_F(ProtocolTest, RefusedSubscriptionIsNoChange)
{
    auto watcher = Connect();
    auto client = Connect();
    watcher->Send("<nivar>&query_changes;</nivar>\n");
    std::string subscription = "<nivar><fieldrec><cfg>&query_changes;</cfg></fieldrec></nivar>\n";
    for (size_t i = 0; i <= FieldRecProtocol::kMaxSubscriptions; ++i)
        client->Send(subscription);
    ASSERT_TRUE(client->WaitFor("</error></fieldrec></nivar>\n"));
    Expect(*watcher, "TurnDataClockOn\n", datalines::kDataClockHeader);
    Expect(*client, "TurnDataClockOn\n", datalines::kDataClockHeader);
}

// Requests that fail leave the document as it was, with their marks, and
// answer with one error line.
TEST_F(ProtocolTest, FailedRequestChangesNothing)
{
    auto client = Connect();
    auto other = Connect();
    struct Case {
        const char* request;
        const char* error;
    } cases[] = {
        {"<cfg><head>Half</head><sonicbaud>200000</sonicbaud></cfg>",
         "XML error in item &quot;sonicbaud&quot;: invalid baud rate: 200000 (one of 300, 1200, 2400, 4800, 9600, "
         "19200, 38400, 57600, 115200) "},
        {"<cfg><head>Half</head><sonicbaud>fast</sonicbaud></cfg>",
         "XML error in item &quot;sonicbaud&quot;: unable to read integer "},
        {"<cfg><head>Half</head></cfg><factory><serialnumber>FR\t1</serialnumber></factory>",
         "XML error in item &quot;serialnumber&quot;: invalid serial number: at most 64 printable characters, "
         "no tab or line break "},
        {"<cfg><head>Half</head><clock><zone>Mars/Olympus</zone></clock></cfg>",
         "XML error in item &quot;zone&quot;: invalid option: Mars/Olympus "},
        {"<cfg><head>Half</head><network><gateway>/run/socket</gateway></network></cfg>", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        client->Send(Request(c.request));
        std::string got;
        ASSERT_TRUE(client->WaitFor("</error></fieldrec></nivar>\n", &got));
        if (c.error) {
            EXPECT_EQ(std::string("<nivar><fieldrec><error>") + c.error + "</error></fieldrec></nivar>\n", got);
        }
        EXPECT_EQ(1u, std::count(got.begin(), got.end(), '\n'));
        EXPECT_EQ("", doc.fieldrec.cfg.head.value());
        EXPECT_EQ(57600, doc.fieldrec.cfg.sonicbaud.value());
        EXPECT_EQ("FR-XXXX", doc.fieldrec.factory.serialnumber.value());
        EXPECT_EQ("192.168.1.1", doc.fieldrec.cfg.network._gateway.value().ToString());
    }
    EXPECT_EQ(0, listener.calls);
    // Nothing changed, so nobody heard of a change.
    Expect(*client, "TurnDataClockOn\n", datalines::kDataClockHeader);
    EXPECT_EQ("", other->Unread());
}

// The address refresh before a request can fail (here: no descriptor left
// for the interface query); the request is then answered with the error.
TEST_F(ProtocolTest, FailedRefreshIsAnsweredWithTheError)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open descriptors, which this test takes away.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    server->RemoveListener(protocol.get());
    protocol = std::make_unique<FieldRecProtocol>(doc, *server, false, "lo");   // its first request refreshes
    server->AddListener(protocol.get());
    auto client = Connect();

    struct rlimit old_limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old_limit));
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    struct rlimit limit = old_limit;
    limit.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    client->Send(Request("<factory><serialnumber>&query_item;</serialnumber></factory>"));
    std::string got;
    const bool answered = client->WaitFor("</error></fieldrec></nivar>\n", &got, 1);
    setrlimit(RLIMIT_NOFILE, &old_limit);
    ASSERT_TRUE(answered);
    EXPECT_EQ(0u, got.find("<nivar><fieldrec><error>")) << got;
    EXPECT_EQ(1u, std::count(got.begin(), got.end(), '\n'));
    // With descriptors again, the connection still serves.
    EXPECT_EQ("FR-XXXX", Query(*client, "<factory><serialnumber>&query_item;</serialnumber></factory>"));
}

TEST_F(ProtocolTest, FailureWhileApplyingUndoesTheRequest)
{
    auto client = Connect();
    listener.fail = true;
    Expect(*client, Request("<cfg><head>HeadD</head><head>&query_item;</head></cfg>"),
           "HeadD<nivar><fieldrec><error>Unable to apply: the board said no</error></fieldrec></nivar>\n");
    EXPECT_EQ(1, listener.calls);
    EXPECT_EQ("", doc.fieldrec.cfg.head.value());
    listener.fail = false;
    EXPECT_EQ("", Query(*client, "<cfg><head>&query_item;</head></cfg>"));
}

// A request whose reply runs past its bound is done whole: its change is
// applied and told; its reply is the error alone.
TEST_F(ProtocolTest, OverlongReplyIsToldAndTheRequestKept)
{
    auto client = Connect();
    std::string request = "<nivar><fieldrec><cfg><head>Long</head></cfg></fieldrec>";
    for (int i = 0; i < 4000; ++i)
        request += "&query;";
    request += "<fieldrec><cfg><sonicbaud>9600</sonicbaud></cfg></fieldrec></nivar>\n";
    Expect(*client, request,
           "<nivar><fieldrec><error>Reply too long: at most 16384 bytes</error></fieldrec></nivar>\n" + kChanged);
    EXPECT_EQ("Long", doc.fieldrec.cfg.head.value());
    EXPECT_EQ(9600, doc.fieldrec.cfg.sonicbaud.value());
    EXPECT_EQ(1, listener.calls);
    // The connection still serves.
    EXPECT_EQ("FR-XXXX", Query(*client, "<factory><serialnumber>&query_item;</serialnumber></factory>"));
}

// An error reply stays within the reply bound: a long value it echoes is cut
// to fit behind what the request wrote; what the request wrote is left out
// when less than 1 KiB would be left for the error.
TEST_F(ProtocolTest, ErrorReplyStaysWithinTheReplyBound)
{
    auto client = Connect();
    const std::string error = "<nivar><fieldrec><error>XML error in item &quot;gpstype&quot;: invalid option: ";
    const std::string end = "</error></fieldrec></nivar>\n";
    // 16384 less the line end, the serial number written before, the
    // element around the text, the text before the value and the cut's mark.
    Expect(*client,
           Request("<factory><serialnumber>&query_item;</serialnumber></factory><cfg><gpstype>" +
                   std::string(20000, 'v') + "</gpstype></cfg>"),
           "FR-XXXX" + error + std::string(16384 - 1 - 7 - 51 - 55 - 3, 'v') + "..." + end);

    // Output that leaves less than 1 KiB of the bound: whole queries, then
    // the serial number's, by what each writes.
    auto written = [&](const std::string& inside) {
        client->Send(Request(inside));
        std::string reply;
        EXPECT_TRUE(client->WaitFor(kAck, &reply));
        return reply.size() - 1 - kAck.size();
    };
    const std::string whole = "&query;";
    const std::string serial = "<factory><serialnumber>&query_item;</serialnumber></factory>";
    const size_t one = written(whole);
    const size_t item = written(serial);
    std::string queries;
    size_t expected = 0;
    for (; expected + one <= 15000; expected += one)
        queries += whole;
    for (; expected <= 16384 - 1 - 1024 + 32; expected += item)
        queries += serial;
    const size_t total = written(queries);
    ASSERT_GT(total, 16384u - 1 - 1024);
    ASSERT_LT(total, 16384u - 1 - 1024 + 256);
    Expect(*client, Request(queries + "<cfg><gpstype>Mars</gpstype></cfg>"), error + "Mars " + end);
}

// New clients each send one request whose reply runs past its bound: the
// replies built and thrown away count against the loop's turn as sent ones
// do, so one turn answers only a few of them and the rest come in later turns.
TEST_F(ProtocolTest, RepliesPastTheirBoundShareTheTurnsBudget)
{
    std::string request = "<nivar><fieldrec>";
    for (int i = 0; i < 30; ++i)
        request += "&query;";
    request += "</fieldrec></nivar>\n";
    const std::string error = "<nivar><fieldrec><error>Reply too long: at most 16384 bytes</error></fieldrec></nivar>\n";
    std::vector<std::unique_ptr<LoopClient>> clients;
    for (int i = 0; i < 32; ++i)
        clients.push_back(Connect());
    for (auto& client : clients)
        client->Send(request);
    std::vector<int> answered_in_turn(clients.size(), -1);
    size_t answered = 0;
    for (int turn = 0; turn < 1000 && answered < clients.size(); ++turn) {
        PollProcessor::Instance()->Poll(10);
        for (size_t i = 0; i < clients.size(); ++i)
            if (answered_in_turn[i] < 0 && clients[i]->Drain().find(error) != std::string::npos) {
                answered_in_turn[i] = turn;
                ++answered;
            }
    }
    ASSERT_EQ(clients.size(), answered);
    std::map<int, int> per_turn;
    for (int turn : answered_in_turn)
        ++per_turn[turn];
    for (const auto& turn : per_turn)
        EXPECT_LE(turn.second, 5) << "answered in turn " << turn.first;
}

// Fills the unsent output of the server's side of a client that does not
// read with whole lines until it is `free` bytes below the reply limit;
// the system holds little for it, so that what is not taken stays queued.
void FillUnsent(SocketClient* side, size_t free)
{
    const int small = 4096;
    ASSERT_EQ(0, setsockopt(side->GetFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    const size_t target = FieldRecProtocol::kReplyLimit - free;
    const std::string line = "DATASONIC\t" + std::string(200, '1') + "\n";
    while (side->GetPendingOutput() < target / 2)
        side->Send(line);
    size_t unchanged = 0;
    for (size_t last = 0; unchanged < 10; PollProcessor::Instance()->Poll(10)) {
        unchanged = side->GetPendingOutput() == last ? unchanged + 1 : 0;
        last = side->GetPendingOutput();
    }
    ASSERT_LT(side->GetPendingOutput(), target);
    side->Send(std::string(target - side->GetPendingOutput() - 1, 'x') + "\n");
    ASSERT_EQ(target, side->GetPendingOutput());
}

// A client whose unsent output is below its limit gets every reply whole,
// however little below; at or above it, a request still acts and only its
// text is lost, as any text for a client that does not read.
TEST_F(ProtocolTest, ReplyNearTheLimitIsSentWhole)
{
    auto slow = Connect(4096);
    auto other = Connect();
    SocketClient* slow_side = server->GetClients().front();
    FillUnsent(slow_side, 0);
    slow->Send(Request("<cfg><head>Over</head><head>&query_item;</head></cfg>") + "TurnDataClockOn\n");
    Expect(*other, Request("<cfg><head>&query_item;</head></cfg>"), kChanged + "Over\n" + kAck);
    EXPECT_EQ(1, listener.calls);
    std::string got;
    ASSERT_TRUE(slow->WaitFor("xxxxx\n", &got));
    EXPECT_EQ("", slow->Unread());

    FillUnsent(slow_side, 10);
    slow->Send(Request("<cfg><head>Near</head><head>&query_item;</head></cfg>"));
    ASSERT_TRUE(TurnLoopUntil([&] { return doc.fieldrec.cfg.head.value() == "Near"; }));
    EXPECT_EQ(2, listener.calls);
    ASSERT_TRUE(slow->WaitFor("xxxxx\n", &got));
    // The change event behind it finds the client past its limit.
    ASSERT_TRUE(slow->WaitFor("Near\n" + kAck, &got));
    EXPECT_EQ("Near\n" + kAck, got);
    EXPECT_EQ("", slow->Unread());
}

// A stored subscription with an error in it answers with what it wrote and
// the error behind it; it sets nothing, it is kept, and the other
// subscriptions run. A client at its limit is not answered at all, and is
// again once it has read.
TEST_F(ProtocolTest, SubscriptionWithAnErrorAndAtTheLimit)
{
    auto failing = Connect(4096);
    auto watcher = Connect();
    auto changer = Connect();
    SocketClient* failing_side = server->GetClients().front();
    failing->Send("<nivar><fieldrec><factory><serialnumber>FR-EVIL</serialnumber>"
                  "<serialnumber>&query_item;</serialnumber></factory><cfg><sonicbaud>fast</sonicbaud></cfg>"
                  "</fieldrec>&query_changes;</nivar>\n");
    watcher->Send("<nivar><fieldrec><cfg>&query_changes;</cfg></fieldrec></nivar>\n");
    ASSERT_TRUE(TurnLoopUntil([&] { return protocol->SubscriptionCount() == 2; }));
    const std::string error = "<nivar><fieldrec><error>XML error in item &quot;sonicbaud&quot;: "
                              "unable to read integer </error></fieldrec></nivar>\n";
    Expect(*changer, Request("<cfg><sonicbaud>9600</sonicbaud></cfg>"), "\n" + kAck + kChanged);
    EXPECT_TRUE(failing->WaitFor(kChanged + "FR-EVIL" + error));
    EXPECT_EQ("FR-XXXX", doc.fieldrec.factory.serialnumber.value());

    FillUnsent(failing_side, kChanged.size());
    Expect(*changer, Request("<cfg><sonicbaud>38400</sonicbaud></cfg>"), "\n" + kAck + kChanged);
    EXPECT_TRUE(watcher->WaitFor("<sonicbaud>38400</sonicbaud>"));
    EXPECT_EQ(FieldRecProtocol::kReplyLimit, failing_side->GetPendingOutput());
    EXPECT_EQ("FR-XXXX", doc.fieldrec.factory.serialnumber.value());
    EXPECT_FALSE(doc.has_changed());
    std::string got;
    ASSERT_TRUE(failing->WaitFor("xxxxx\n" + kChanged, &got));
    EXPECT_EQ("", failing->Unread());

    Expect(*changer, Request("<cfg><sonicbaud>9600</sonicbaud></cfg>"), "\n" + kAck + kChanged);
    EXPECT_TRUE(failing->WaitFor(kChanged + "FR-EVIL" + error));
    EXPECT_EQ(2u, protocol->SubscriptionCount());
}

// A stored subscription whose answer runs past the bound is told so once
// and dropped; the change it followed stands.
TEST_F(ProtocolTest, OverlongSubscriptionIsDropped)
{
    auto heavy = Connect();
    auto changer = Connect();
    std::string subscription = "<nivar>";
    for (int i = 0; i < 500; ++i)
        subscription += "&query;";
    heavy->Send(subscription + "&query_changes;</nivar>\n");
    ASSERT_TRUE(TurnLoopUntil([&] { return protocol->SubscriptionCount() == 1; }));
    Expect(*changer, Request("<cfg><head>Heavy</head></cfg>"), "\n" + kAck + kChanged);
    Expect(*heavy, "TurnDataClockOn\n",
           kChanged + "<nivar><fieldrec><error>Subscription reply too long: at most 16384 bytes; the subscription "
                      "is dropped</error></fieldrec></nivar>\n" + datalines::kDataClockHeader);
    EXPECT_EQ(0u, protocol->SubscriptionCount());
    EXPECT_EQ(0u, protocol->SubscriptionBytes());
    EXPECT_EQ("Heavy", doc.fieldrec.cfg.head.value());
}

// A reply lost for the client's own unsent output: nothing more of that
// client is taken, so no reply is built that it could not take either, until
// that output has gone out; then its next request is answered.
TEST_F(ProtocolTest, ClientIsNotReadAfterAReplyLostForItsOutput)
{
    auto slow = Connect(4096);
    SocketClient* side = server->GetClients().front();
    const int small = 4096;
    ASSERT_EQ(0, setsockopt(side->GetFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    // Past the reply limit, by more than the kernel takes in before the
    // request has its turn: the reply is not built.
    const std::string line = "DATASONIC\t" + std::string(200, '1') + "\n";
    std::string expected;
    while (side->GetPendingOutput() < FieldRecProtocol::kReplyLimit + 65536) {
        side->Send(line);
        expected += line;
    }
    slow->Send(Request("&query;"));
    ASSERT_TRUE(TurnLoopUntil([&] { return side->IsInputHeld(); }));
    slow->Send("TurnDataClockOn\n");
    for (int turn = 0; turn < 20; ++turn)
        PollProcessor::Instance()->Poll(5);
    int unread = -1;
    ioctl(side->GetFd(), FIONREAD, &unread);
    EXPECT_EQ(16, unread);

    std::string got;
    ASSERT_TRUE(slow->WaitFor(datalines::kDataClockHeader, &got));
    EXPECT_TRUE(got == expected + datalines::kDataClockHeader) << got.size() << " bytes received";
}

// A client that stops reading loses whole lines at its limit; the others get
// every line.
TEST_F(ProtocolTest, StalledClientIsCutAtTheLimit)
{
    auto stalled = Connect(4096);
    auto reader = Connect();
    SocketClient* stalled_side = server->GetClients().front();
    std::string line = "DATASONIC\t0\t";
    line.append(200, '1');
    line += "\t123\n";

    std::string expected;
    for (int i = 0; i < 200000 && stalled_side->GetPendingOutput() < FieldRecProtocol::kDataLimit; ++i) {
        protocol->SendToAll(line, FieldRecProtocol::kDataLimit);
        expected += line;
        if (i % 16 == 0) {
            PollProcessor::Instance()->Poll(0);
            reader->Drain();
        }
    }
    size_t pending = stalled_side->GetPendingOutput();
    ASSERT_GE(pending, FieldRecProtocol::kDataLimit);
    EXPECT_LT(pending, FieldRecProtocol::kDataLimit + line.size());

    // At its limit a data line is dropped whole; an event still goes out,
    // having the higher limit.
    protocol->SendToAll(line, FieldRecProtocol::kDataLimit);
    expected += line;
    EXPECT_EQ(pending, stalled_side->GetPendingOutput());
    protocol->SendToAll(kChanged, FieldRecProtocol::kReplyLimit);
    expected += kChanged;
    EXPECT_EQ(pending + kChanged.size(), stalled_side->GetPendingOutput());

    std::string got;
    ASSERT_TRUE(reader->WaitFor(kChanged, &got));
    EXPECT_TRUE(got == expected) << "the reading client lost data";
    EXPECT_TRUE(stalled_side->IsOpen());
}

}  // namespace
