// The head data-stream client: the golden stream sent by a fake head on
// loopback through the head connection gives the golden listener calls and
// leaves the head's values in the client's document; cases line by line.
#include "headdataclient.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../common-c++/tests/support/devicetest.h"
#include "../support/fakednssd.h"
#include "../support/fakehead.h"
#include "head.h"

namespace {

// Makes a line loggable on one line: each tab becomes "<x09>" and each line feed "<LF>", all other
// bytes stay as they are, so "A B\t1\n" gives "A B<x09>1<LF>".
std::string Escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\t')
            out += "<x09>";
        else if (c == '\n')
            out += "<LF>";
        else
            out += c;
    }
    return out;
}

// Each call as one line of text: line arguments are written out unless they
// are the line last given to GotLine ("="), word lists joined by commas.
class Recorder : public HeadDataClient::Listener {
public:
    // The id goes in front of every entry, so two recorders can share one log and the order of
    // their calls stays visible; the log is held by reference and must outlive the recorder.
    explicit Recorder(std::vector<std::string>& log, const std::string& id = "") : log_(log), id_(id) {}

    // Set by each GotConfig to the document it was given; stays null until a reply reaches
    // GotConfig, which the reply tests check.
    Doc5630* document = nullptr;
    // Counts GotLine calls only; the loopback test waits until it equals the number of line feeds
    // in the stream.
    size_t lines = 0;

    void GotText(const std::string& text) override { Add("GotText", text); }
    void GotNotice() override { Add("GotNotice", ""); }
    void GotTextPair(const std::string& a, const std::string& b) override { Add("GotTextPair", a + "|" + b); }
    void GotTextPair2(const std::string& a, const std::string& b) override { Add("GotTextPair2", a + "|" + b); }
    // Keeps the line so that the kind-specific call that follows for the same text logs only "=".
    void GotLine(const std::string& line) override
    {
        ++lines;
        last_ = line;
        Add("GotLine", Escaped(line));
    }
    void GotDataHeader(const HeadDataClient::Words& words) override { Add("GotDataHeader", Join(words)); }
    void GotData(const HeadDataClient::Words& words) override { Add("GotData", Join(words)); }
    void GotDataHeaderLine(const std::string& line) override { Line("GotDataHeaderLine", line); }
    void GotDataLine(const std::string& line) override { Line("GotDataLine", line); }
    void GotStatusHeaderLine(const std::string& line) override { Line("GotStatusHeaderLine", line); }
    void GotStatusLine(const std::string& line) override { Line("GotStatusLine", line); }
    void GotClockHeaderLine(const std::string& line) override { Line("GotClockHeaderLine", line); }
    void GotClockLine(const std::string& line) override { Line("GotClockLine", line); }
    void GotDiagHeaderLine(const std::string& line) override { Line("GotDiagHeaderLine", line); }
    void GotDacsHeaderLine(const std::string& line) override { Line("GotDacsHeaderLine", line); }
    void GotDacsLine(const std::string& line) override { Line("GotDacsLine", line); }
    void GotRSLine(const std::string& line) override { Line("GotRSLine", line); }
    void GotEvent(const HeadDataClient::Words& words) override { Add("GotEvent", Join(words)); }
    void GotEventLine(const std::string& line) override { Line("GotEventLine", line); }
    void GotReplyLine(const std::string& line) override { Line("GotReplyLine", line); }
    void GotOtherLine(const std::string& line) override { Line("GotOtherLine", line); }
    void GotBadChecksum(const std::string& line) override { Line("GotBadChecksum", line); }
    // Sums the document up in one entry, for example "ver= name= rate=5 reboot=0 cpld=/0 error=
    // changed=1"; has_changed prints as 1 or 0 because the stream has no boolalpha.
    void GotConfig(Doc5630& doc) override
    {
        document = &doc;
        Config5630& c = doc.config();
        std::ostringstream out;
        out << "ver=" << c.ver.value() << " name=" << c.name.value() << " rate=" << c.output.rate.rate()
            << " reboot=" << c.cmd.reboot.value() << " cpld=" << c.cpld().ver() << "/"
            << c.cpld().motor().desired_pos() << " error=" << c.error.value()
            << " changed=" << doc.has_changed();
        Add("GotConfig", out.str());
    }

private:
    // Joins with commas and no trailing comma, so {"7","8","x"} gives "7,8,x"; an empty list gives
    // "", which Add then leaves out.
    static std::string Join(const HeadDataClient::Words& words)
    {
        std::string text;
        for (const std::string& word : words)
            text += (text.empty() ? "" : ",") + word;
        return text;
    }
    // The "=" works only because GotLine comes before the kind-specific call for the same line; a
    // line that differs is written out in escaped form.
    void Line(const char* name, const std::string& line) { Add(name, line == last_ ? "=" : Escaped(line)); }
    void Add(const char* name, const std::string& text)
    {
        // The space goes only before non-empty text, so GotNotice logs "GotNotice" and an empty
        // GotLine logs "GotLine".
        log_.push_back(id_ + name + (text.empty() ? "" : " " + text));
    }

    std::vector<std::string>& log_;
    std::string id_;
    std::string last_;
};

using fakehead::WithChecksum;

// Puts a line feed after each entry, the form of the golden events file; an empty log gives "".
std::string Lines(const std::vector<std::string>& log)
{
    std::string text;
    for (const std::string& entry : log)
        text += entry + "\n";
    return text;
}

// Hands the head connection's lines to the client.
class Feeder : public HeadListener {
public:
    explicit Feeder(HeadDataClient& client) : client_(client) {}
    // Passes each line the head connection delivers straight to the client, as a running station
    // would.
    void GotLine(const std::string& line) override { client_.GotLine(line); }

private:
    HeadDataClient& client_;
};

class HeadDataClientTest : public testing::Test {
protected:
    // The recorder is the client's first listener; log is declared before recorder so the
    // reference it takes is already built.
    HeadDataClientTest() { client.AddListener(&recorder); }

    // The calls that one line gave.
    std::string Calls(const std::string& line)
    {
        // Clearing first makes the result hold only the calls this one line caused.
        log.clear();
        client.GotLine(line);
        return Lines(log);
    }

    std::vector<std::string> log;
    Recorder recorder{log};
    HeadDataClient client;
};

}  // namespace

TEST(HeadDataClientStream, TheGoldenStreamFromAFakeHeadOnLoopback)
{
    std::ostringstream quiet;
    // Swallows the console output of the connection and the fake services; it is restored after
    // the inner block so that the destructors' output is swallowed too.
    std::streambuf* saved = std::cout.rdbuf(quiet.rdbuf());
    {
        fakehead::FakeHead fake;
        std::vector<std::string> log;
        Recorder recorder(log);
        HeadDataClient client;
        client.AddListener(&recorder);
        Feeder feeder(client);
        Head head(&feeder, false);

        // Publishes the fake head as a service on loopback at the fake's port, so that Connect can
        // find it by name.
        fakednssd::Instance instance;
        instance.name = "nv5630-0042";
        instance.type = Head::kServiceType;
        instance.port = fake.port;
        instance.addresses = {SocketAddress("127.0.0.1")};
        fakednssd::Fake().Publish(instance);
        devicetest::TurnLoop(20);
        head.Connect("nv5630-0042");
        ASSERT_TRUE(fake.WaitForConnections(1));
        ASSERT_TRUE(fakehead::Turn([&] { return head.IsConnected(); }));

        const std::string stream =
            devicetest::DecodeStream(devicetest::ReadFile(STATION_TEST_DIR "/data/head_stream.txt"));
        // Counts line feeds, so the wait below ends once each line of the stream has reached
        // GotLine.
        const size_t line_count = static_cast<size_t>(std::count(stream.begin(), stream.end(), '\n'));
        ASSERT_TRUE(fake.Send(stream));
        ASSERT_TRUE(fakehead::Turn([&] { return recorder.lines == line_count; }));
        EXPECT_EQ(devicetest::ReadFile(STATION_TEST_DIR "/data/head_stream.events"), Lines(log));

        // The document keeps what the head told, without commands or marks.
        ASSERT_NE(nullptr, recorder.document);
        Config5630& c = recorder.document->config();
        EXPECT_EQ(20, c.output.rate.rate());
        EXPECT_TRUE(c.output.status.value());
        EXPECT_FALSE(c.cmd.reboot.value());
        EXPECT_EQ("192.168.1.95", c.cfg.network._ipaddress.value().ToString());
        EXPECT_EQ("SocketAddress: illegal address no.such.address", c.error.value());
        EXPECT_FALSE(recorder.document->has_changed());
        head.Close();
    }
    fakednssd::Fake().Forget();
    std::cout.rdbuf(saved);
}

TEST_F(HeadDataClientTest, ChecksummedLinesGoodAndBad)
{
    // The good line goes to the status call, while the same shape with wrong check digits goes to
    // GotBadChecksum; both get GotLine first.
    const std::string good = WithChecksum("DATASTAT\t1\t2\t");
    EXPECT_EQ("GotLine " + Escaped(good) + "\nGotStatusLine =\n", Calls(good));
    const std::string bad = "DATACLOCK\t1\t2\t001\n";
    EXPECT_EQ("GotLine " + Escaped(bad) + "\nGotBadChecksum =\n", Calls(bad));
    // Too short to hold a checksum at all.
    EXPECT_EQ("GotLine DATAR\nGotBadChecksum =\n", Calls("DATAR"));
    // The checksum counts the final line feed's place: without it the digits are misread.
    const std::string unterminated = good.substr(0, good.size() - 1);
    EXPECT_EQ("GotLine " + Escaped(unterminated) + "\nGotBadChecksum =\n", Calls(unterminated));
}

TEST_F(HeadDataClientTest, EveryListenerInTurnInTheOrderAdded)
{
    Recorder second(log, "2:");
    client.AddListener(&second);
    // The last word GotData gets is the three characters before the final one, the line's check
    // field. The expected log shows GotLine going to every listener first, then each listener in
    // turn getting both of its data calls.
    const std::string data = WithChecksum("DATA\t7\t8\t");
    EXPECT_EQ("GotLine " + Escaped(data) + "\n2:GotLine " + Escaped(data) +
                  "\nGotDataLine =\nGotData 7,8," + data.substr(data.size() - 4, 3) +
                  "\n2:GotDataLine =\n2:GotData 7,8," + data.substr(data.size() - 4, 3) + "\n",
              Calls(data));
    // A DATAEVENT line with no check field still reaches the event calls, its text split at spaces
    // into A and B.
    EXPECT_EQ("GotLine DATAEVENT<x09>A B<LF>\n2:GotLine DATAEVENT<x09>A B<LF>\n"
              "GotEventLine =\nGotEvent A,B\n2:GotEventLine =\n2:GotEvent A,B\n",
              Calls("DATAEVENT\tA B\n"));
    log.clear();
    // The Notify calls reach each listener in the order added, with their text unchanged.
    client.NotifyText("t");
    client.NotifyNotice();
    client.NotifyTextPair("a", "b");
    client.NotifyTextPair2("c", "d");
    EXPECT_EQ("GotText t\n2:GotText t\nGotNotice\n2:GotNotice\nGotTextPair a|b\n2:GotTextPair a|b\n"
              "GotTextPair2 c|d\n2:GotTextPair2 c|d\n",
              Lines(log));
}

TEST_F(HeadDataClientTest, UnknownKeywordsAndOtherLines)
{
    // Sent twice, so the second sighting of an unknown word is handled like the first.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ("GotLine DATAZ<x09>1<LF>\nGotOtherLine =\n", Calls("DATAZ\t1\n"));
    EXPECT_EQ("GotLine <LF>\nGotOtherLine =\n", Calls("\n"));
    EXPECT_EQ("GotLine\nGotOtherLine =\n", Calls(""));
    // The leading space keeps DATA from being matched, so the keyword must open the line.
    EXPECT_EQ("GotLine  DATA<LF>\nGotOtherLine =\n", Calls(" DATA\n"));
    // A head sending ever new words: each still reaches the listeners.
    for (size_t i = 0; i < 2 * HeadDataClient::kMaxKeywords; ++i)
        ASSERT_EQ("GotLine D" + std::to_string(i) + "<LF>\nGotOtherLine =\n", Calls("D" + std::to_string(i) + "\n"));
    // After all those new words, a real data line is still parsed into words.
    const std::string data = WithChecksum("DATA\t1\t");
    EXPECT_NE(std::string::npos, Calls(data).find("GotData 1,"));
}

TEST_F(HeadDataClientTest, RepliesUpdateTheDocument)
{
    // A reply that is not an nv5630 document gives only GotReplyLine and leaves the document
    // unset.
    EXPECT_EQ("GotLine <x><ack>true</ack></x><LF>\nGotReplyLine =\n", Calls("<x><ack>true</ack></x>\n"));
    EXPECT_EQ(nullptr, recorder.document);

    const std::string reply = "<nivar><nv5630><output><rate>5</rate></output><cmd><poll>true</poll></cmd>"
                              "<factory><cmd><commit>true</commit></cmd></factory></nv5630></nivar>\n";
    EXPECT_EQ("GotLine " + Escaped(reply) +
                  "\nGotReplyLine =\nGotConfig ver= name= rate=5 reboot=0 cpld=/0 error= changed=1\n",
              Calls(reply));
    ASSERT_NE(nullptr, recorder.document);
    Config5630& c = recorder.document->config();
    EXPECT_FALSE(c.cmd.poll.value());
    // Only "cmd" is reset; the factory's own commands stay as the head said.
    EXPECT_TRUE(c.factory.cmd.commit.value());
    EXPECT_FALSE(recorder.document->has_changed());

    // A bad value is an error element of the scratch reply, not an exception.
    Calls("<nivar><nv5630><output><rate>7</rate></output></nv5630></nivar>\n");
    EXPECT_EQ(5, c.output.rate.rate());
    EXPECT_EQ("", c.error.value());
}

TEST(HeadDataClientAlone, WithoutListenersRepliesStillApply)
{
    HeadDataClient client;
    client.GotLine("<nivar><nv5630><output><rate>2</rate></output></nv5630></nivar>\n");
    client.GotLine(WithChecksum("DATA\t1\t"));
    std::vector<std::string> log;
    Recorder late(log);
    client.AddListener(&late);
    client.GotLine("<nivar><nv5630><name>x</name></nv5630></nivar>\n");
    ASSERT_NE(nullptr, late.document);
    EXPECT_EQ(2, late.document->config().output.rate.rate());
}
