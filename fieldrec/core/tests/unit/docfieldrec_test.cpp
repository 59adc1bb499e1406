// The daemon's document: its tree, what it refuses, the undo that takes a
// failed request back, and its files.
#include "docfieldrec.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "configfiles.h"
#include "docsnapshot.h"
#include "xml_writer.h"

namespace {

using namespace std::string_literals;

// Processes one request the way the daemon does (errors thrown) and answers
// the reply, or "ERROR: " and the error's text.
std::string Apply(DocFieldRec& doc, const std::string& request)
{
    // Buffers the reply so a request that throws partway yields only the error text, not the
    // partial reply.
    std::ostringstream reply;
    // Turns indenting off so expected replies can be compared as single lines without newlines or
    // tabs.
    reply << xml_indent(false);
    std::istringstream in(request);
    try {
        // With set_throw_errors(true) from the fixture, a refused value surfaces here as an
        // exception instead of being written into the reply.
        doc.ApplyRequest(in, reply);
    } catch (const std::exception& e) {
        // The "ERROR: " prefix lets RefusedValues check both that the request failed (the prefix
        // at position 0) and why (the error text found anywhere after it).
        return std::string("ERROR: ") + e.what();
    }
    return reply.str();
}

// Writes the whole tree as one unindented line; tests take it before and after a request to prove
// a refused request or an undo left every value as it was.
std::string OneLine(Configurable& element)
{
    std::ostringstream out;
    out << xml_indent(false);
    element.write_query(out);
    return out.str();
}

class DocTest : public ::testing::Test {
protected:
    // Every test expects refusals as exceptions, so the document is switched to throwing before
    // any request reaches it.
    DocTest() { doc.set_throw_errors(true); }
    DocFieldRec doc;
};

TEST_F(DocTest, FreshDocument)
{
    // Defaults of a new document: the serial number appears both at the top and under factory, and
    // ack, error and the commands' side effects are not in a query of the whole tree except as
    // shown here.
    EXPECT_EQ("<nivar><fieldrec><ver/><name/><serialnumber>FR-XXXX</serialnumber><ipaddress/>"
              "<output><status>false</status><dataclock>false</dataclock></output>"
              "<cfg><head/><sonicbaud>57600</sonicbaud><gpstype>Garmin</gpstype>"
              "<clock><time>00:00:00</time><date>1970-01-01</date><zone>UTC</zone><ptp>auto</ptp></clock>"
              "<network><name>ch4-xxxx</name><configuration>auto</configuration><ipaddress>192.168.1.95</ipaddress>"
              "<netmask>255.255.255.0</netmask><gateway>192.168.1.1</gateway></network></cfg>"
              "<cmd><logusbstart>false</logusbstart><logusbstop>false</logusbstop><ejectusb>false</ejectusb>"
              "<reboot>false</reboot></cmd><factory><serialnumber>FR-XXXX</serialnumber></factory>"
              "</fieldrec></nivar>",
              OneLine(doc));
    // A document built from defaults starts unmarked, so nothing counts as a change until a
    // request sets a value.
    EXPECT_FALSE(doc.has_changed());
    // Each item queried with the doctype context answers with its own full path, so two items
    // yield two complete nivar elements; the range and the option list are the checks
    // RefusedValues relies on.
    EXPECT_EQ("<nivar><fieldrec><cfg><sonicbaud>{integer:57600;0...115200}</sonicbaud></cfg></fieldrec></nivar>"
              "<nivar><fieldrec><cfg><gpstype>{Hemisphere|Garmin}</gpstype></cfg></fieldrec></nivar>",
              Apply(doc, "<nivar><fieldrec><cfg><sonicbaud>&query_doctype_context;</sonicbaud>"
                         "<gpstype>&query_doctype_context;</gpstype></cfg></fieldrec></nivar>"));
}

TEST_F(DocTest, AckAndErrorElements)
{
    std::ostringstream out;
    out << xml_indent(false);
    // Writes the ack element; a fresh document's ack is true.
    doc.WriteDocument(out);
    doc.WriteError(out, "first line\nsecond\r\nthird\tand \x01\x7f\xc3\xa9 <&#27;\xff&junk;>");
    EXPECT_EQ("<nivar><fieldrec><ack>true</ack></fieldrec></nivar>"
              "<nivar><fieldrec><error>first line second  third and \\u0001\\u007f\xc3\xa9 "
              "&lt;\\u001b\\xff&amp;junk;&gt;</error></fieldrec></nivar>",
              out.str());
    // Requests never reach them, queries of their parents never show them.
    EXPECT_EQ("", Apply(doc, "<nivar><fieldrec><ack>false</ack><error>x</error></fieldrec></nivar>"));
    // The request above tried to set ack to false; it still reads true, so the request never
    // reached it.
    EXPECT_TRUE(doc.fieldrec.ack.value());
}

// An error text that would make the element longer than its bound is cut
// at the start of a character and marked; one that fits is written whole.
TEST_F(DocTest, ErrorWithinABound)
{
    // The opening and closing tags together take 24 + 27 = 51 bytes, so each case's bound is 51
    // plus the bytes left for the text.
    const std::string open = "<nivar><fieldrec><error>";
    const std::string close = "</error></fieldrec></nivar>";
    const struct {
        std::string text;
        size_t max_bytes;
        std::string shown;
    } cases[] = {
        {"Bad: abcdef", 51 + 11, "Bad: abcdef"},
        {"Bad: abcdefg", 51 + 11, "Bad: abc..."},
        // Two bytes each: never half of one.
        {"Bad: \xc3\xa9\xc3\xa9\xc3\xa9", 51 + 11, "Bad: \xc3\xa9\xc3\xa9\xc3\xa9"},
        {"Bad: \xc3\xa9\xc3\xa9\xc3\xa9", 51 + 10, "Bad: \xc3\xa9..."},
        {"Bad: \xc3\xa9\xc3\xa9\xc3\xa9", 51 + 9, "Bad: ..."},
        // Shown escaped: cut where whole escapes fit.
        {"Bad: <<<<", 51 + 16, "Bad: &lt;&lt;..."},
        {"Bad: \x01\x01", 51 + 14, "Bad: \\u0001..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " within " + std::to_string(c.max_bytes));
        std::ostringstream out;
        out << xml_indent(false);
        doc.WriteError(out, c.text, c.max_bytes);
        EXPECT_EQ(open + c.shown + close, out.str());
        // Besides the exact text, this checks that the whole element never exceeds the bound.
        EXPECT_LE(out.str().size(), c.max_bytes);
    }
}

// The ack's line is kept from one reply to the next: it follows the ack's
// value, and an indenting stream still gets it indented.
TEST_F(DocTest, AckLineFollowsTheAcksValue)
{
    auto ack = [&](bool indent) {
        std::ostringstream out;
        out << xml_indent(indent);
        doc.WriteDocument(out);
        // Two writes into one stream show that the line kept from the first write is reused
        // unchanged for the second.
        doc.WriteDocument(out);
        return out.str();
    };
    const std::string ack_true = "<nivar><fieldrec><ack>true</ack></fieldrec></nivar>";
    const std::string ack_false = "<nivar><fieldrec><ack>false</ack></fieldrec></nivar>";
    EXPECT_EQ(ack_true + ack_true, ack(false));
    // After the value changes, the kept line must follow it; it may not repeat the earlier "true".
    doc.fieldrec.ack.set_value(false);
    EXPECT_EQ(ack_false + ack_false, ack(false));
    // The indenting stream starts each document with a newline and indents each level with one
    // tab, even though the unindented line was kept before.
    EXPECT_EQ("\n<nivar>\n\t<fieldrec>\n\t\t<ack>false</ack>\n\t</fieldrec>\n</nivar>"
              "\n<nivar>\n\t<fieldrec>\n\t\t<ack>false</ack>\n\t</fieldrec>\n</nivar>",
              ack(true));
    doc.fieldrec.ack.set_value(true);
    EXPECT_EQ(ack_true + ack_true, ack(false));
}

// Values that would reach the system or other peers are checked; a refused
// one leaves the old value.
TEST_F(DocTest, RefusedValues)
{
    // The five references each decode to one character, so head63 is 5 + 58 = 63 characters, the
    // longest head accepted; one more "x" makes 64.
    const std::string head63 = "&quot;&apos;&lt;&gt;&amp;" + std::string(58, 'h');
    struct Case {
        std::string request;
        const char* error;   // null: accepted
    } cases[] = {
        {"<cfg><sonicbaud>9600</sonicbaud></cfg>", nullptr},
        {"<cfg><sonicbaud>115200</sonicbaud></cfg>", nullptr},
        {"<cfg><sonicbaud>200000</sonicbaud></cfg>", "invalid baud rate: 200000"},
        {"<cfg><sonicbaud>14400</sonicbaud></cfg>", "invalid baud rate: 14400"},
        {"<cfg><sonicbaud>0</sonicbaud></cfg>", "invalid baud rate: 0"},
        {"<cfg><sonicbaud>3000000000</sonicbaud></cfg>", "invalid baud rate"},
        {"<factory><serialnumber>FR-0042</serialnumber></factory>", nullptr},
        {"<factory><serialnumber>FR 0042 b</serialnumber></factory>", nullptr},
        {"<factory><serialnumber>FR\t0042</serialnumber></factory>", "invalid serial number"},
        {"<factory><serialnumber>FR\n0042</serialnumber></factory>", "invalid serial number"},
        {"<factory><serialnumber>FR\x01</serialnumber></factory>", "invalid serial number"},
        // References count as the characters they name in the factory file.
        {"<factory><serialnumber>FR&#1;</serialnumber></factory>", "invalid serial number"},
        {"<factory><serialnumber>FR&#233;</serialnumber></factory>", "invalid serial number"},
        {"<factory><serialnumber>FR&amp;#x7F;</serialnumber></factory>", "invalid serial number"},
        {"<factory><serialnumber>FR&junk;</serialnumber></factory>", "invalid serial number"},
        {"<cfg><gpstype>Trimble</gpstype></cfg>", "invalid option: Trimble"},
        {"<cfg><gpstype>Hemisphere</gpstype></cfg>", nullptr},
        // Free text: a head name as long as a DNS-SD instance name may be, and
        // no control character in any text.
        {"<cfg><head>" + head63 + "</head></cfg>", nullptr},
        {"<cfg><head>" + head63 + "x</head></cfg>", "XML error in item \"head\": text longer than 63 bytes"},
        {"<cfg><head>Z\xc3\xbcrich S\xc3\xbc" "d</head></cfg>", nullptr},
        {"<cfg><head>a\x01b</head></cfg>", "XML error in item \"head\": control character in text"},
        {"<cfg><head>a\0b</head></cfg>"s, "control character in text"},
        {"<cfg><head>a\tb</head></cfg>", "control character in text"},
        {"<cfg><head>a\x7f</head></cfg>", "control character in text"},
        {"<cfg><clock><time>12:00\x1b</time></clock></cfg>", "XML error in item \"time\": control character"},
        {"<cfg><network><name>north\rsouth</name></network></cfg>", "item \"name\": control character"},
        {"<ver>1\x02</ver>", "XML error in item \"ver\": control character in text"},
        {"<ver>1&#2;</ver>", "XML error in item \"ver\": control character in text"},
        {"<cfg><head>caf\xe9</head></cfg>", "XML error in item \"head\": text is not valid UTF-8"},
    };
    // Cases run in order on one document, so an accepted case becomes the old value that a later
    // refused case must leave in place.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string before = OneLine(doc);
        std::string reply = Apply(doc, "<nivar><fieldrec>" + c.request + "</fieldrec></nivar>");
        if (c.error) {
            EXPECT_NE(std::string::npos, reply.find(c.error)) << reply;
            EXPECT_EQ(0u, reply.find("ERROR: "));
            // A refused request must leave the whole tree unchanged, not only the item that was
            // refused.
            EXPECT_EQ(before, OneLine(doc));
        } else {
            // A request that only sets values and queries nothing gets an empty reply.
            EXPECT_EQ("", reply);
        }
    }
    // These are the last accepted values: later head cases with control characters or invalid
    // UTF-8, and the refused baud and serial values, did not overwrite them.
    EXPECT_EQ("Z\xc3\xbcrich S\xc3\xbc" "d", doc.fieldrec.cfg.head.value());
    EXPECT_EQ(115200, doc.fieldrec.cfg.sonicbaud.value());
    EXPECT_EQ("FR 0042 b", doc.fieldrec.factory.serialnumber.value());

    // The boundary for the serial number: exactly kMaxLength characters is accepted, and one more
    // is refused.
    std::string longest(ConfigSerialNumber::kMaxLength, 'N');
    EXPECT_EQ("", Apply(doc, "<nivar><fieldrec><factory><serialnumber>" + longest +
                                 "</serialnumber></factory></fieldrec></nivar>"));
    EXPECT_NE(std::string::npos, Apply(doc, "<nivar><fieldrec><factory><serialnumber>" + longest +
                                                "N</serialnumber></factory></fieldrec></nivar>")
                                     .find("invalid serial number"));
    // The overlong serial number left the accepted kMaxLength value in place.
    EXPECT_EQ(longest, doc.fieldrec.factory.serialnumber.value());
}

TEST_F(DocTest, ConfigChangedCountsOnlyWhatClientsAreToldOf)
{
    struct Case {
        const char* request;
        bool counted;
    } cases[] = {
        {"<cfg><head>H</head></cfg>", true},
        {"<output><dataclock>true</dataclock></output>", true},
        {"<factory><serialnumber>FR-1</serialnumber></factory>", false},
        {"<cmd><reboot>true</reboot></cmd>", false},
        {"<ver>2</ver>", true},
        {"<cfg><head>H</head></cfg>", false},   // no change at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Clearing the marks before each case makes each result depend on that request alone, not
        // on earlier ones.
        doc.set_changed(false);
        Apply(doc, std::string("<nivar><fieldrec>") + c.request + "</fieldrec></nivar>");
        // Factory and command changes do not count as configuration changes, while ver and output
        // do; setting head to the value it already holds counts as nothing.
        EXPECT_EQ(c.counted, doc.fieldrec.HasConfigChanged());
    }
}

class CountingListener : public ConfigurableListener {
public:
    void configurable_changed(const ConfigurableEvent& event) override
    {
        // All listeners append to one shared string, so its contents show both how often and in
        // what order they were called.
        order += name;
        source = event.configurable();
    }
    std::string name;
    // A reference: the string passed to the constructor must outlive the listener.
    std::string& order;
    Configurable* source = nullptr;
    CountingListener(const std::string& n, std::string& o) : name(n), order(o) {}
};

TEST_F(DocTest, ListenersAreToldOncePerChangingRequestInNameOrder)
{
    std::string order;
    CountingListener b("b", order), a("a", order), other("x", order);
    // Listeners are added out of key order; the calls are expected in key order, "10-a" before
    // "20-b", not in the order of adding.
    doc.AddListener("20-b", &b);
    doc.AddListener("10-a", &a);
    doc.AddListener("10-a", &other);   // the first one stays
    // A query-only request changes nothing, so no listener is called.
    Apply(doc, "<nivar><fieldrec><cfg><head>&query_item;</head></cfg></fieldrec></nivar>");
    EXPECT_EQ("", order);
    Apply(doc, "<nivar><fieldrec><cfg><head>H1</head><sonicbaud>9600</sonicbaud></cfg></fieldrec></nivar>");
    // Two items changed in one request, yet each listener was called once: "ab", not "aabb".
    EXPECT_EQ("ab", order);
    // The event names the whole document as its source, not the changed item.
    EXPECT_EQ(&doc, a.source);
    doc.RemoveListener("10-a");
    doc.set_changed(false);
    // Only "20-b" is left after the removal, so this request appends just "b"; a command by itself
    // is enough to notify.
    Apply(doc, "<nivar><fieldrec><cmd><ejectusb>true</ejectusb></cmd></fieldrec></nivar>");
    EXPECT_EQ("abb", order);
    // The commands are reset before each request.
    Apply(doc, "<nivar><fieldrec><cfg><head>H2</head></cfg></fieldrec></nivar>");
    // ejectusb, set to true by the earlier request, reads false after a request that did not touch
    // it.
    EXPECT_FALSE(doc.fieldrec.cmd.ejectusb.value());
}

// One undo takes a request back whole: the document's values and marks, the
// zone list a type text replaced, and the station's steps, newest first.
TEST_F(DocTest, UndoRestoresValuesMarksZonesAndStationSteps)
{
    std::vector<std::string> zones = {"UTC", "Europe/Oslo", "Asia/Tokyo"};
    // The zone list is shared by all documents; this test sets it here and restores a single-zone
    // list at the end so that other tests do not see its changes.
    ConfigTimezone::zone_list() = zones;
    doc.set_changed(false);
    // Set before the snapshot, this mark must survive the undo even though the request clears the
    // value.
    doc.fieldrec.output.status.set_value(true);   // a mark the snapshot keeps
    std::string before = OneLine(doc);

    // The undo is created before the request, so the request's changes are what it takes back.
    RequestUndo undo(doc);
    std::string steps;
    undo.Add([&] { steps += "first "; });
    // A step that throws must not keep the other steps from running.
    undo.Add([&] { throw std::runtime_error("a port that is gone"); });
    undo.Add([&] { steps += "second "; });
    // One request covers many branches, including a zone type text "{UTC|Mars}" that replaces the
    // zone list before "Mars" is chosen from it.
    Apply(doc, "<nivar><fieldrec><cfg><head>X</head><sonicbaud>4800</sonicbaud><gpstype>Hemisphere</gpstype>"
               "<clock><zone>{UTC|Mars}</zone><zone>Mars</zone></clock>"
               "<network><configuration>manual</configuration><ipaddress>10.1.2.3</ipaddress>"
               "<name>other</name></network></cfg>"
               "<output><status>false</status></output><ver>9</ver>"
               "<factory><serialnumber>FR-9</serialnumber></factory></fieldrec></nivar>");
    // Assertions stop the test here if the request changed nothing, since the undo checks below
    // would then pass without proving anything.
    ASSERT_NE(before, OneLine(doc));
    ASSERT_NE(zones, ConfigTimezone::zone_list());
    undo.Rollback();
    // Steps run newest first, and the throwing middle step is passed over: "second first ".
    EXPECT_EQ("second first ", steps);

    EXPECT_EQ(before, OneLine(doc));
    EXPECT_EQ(zones, ConfigTimezone::zone_list());
    EXPECT_TRUE(doc.fieldrec.output.status.has_changed());
    EXPECT_TRUE(doc.has_changed());
    // The marks return as well: output's mark survives, and cfg and factory, which the request
    // marked, are unmarked again.
    EXPECT_FALSE(doc.fieldrec.cfg.has_changed());
    EXPECT_FALSE(doc.fieldrec.factory.has_changed());
    ConfigTimezone::zone_list() = {"UTC"};
}

// The undo keeps the document only once a request is about to change it,
// and the zone list only for a type text: a query keeps nothing, so what
// changes after it is not taken back.
TEST_F(DocTest, UndoKeepsNothingForQueries)
{
    ConfigTimezone::zone_list() = {"UTC", "Europe/Oslo"};
    {
        RequestUndo undo(doc);
        // This request only queries, so the undo keeps no copy of the document, and the changes
        // made after it are not taken back.
        Apply(doc, "<nivar>&query;<fieldrec><cfg><head>&query_item;</head></cfg></fieldrec></nivar>");
        doc.fieldrec.cfg.head.set_value("Later");
        ConfigTimezone::zone_list().push_back("Asia/Tokyo");
        undo.Rollback();
    }
    EXPECT_EQ("Later", doc.fieldrec.cfg.head.value());
    // Tokyo, added after the query, remains: 3 zones.
    EXPECT_EQ(3u, ConfigTimezone::zone_list().size());
    {
        RequestUndo undo(doc);
        // This request sets a value, so the document is copied before the change; it has no type
        // text, so the zone list is not copied.
        Apply(doc, "<nivar><fieldrec><cfg><head>Set</head></cfg></fieldrec></nivar>");
        ConfigTimezone::zone_list().pop_back();
        undo.Rollback();
    }
    // head returns to "Later", its value before "Set".
    EXPECT_EQ("Later", doc.fieldrec.cfg.head.value());
    // The zone list keeps the pop_back: 3 - 1 = 2 zones.
    EXPECT_EQ(2u, ConfigTimezone::zone_list().size());
    ConfigTimezone::zone_list() = {"UTC"};
}

TEST_F(DocTest, SaveBranchesHideAndShowNested)
{
    {
        HiddenSaveBranches outer(doc);
        {
            // The inner guard ends first; its destructor must not show the branches while the
            // outer guard is still alive.
            HiddenSaveBranches inner(doc);
        }
        // clock is still hidden after the inner guard has gone.
        EXPECT_FALSE(doc.fieldrec.cfg.clock.is_enabled());
    }
    // Once the outer guard ends, each hidden branch is visible again, including ver, cmd, network
    // and factory.
    for (Configurable* branch : {static_cast<Configurable*>(&doc.fieldrec.ver), static_cast<Configurable*>(&doc.fieldrec.cmd),
                                 static_cast<Configurable*>(&doc.fieldrec.cfg.network),
                                 static_cast<Configurable*>(&doc.fieldrec.factory)})
        EXPECT_TRUE(branch->is_enabled());
}

class FilesTest : public DocTest {
protected:
    FilesTest()
    {
        char pattern[] = "/tmp/fieldrec-files-XXXXXX";
        // mkdtemp fills in the XXXXXX in the local array and returns a pointer into it; dir takes
        // a copy of that text before the array goes out of scope.
        dir = mkdtemp(pattern);
        files = std::make_unique<ConfigFiles>(doc, dir + "/fieldrec.conf", dir + "/factory.conf",
                                              dir + "/serialnumber");
        // Problems found in reading are written to report, which tests search for the expected
        // messages.
        files->SetReport(report);
    }
    // Removes the temporary directory and everything in it, including a directory created in place
    // of a file.
    ~FilesTest() override { std::filesystem::remove_all(dir); }

    static std::string Read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static mode_t Mode(const std::string& path)
    {
        struct stat info = {};
        // If stat fails, info stays zeroed, so Mode returns 0 and any expected mode fails.
        stat(path.c_str(), &info);
        // Masks off the file type, leaving the permission, setuid, setgid and sticky bits.
        return info.st_mode & 07777;
    }

    std::string dir;
    std::ostringstream report;
    std::unique_ptr<ConfigFiles> files;
};

TEST_F(FilesTest, ConfigFileHoldsOutputAndCfgOnly)
{
    Apply(doc, "<nivar><fieldrec><cfg><head>Head 7</head><sonicbaud>9600</sonicbaud></cfg>"
               "<output><status>true</status></output></fieldrec></nivar>");
    files->SaveConfigFile();
    // The file is written indented; cfg holds only head, sonicbaud and gpstype, so clock and
    // network are not stored.
    EXPECT_EQ("\n<nivar>\n\t<fieldrec>\n\t\t<output>\n\t\t\t<status>true</status>\n"
              "\t\t\t<dataclock>false</dataclock>\n\t\t</output>\n\t\t<cfg>\n\t\t\t<head>Head 7</head>\n"
              "\t\t\t<sonicbaud>9600</sonicbaud>\n\t\t\t<gpstype>Garmin</gpstype>\n\t\t</cfg>\n"
              "\t</fieldrec>\n</nivar>\n",
              Read(dir + "/fieldrec.conf"));
    EXPECT_EQ(0644u, Mode(dir + "/fieldrec.conf"));
    // Saving hides branches only while writing; network is visible again afterwards.
    EXPECT_TRUE(doc.fieldrec.cfg.network.is_enabled());

    // Read back into a fresh document: the presets run, the values return.
    DocFieldRec other;
    other.set_throw_errors(true);
    ConfigFiles reader(other, dir + "/fieldrec.conf", dir + "/factory.conf", dir + "/serialnumber");
    bool preset = false;
    // Reading an existing file returns true and calls the preset callback before the values are
    // applied.
    EXPECT_TRUE(reader.ReadConfigFile([&] { preset = true; }));
    EXPECT_TRUE(preset);
    EXPECT_EQ("Head 7", other.fieldrec.cfg.head.value());
    EXPECT_EQ(9600, other.fieldrec.cfg.sonicbaud.value());
    EXPECT_TRUE(other.fieldrec.output.status.value());
}

TEST_F(FilesTest, ReadInStartsFromDefaultsAndSkipsWhatIsNotStored)
{
    Apply(doc, "<nivar><fieldrec><cfg><head>Old</head><gpstype>Hemisphere</gpstype></cfg></fieldrec></nivar>");
    Write(dir + "/fieldrec.conf",
          "<nivar><fieldrec><ver>7</ver><cfg><head>New</head>"
          "<network><name>evil</name></network></cfg><cmd><reboot>true</reboot></cmd>"
          "<factory><serialnumber>FR-77</serialnumber></factory></fieldrec></nivar>\n");
    EXPECT_TRUE(files->ReadConfigFile([] {}));
    EXPECT_EQ("New", doc.fieldrec.cfg.head.value());
    // Selection 1 is Garmin, the second option in the list "{Hemisphere|Garmin}": the read-in
    // reset gpstype to its default because the file does not name it.
    EXPECT_EQ(1, doc.fieldrec.cfg.gpstype.selection());
    // ver, network name, reboot and the serial number are in the file but were not read; each
    // keeps its default.
    EXPECT_EQ("", doc.fieldrec.ver.value());
    EXPECT_EQ("ch4-xxxx", doc.fieldrec.cfg.network._name.value());
    EXPECT_FALSE(doc.fieldrec.cmd.reboot.value());
    EXPECT_EQ("FR-XXXX", doc.fieldrec.factory.serialnumber.value());
    EXPECT_TRUE(doc.fieldrec.cfg.network.is_enabled());
}

// A bad value keeps its default and is reported; the rest is still read.
TEST_F(FilesTest, BadValueInFileIsReportedAndTheRestRead)
{
    Write(dir + "/fieldrec.conf",
          "<nivar><fieldrec><cfg><sonicbaud>200000</sonicbaud><head>Kept</head></cfg>"
          "<output><status>true</status></output></fieldrec></nivar>\n");
    EXPECT_TRUE(files->ReadConfigFile([] {}));
    // The refused baud rate keeps the default 57600, while head and status, which come after it in
    // the file, are still read.
    EXPECT_EQ(57600, doc.fieldrec.cfg.sonicbaud.value());
    EXPECT_EQ("Kept", doc.fieldrec.cfg.head.value());
    EXPECT_TRUE(doc.fieldrec.output.status.value());
    EXPECT_NE(std::string::npos, report.str().find("invalid baud rate: 200000")) << report.str();
    // Reading from a file reports errors instead of stopping, yet the document's own setting is
    // back to throwing afterwards.
    EXPECT_TRUE(doc.throws_errors());
}

// A value the daemon would refuse from a client is refused from a file too.
TEST_F(FilesTest, OverlongOrControlTextInFileKeepsTheDefault)
{
    Write(dir + "/fieldrec.conf",
          "<nivar><fieldrec><cfg><head>" + std::string(64, 'H') + "</head><sonicbaud>9600</sonicbaud></cfg>"
          "</fieldrec></nivar>\n");
    EXPECT_TRUE(files->ReadConfigFile([] {}));
    EXPECT_EQ("", doc.fieldrec.cfg.head.value());
    EXPECT_EQ(9600, doc.fieldrec.cfg.sonicbaud.value());
    EXPECT_NE(std::string::npos, report.str().find("text longer than 63 bytes")) << report.str();
}

// What the daemon writes it reads back whole: a document whose text would
// not fit is not written, and the old file stays.
TEST_F(FilesTest, FileLongerThanTheDaemonReadsIsNotWritten)
{
    Write(dir + "/fieldrec.conf", "old\n");
    // A sixth of kMaxFileSize in quote characters is enough to make the written file exceed the
    // bound; the message below names 1048576 bytes.
    doc.fieldrec.cfg.head.set_value(std::string(ConfigFiles::kMaxFileSize / 6, '"'));
    try {
        files->SaveConfigFile();
        ADD_FAILURE() << "saved";
    } catch (const std::exception& e) {
        EXPECT_EQ("Unable to write " + dir + "/fieldrec.conf: longer than the 1048576 bytes read at start",
                  std::string(e.what()));
    }
    // The refused save did not overwrite the old file or truncate it.
    EXPECT_EQ("old\n", Read(dir + "/fieldrec.conf"));
    doc.fieldrec.factory.serialnumber.set_value(std::string(ConfigFiles::kMaxFileSize, 'S'));
    // A factory save that is too long writes neither of its two files.
    EXPECT_ANY_THROW(files->SaveFactoryFile());
    EXPECT_FALSE(std::filesystem::exists(dir + "/factory.conf"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/serialnumber"));
}

// A file whose settings the station refuses leaves the document as the
// station is: as before the read-in, and the station's own steps taken back.
TEST_F(FilesTest, ReadInThatTheStationRefusesChangesNothing)
{
    struct Refusing : ConfigurableListener {
        DocFieldRec& doc;
        std::string steps;
        explicit Refusing(DocFieldRec& d) : doc(d) {}
        void configurable_changed(const ConfigurableEvent&) override
        {
            // The listener records an undo step with the current request's undo before refusing,
            // the same way a station sets ports it must then reset.
            doc.CurrentUndo()->Add([this] { steps += "undone "; });
            throw std::runtime_error("Unable to configure Sonic: /dev/ttyO4");
        }
    } refusing(doc);
    Apply(doc, "<nivar><fieldrec><cfg><head>Old</head></cfg></fieldrec></nivar>");
    doc.AddListener("00-Station", &refusing);
    const std::string before = OneLine(doc);
    Write(dir + "/fieldrec.conf", "<nivar><fieldrec><cfg><head>New</head><sonicbaud>9600</sonicbaud></cfg>"
                                  "</fieldrec></nivar>\n");
    // The refusal passes out of ReadConfigFile rather than being reported like a bad value.
    EXPECT_THROW(files->ReadConfigFile([] {}), std::runtime_error);
    EXPECT_EQ(before, OneLine(doc));
    EXPECT_EQ("undone ", refusing.steps);
    // No undo is left current once the read-in has finished, even after it failed.
    EXPECT_EQ(nullptr, doc.CurrentUndo());
    EXPECT_TRUE(doc.fieldrec.cfg.network.is_enabled());
}

TEST_F(FilesTest, MissingAndUnreadableFiles)
{
    bool preset = false;
    // A missing file returns false without calling the preset callback and without any report.
    EXPECT_FALSE(files->ReadConfigFile([&] { preset = true; }));
    EXPECT_FALSE(preset);
    EXPECT_EQ("", report.str());

    // A directory in place of the file makes it exist yet be unreadable.
    mkdir((dir + "/fieldrec.conf").c_str(), 0755);
    Apply(doc, "<nivar><fieldrec><cfg><head>Old</head></cfg></fieldrec></nivar>");
    EXPECT_FALSE(files->ReadConfigFile([&] { preset = true; }));
    EXPECT_FALSE(preset);
    EXPECT_NE(std::string::npos, report.str().find("Unable to read " + dir + "/fieldrec.conf")) << report.str();
    // Even though this read failed, head is back at its empty default rather than "Old".
    EXPECT_EQ("", doc.fieldrec.cfg.head.value());
}

TEST_F(FilesTest, FactoryFiles)
{
    Apply(doc, "<nivar><fieldrec><factory><serialnumber>FR-0042</serialnumber></factory></fieldrec></nivar>");
    files->SaveFactoryFile();
    EXPECT_EQ("\n<nivar>\n\t<fieldrec>\n\t\t<factory>\n\t\t\t<serialnumber>FR-0042</serialnumber>\n"
              "\t\t</factory>\n\t</fieldrec>\n</nivar>\n",
              Read(dir + "/factory.conf"));
    // The serial number is also written as plain text with a trailing newline.
    EXPECT_EQ("FR-0042\n", Read(dir + "/serialnumber"));
    EXPECT_EQ(0644u, Mode(dir + "/factory.conf"));
    EXPECT_EQ(0644u, Mode(dir + "/serialnumber"));

    Apply(doc, "<nivar><fieldrec><factory><serialnumber>FR-1</serialnumber></factory></fieldrec></nivar>");
    files->ReadFactoryFile();
    // Reading the factory file brings back the saved serial number over the one set after saving.
    EXPECT_EQ("FR-0042", doc.fieldrec.factory.serialnumber.value());

    Write(dir + "/factory.conf", "<nivar><fieldrec><factory><serialnumber>FR\t9</serialnumber>"
                                 "</factory></fieldrec></nivar>\n");
    files->ReadFactoryFile();
    // A serial number with a tab is refused when read from the file, and the default FR-XXXX is
    // used instead.
    EXPECT_EQ("FR-XXXX", doc.fieldrec.factory.serialnumber.value());
    EXPECT_NE(std::string::npos, report.str().find("invalid serial number"));
}

TEST_F(FilesTest, UnwritableFileThrowsAndKeepsTheOldOne)
{
    Write(dir + "/fieldrec.conf", "old\n");
    // The new paths point into a directory that does not exist, so the write must fail.
    files = std::make_unique<ConfigFiles>(doc, dir + "/missing-dir/fieldrec.conf", dir + "/factory.conf",
                                          dir + "/serialnumber");
    EXPECT_ANY_THROW(files->SaveConfigFile());
    // The failed save leaves the existing file at the original path unchanged.
    EXPECT_EQ("old\n", Read(dir + "/fieldrec.conf"));
}

}  // namespace
