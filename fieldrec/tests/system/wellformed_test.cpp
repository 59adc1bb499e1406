// The real daemon in the station sandbox, given texts that a standard XML
// parser would not take back: character references to characters XML does
// not allow and bytes that are not UTF-8. The files it writes stay readable
// by such a parser (expat here), and the texts it keeps read back the same.
#include <expat.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lineclient.h"
#include "program.h"
#include "support/stationdaemon.h"

namespace {

using harness::LineClient;
using harness::ReadFile;
using namespace std::string_literals;
using namespace stationdaemon;

// What expat makes of a document: the character data of every element named
// `tag`, or its complaint when the document is not well-formed.
struct Parsed {
    std::string fault;
    std::vector<std::string> texts;
};

Parsed ParseXML(const std::string& document, const std::string& tag)
{
    struct State {
        const std::string* tag;
        int inside;
        std::vector<std::string> texts;
    } state{&tag, 0, {}};
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char**) {
            auto* s = static_cast<State*>(data);
            if (*s->tag == name && s->inside++ == 0)
                s->texts.emplace_back();
        },
        [](void* data, const XML_Char* name) {
            auto* s = static_cast<State*>(data);
            if (*s->tag == name)
                --s->inside;
        });
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
        auto* s = static_cast<State*>(data);
        if (s->inside > 0)
            s->texts.back().append(text, static_cast<size_t>(length));
    });
    Parsed parsed;
    if (XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_ERROR)
        parsed.fault = XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    parsed.texts = std::move(state.texts);
    return parsed;
}

class WellFormedTest : public StationDaemonTest {
protected:
    std::string ErrorLine(const std::string& item, const std::string& message)
    {
        return "<nivar><fieldrec><error>XML error in item &quot;" + item + "&quot;: " + message +
               " </error></fieldrec></nivar>";
    }
};

const char kControl[] = "control character in text";
const char kNotUTF8[] = "text is not valid UTF-8";
const char kNotXML[] = "character not allowed in XML text";
const char kUndefined[] = "undefined entity in text";
const char kBadSerial[] = "invalid serial number: at most 64 printable characters, no tab or line break";

// Texts that a standard parser would not read back from the files are
// refused as the same characters written raw are: an error element, nothing
// stored, the files as they were and well-formed.
TEST_F(WellFormedTest, TextsXMLCannotHoldAreRefused)
{
    Start();
    auto client = Connect();
    ASSERT_EQ(std::vector<std::string>({"", kAck}),
              Reply(*client, Request("<cfg><head>Good</head></cfg>"
                                     "<factory><serialnumber>SN-1</serialnumber></factory>")));
    const std::string config = ReadFile("/etc/fieldrec.conf");
    const std::string factory = ReadFile("/etc/factory.conf");
    ASSERT_NE(std::string::npos, config.find("<head>Good</head>"));
    ASSERT_NE(std::string::npos, factory.find("<serialnumber>SN-1</serialnumber>"));

    const struct {
        std::string inside;
        std::string item;
        std::string message;
    } cases[] = {
        {"<cfg><head>x&#27;y</head></cfg>", "head", kControl},
        {"<cfg><head>x&#1;y</head></cfg>", "head", kControl},
        {"<cfg><head>x&#0;y</head></cfg>", "head", kControl},
        {"<cfg><head>x&#x9;y</head></cfg>", "head", kControl},
        {"<cfg><head>x&#127;y</head></cfg>", "head", kControl},
        {"<cfg><head>x&amp;#27;y</head></cfg>", "head", kControl},
        {"<cfg><head>x&#xFFFE;y</head></cfg>", "head", kNotXML},
        {"<cfg><head>x&#xD800;y</head></cfg>", "head", kNotXML},
        {"<cfg><head>x&#1114112;y</head></cfg>", "head", kNotXML},
        {"<cfg><head>x&#99999999999999999999;y</head></cfg>", "head", kNotXML},
        {"<cfg><head>x\xef\xbf\xbfy</head></cfg>", "head", kNotXML},
        {"<cfg><head>caf\xe9\xff</head></cfg>", "head", kNotUTF8},
        {"<cfg><head>x\x80y</head></cfg>", "head", kNotUTF8},
        {"<cfg><head>x\xc0\xafy</head></cfg>", "head", kNotUTF8},
        {"<cfg><head>x\xed\xa0\x80y</head></cfg>", "head", kNotUTF8},
        {"<cfg><head>x\xf4\x90\x80\x80y</head></cfg>", "head", kNotUTF8},
        {"<cfg><head>x\xe2\x82</head></cfg>", "head", kNotUTF8},
        {"<cfg><head>x&junk;y</head></cfg>", "head", kUndefined},
        {"<cfg><head>x&#x;y</head></cfg>", "head", kUndefined},
        {"<cfg><clock><time>12:00:00&#27;</time></clock></cfg>", "time", kControl},
        {"<cfg><network><name>north&#xD800;</name></network></cfg>", "name", kNotXML},
        {"<factory><serialnumber>SN&#27;</serialnumber></factory>", "serialnumber", kBadSerial},
        {"<factory><serialnumber>SN&#1;</serialnumber></factory>", "serialnumber", kBadSerial},
        {"<factory><serialnumber>SN&#0;</serialnumber></factory>", "serialnumber", kBadSerial},
        {"<factory><serialnumber>SN&#233;</serialnumber></factory>", "serialnumber", kBadSerial},
        {"<factory><serialnumber>SN&junk;</serialnumber></factory>", "serialnumber", kBadSerial},
        {"<factory><serialnumber>caf\xe9\xff</serialnumber></factory>", "serialnumber", kBadSerial},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inside);
        EXPECT_EQ(std::vector<std::string>({ErrorLine(c.item, c.message)}), Reply(*client, Request(c.inside)));
        EXPECT_EQ("Good SN-1", Value(*client, "<cfg><head>&query_item;</head></cfg>"
                                              "<factory><serialnumber>&query_item;</serialnumber></factory>"));
    }
    EXPECT_EQ(config, ReadFile("/etc/fieldrec.conf"));
    EXPECT_EQ(factory, ReadFile("/etc/factory.conf"));
    EXPECT_EQ("SN-1\n", ReadFile("/etc/serialnumber"));
    EXPECT_EQ("", ParseXML(ReadFile("/etc/fieldrec.conf"), "head").fault);
    EXPECT_EQ("", ParseXML(ReadFile("/etc/factory.conf"), "serialnumber").fault);
}

// Multibyte UTF-8 and references to characters XML allows are kept as sent,
// saved in a form a standard parser reads as the same text, and read back
// after a restart.
TEST_F(WellFormedTest, UTF8AndAllowedReferencesSurviveARestart)
{
    const std::string head = "Z\xc3\xbcrich-S\xc3\xbc""d &#233;&#xE9; \xf0\x9f\x8c\x8d";
    const std::string parsed_head = "Z\xc3\xbcrich-S\xc3\xbc""d \xc3\xa9\xc3\xa9 \xf0\x9f\x8c\x8d";
    const std::string serial = "SN-&#65;&#x42;";
    Start();
    auto client = Connect();
    EXPECT_EQ(std::vector<std::string>({"", kAck}),
              Reply(*client, Request("<cfg><head>" + head + "</head></cfg><factory><serialnumber>" + serial +
                                     "</serialnumber></factory>")));
    const std::string query =
        Request("<cfg><head>&query_item;</head></cfg><serialnumber>&query_item;</serialnumber>");
    EXPECT_EQ(std::vector<std::string>({head + " " + serial, kAck}), Reply(*client, query));

    const Parsed config = ParseXML(ReadFile("/etc/fieldrec.conf"), "head");
    EXPECT_EQ("", config.fault);
    EXPECT_EQ(std::vector<std::string>({parsed_head}), config.texts);
    const Parsed factory = ParseXML(ReadFile("/etc/factory.conf"), "serialnumber");
    EXPECT_EQ("", factory.fault);
    EXPECT_EQ(std::vector<std::string>({"SN-AB"}), factory.texts);

    client.reset();
    Stop();
    Start();
    client = Connect();
    EXPECT_EQ(std::vector<std::string>({head + " " + serial, kAck}), Reply(*client, query));
    EXPECT_EQ(std::string::npos, daemon->Output().find("rror")) << daemon->Output();
}

// A refused request's error echoes the value it gave, or its tag or entity:
// the error line is XML that a client's strict parser takes, whatever the
// request held, and shows what the request held readably.
TEST_F(WellFormedTest, ErrorRepliesAreWellFormed)
{
    Start();
    auto client = Connect();
    // What was sent, and what the error element holds for a parser.
    const struct {
        std::string sent;
        std::string shown;
    } values[] = {
        {"1a&#27;b", "1a\\u001bb"},
        {"1a\x1b" "b", "1a\\u001bb"},
        {"1a\xff\xfe" "b", "1a\\xff\\xfeb"},
        {"caf\xc3", "caf\\xc3"},
        {"x&#xFFFE;&#0;\x7f", "x\\ufffe\\u0000\\u007f"},
        {"x&junk;&#1114112;y", "x&junk;&#1114112;y"},
        {"caf&#233; &lt;&amp;&gt;", "caf\xc3\xa9 <&>"},
        {"tab\tend", "tab end"},
    };
    const struct {
        std::string path_start;
        std::string path_end;
        std::string before;
        std::string after;
    } items[] = {
        {"<cfg><gpstype>", "</gpstype></cfg>", "XML error in item \"gpstype\": invalid option: ", " "},
        {"<cfg><clock><zone>", "</zone></clock></cfg>", "XML error in item \"zone\": invalid option: ", " "},
        {"<cfg><clock><ptp>", "</ptp></clock></cfg>", "XML error in item \"ptp\": invalid option: ", " "},
        {"<cfg><network><configuration>", "</configuration></network></cfg>",
         "XML error in item \"configuration\": invalid option: ", " "},
        {"<cfg><network><ipaddress>", "</ipaddress></network></cfg>", "SocketAddress: illegal address ", ""},
        {"<cfg><network><netmask>", "</netmask></network></cfg>", "SocketAddress: illegal address ", ""},
        {"<cfg><network><gateway>", "</gateway></network></cfg>", "SocketAddress: illegal address ", ""},
        {"<cfg><network><gateway>/", "</gateway></network></cfg>", "XML error in item \"gateway\": illegal IP address: /",
         " "},
    };
    auto expect_error = [&](const std::string& line, const std::string& shown) {
        const Parsed parsed = ParseXML(line, "error");
        EXPECT_EQ("", parsed.fault) << line;
        EXPECT_EQ(std::vector<std::string>({shown}), parsed.texts) << line;
    };
    for (const auto& item : items) {
        for (const auto& value : values) {
            const std::string request = Request(item.path_start + value.sent + item.path_end);
            SCOPED_TRACE(request);
            const std::vector<std::string> reply = Reply(*client, request);
            ASSERT_EQ(1u, reply.size());
            expect_error(reply[0], item.before + value.shown + item.after);
        }
    }

    // The request language's own errors echo tags and entities.
    const struct {
        std::string request;
        std::string shown;
    } others[] = {
        {Request("<cfg>&query_bad;</cfg>"), "XML error in item \"cfg\": Invalid query: &query_bad;"},
        {"<&bad;>&query;</&bad;>", "XML error in item \"nivar\": Invalid start element: &bad;"},
        {Request("<cfg><head><&bad;/></head></cfg>"), "XML error in item \"head\": Invalid configuration tag: &bad;"},
        {Request("<cfg><head>x</&bad;></cfg>"), "XML error in item \"head\": Invalid End Element: &bad;"},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.request);
        const std::vector<std::string> reply = Reply(*client, other.request);
        ASSERT_EQ(1u, reply.size());
        expect_error(reply[0], other.shown);
    }

    // A stored subscription's error comes with the next change.
    auto subscriber = Connect();
    subscriber->SendLine(Request("<cfg><gpstype>&query_bad&#27;&query_changes;</gpstype></cfg>"));
    subscriber->SendLine("TurnDataClockOn");
    ASSERT_EQ(0u, subscriber->ReadLine().value_or("").find("DATACLOCKH\t"));
    EXPECT_EQ(std::vector<std::string>({"", kAck}), Reply(*client, Request("<cfg><gpstype>Hemisphere</gpstype></cfg>")));
    EXPECT_EQ(kChanged, subscriber->ReadLine().value_or(""));
    expect_error(subscriber->ReadLine().value_or(""), "XML error in item \"gpstype\": Invalid query: &query_bad\\u001b");
    EXPECT_TRUE(daemon->Running());
}

// The zone list is read back by every client in its type text: a list that
// names something XML cannot hold is refused whole, and the list answered
// stays the one the daemon had.
TEST_F(WellFormedTest, AZoneListXMLCannotHoldIsRefused)
{
    Start();
    auto client = Connect();
    const std::string query = Request("<cfg><clock><zone>&query_doctype_item;</zone></clock></cfg>");
    const std::vector<std::string> before = Reply(*client, query);
    ASSERT_EQ(2u, before.size());
    ASSERT_EQ(0u, before[0].find('{'));
    ASSERT_NE(std::string::npos, before[0].find("|UTC|"));
    const struct {
        std::string list;
        std::string fault;
    } lists[] = {
        {"{UTC|a&#27;b}", kControl},
        {"{UTC|a\x1b" "b}", kControl},
        {"{UTC|c\xff\xfe}", kNotUTF8},
        {"{UTC|&#xFFFE;}", kNotXML},
        {"{UTC|&junk;}", kUndefined},
    };
    for (const auto& sent : lists) {
        SCOPED_TRACE(sent.list);
        EXPECT_EQ(std::vector<std::string>({ErrorLine("zone", "invalid zone list: " + sent.fault)}),
                  Reply(*client, Request("<cfg><clock><zone>" + sent.list + "</zone></clock></cfg>")));
        const std::vector<std::string> after = Reply(*client, query);
        EXPECT_EQ(before, after);
        ASSERT_FALSE(after.empty());
        EXPECT_EQ("", ParseXML("<zone>" + after[0] + "</zone>", "zone").fault);
    }
    EXPECT_TRUE(daemon->Running());
}

// Files written before these texts were refused are still read: the refused
// value is reported and keeps its default, and the rest of the file is read.
TEST_F(WellFormedTest, EarlierFilesWithRefusedTextsStillStart)
{
    WriteFile("/etc/fieldrec.conf",
              "<nivar><fieldrec><cfg><head>x&#27;y</head><sonicbaud>9600</sonicbaud>"
              "<gpstype>Hemisphere</gpstype></cfg></fieldrec></nivar>\n");
    WriteFile("/etc/factory.conf", "<nivar><fieldrec><factory><serialnumber>caf\xe9\xff</serialnumber>"
                                   "</factory></fieldrec></nivar>\n");
    Start();
    auto client = Connect();
    // The head keeps its empty default, which answers nothing.
    EXPECT_EQ("9600 Hemisphere FR-XXXX",
              Value(*client, "<cfg><head>&query_item;</head><sonicbaud>&query_item;</sonicbaud>"
                             "<gpstype>&query_item;</gpstype></cfg><serialnumber>&query_item;</serialnumber>"));
    EXPECT_TRUE(daemon->WaitForOutput("<Error Param=\"serialnumber\">" + std::string(kBadSerial) +
                                      "\n</Error>\n<Error Param=\"head\">" + kControl + "\n</Error>\n"))
        << daemon->Output();
}

}  // namespace
