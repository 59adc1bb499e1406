/*
 * Checks Doc5630 as a whole in its analyzer and desktop forms. It compares full queries against
 * golden files and runs worked requests against read-only and clamped elements. It also covers the
 * ack and error elements that only the document writes, which requests count as config changes,
 * change marks, the rate option, the data-column names and the CPLD motor accessors. Requests go
 * through Nv, Request or IndentedReply from the shared testing header.
 */
#include "doc5630.h"

#include <gtest/gtest.h>

#include "doc5630testing.h"

class Doc5630Test : public CfgTestDocFixture {};

TEST_F(Doc5630Test, NewDocumentsAnswerTheGoldenQueriesAndTypes)
{
    struct Golden {
        Doc5630Form form;
        const char* request;
        const char* file;
    };
    // Each form is checked with a plain query and with a query that includes types. The reply gets
    // a trailing newline so it matches the file's last line.
    const Golden goldens[] = {
        {Doc5630Form::Analyzer, "<nivar>&query;</nivar>", "doc5630_analyzer_query.xml"},
        {Doc5630Form::Analyzer, "<nivar>&query_doctype;</nivar>", "doc5630_analyzer_doctype.xml"},
        {Doc5630Form::Desktop, "<nivar>&query;</nivar>", "doc5630_desktop_query.xml"},
        {Doc5630Form::Desktop, "<nivar>&query_doctype;</nivar>", "doc5630_desktop_doctype.xml"},
    };
    for (const Golden& golden : goldens) {
        Doc5630 doc(golden.form);
        // Any change to an element's default, name or order shows up here as a difference against
        // the golden file.
        EXPECT_EQ(TestData(golden.file), IndentedReply(doc, golden.request) + "\n") << golden.file;
    }
}

TEST_F(Doc5630Test, AnalyzerWorkedRequests)
{
    struct Case {
        const char* request;
        const char* reply;
        // When whole is false, only the first length-of-expected characters of the reply are
        // compared.
        bool whole;   // else only the start of a long reply is compared
    };
    // Worked cases. The top-level serialnumber ignores writes and stays ch4-XXXX, but
    // factory/serialnumber sets it. Writing false leaves usb seconds and chk true, while diag does
    // become false. Rate 3 is rejected with an Error and stays 40. The factory values clamp: 2000
    // to 1023, -40000 to -32768, 80 to 50 and -1 to 0. Kp is absent from the analyzer's motor, so
    // that write is dropped.
    const Case cases[] = {
        // The reply and acknowledgement elements are out of reach of requests.
        {"<ack>false</ack><error>boom</error><ack>&query;</ack>&query_item;",
         "<ver/><name/><serialnumber>ch4-XXXX</serialnumber><ipaddress/><output>", false},
        {"<serialnumber>ch4-0001</serialnumber><serialnumber>&query_item;</serialnumber>", "ch4-XXXX", true},
        {"<factory><serialnumber>ch4-0042</serialnumber></factory><serialnumber>&query_item;</serialnumber>",
         "ch4-0042", true},
        {"<box><usb><data><seconds>false</seconds><diag>false</diag><chk>false</chk>"
         "<seconds>&query_item;</seconds><diag>&query_item;</diag><chk>&query_item;</chk></data></usb></box>",
         "true false true", true},
        {"<box><output><data><date>false</date>&query_item;</data></output></box>",
         "<msec>false</msec><seconds>true</seconds>", false},
        {"<output><rate>3</rate><rate>&query_item;</rate></output>",
         "<Error Param=\"rate\">invalid option: 3\n</Error>40", true},
        {"<output><rate>20</rate></output><output><rate>&query;</rate></output>",
         "<nivar><nv5630><output><rate>20</rate></output></nv5630></nivar>", true},
        {"<box><usb><split>1440</split><status>off</status></usb></box>"
         "<box><usb><status>&query_item;</status><split>&query_item;</split></usb></box>",
         "off 1440", true},
        {"<factory><mirrorpos>2000</mirrorpos><sampleacoffset>-40000</sampleacoffset>"
         "<laserstarttemp>80</laserstarttemp><samplegain>-1</samplegain>"
         "<mirrorpos>&query_item;</mirrorpos><sampleacoffset>&query_item;</sampleacoffset>"
         "<laserstarttemp>&query_item;</laserstarttemp><samplegain>&query_item;</samplegain></factory>",
         "1023 -32768 50 0", true},
        {"<cpld><motor><desired_pos>512</desired_pos><Kp>3</Kp></motor>&query_item;</cpld>",
         "<ver/><motor><control>0</control><desired_pos>512</desired_pos><actual_pos>0</actual_pos></motor>", true},
    };
    for (const Case& c : cases) {
        Doc5630 doc;
        // Each case gets a fresh document, so one case's writes never reach another.
        const std::string reply = Nv(doc, c.request);
        EXPECT_EQ(c.reply, c.whole ? reply : reply.substr(0, std::string(c.reply).size())) << c.request;
    }
}

TEST_F(Doc5630Test, ReplyElementsAreWrittenOnlyByTheDocument)
{
    Doc5630 doc;
    // The request tries to set ack and error. The document's own write_ack still writes true, so
    // those request values have no effect.
    Nv(doc, "<ack>false</ack><error>x</error>");
    doc.set_changed(false);
    std::ostringstream out;
    out << xml_indent(false);
    doc.write_ack(out);
    // The reply escapes < and > in the XML, while config().error keeps the raw text and is marked
    // changed.
    doc.write_error(out, "bad <value>");
    EXPECT_EQ("<nivar><nv5630><ack>true</ack></nv5630></nivar>"
              "<nivar><nv5630><error>bad &lt;value&gt;</error></nv5630></nivar>",
              out.str());
    EXPECT_EQ("bad <value>", doc.config().error.value());
    EXPECT_TRUE(doc.config().error.has_changed());
    EXPECT_TRUE(doc.has_changed());
    // Neither counts as a change of the head's settings.
    EXPECT_FALSE(doc.config().has_config_changed());
}

TEST_F(Doc5630Test, ConfigChangedCountsSettingsNotCommandsOrCPLD)
{
    struct Case {
        const char* request;
        bool config_changed;
    };
    // A new document starts out config-changed. After clearing, commands and cpld do not set the
    // flag, while output, cfg, cal, factory commit, name and ipaddress do. An empty name matches
    // its empty default (shown as <name/>), so it changes nothing.
    const Case cases[] = {
        {"<cmd><poll>true</poll></cmd>", false},
        {"<cpld><ver>2.1</ver></cpld>", false},
        {"<output><status>true</status></output>", true},
        {"<cfg><sdmaddress>3</sdmaddress></cfg>", true},
        {"<cal><ch4zero>0.5</ch4zero></cal>", true},
        {"<factory><cmd><commit>true</commit></cmd></factory>", true},
        {"<name>head</name>", true},
        {"<ipaddress>10.0.0.2</ipaddress>", true},
        {"<name></name>", false},
    };
    for (const Case& c : cases) {
        Doc5630 doc;
        EXPECT_TRUE(doc.config().has_config_changed());
        doc.set_changed(false);
        Nv(doc, c.request);
        EXPECT_EQ(c.config_changed, doc.config().has_config_changed()) << c.request;
    }
}

TEST_F(Doc5630Test, NewDocumentIsMarkedChangedThroughoutUntilCleared)
{
    Doc5630 doc;
    // A new document has every element marked changed, so asking for changes gives the same reply
    // as a full query.
    EXPECT_EQ(Request(doc, "<nivar>&query;</nivar>"), Request(doc, "<nivar>&query_changes;</nivar>"));
    EXPECT_TRUE(doc.config().cfg.spinmirror.repeatinterval.has_changed());
    EXPECT_TRUE(doc.config().cal.history.has_changed());
    doc.set_changed(false);
    EXPECT_EQ("", Request(doc, "<nivar>&query_changes;</nivar>"));
    // After the marks are cleared, only the one written path appears among the changes, wrapped in
    // its ancestors.
    Nv(doc, "<cfg><aux2><a3>1.5</a3></aux2></cfg>");
    EXPECT_EQ("<nivar><nv5630><cfg><aux2><a3>1.5</a3></aux2></cfg></nv5630></nivar>",
              Request(doc, "<nivar>&query_changes;</nivar>"));
}

TEST_F(Doc5630Test, RateAsNumberFollowsTheSelectedOption)
{
    Doc5630 doc;
    // The default option is 40. Each option's word maps to the same integer through rate().
    EXPECT_EQ(40, doc.config().output.rate.rate());
    const char* words[] = {"0", "1", "2", "5", "10", "20", "40"};
    const int numbers[] = {0, 1, 2, 5, 10, 20, 40};
    for (int i = 0; i < 7; ++i) {
        Nv(doc, std::string("<output><rate>") + words[i] + "</rate></output>");
        EXPECT_EQ(numbers[i], doc.config().output.rate.rate());
    }
}

TEST_F(Doc5630Test, DataColumnsOfBothOutputs)
{
    Doc5630 doc;
    ConfigBoxData& usb = doc.config().box.usb.data;
    ConfigBoxData& output = doc.config().box.output.data;
    // usb has 24 data children and output has 22. Only usb's list ends with the date and time
    // columns.
    EXPECT_EQ(24u, usb.children().size());
    EXPECT_EQ(22u, output.children().size());
    EXPECT_EQ("time", usb.children().back()->name());
    EXPECT_EQ("chk", output.children().back()->name());

    // columns() replaces the set's contents, which drops "stale". Column names are upper-case
    // child names. 23 of usb's 24 children are columns, because msec starts off. The output list
    // is the same set minus DATE and TIME.
    std::set<std::string> columns = {"stale"};
    usb.columns(columns);
    const std::set<std::string> every = {"SECONDS", "NANOSECONDS", "DIAG", "CH4D", "CH4", "TEMP",
                                         "PRESSURE", "RSSI", "DROPRATE", "AUX1", "AUX2", "AUX3",
                                         "AUX4", "AUX5", "AUX6", "AUX7", "AUX8", "AUXTC1",
                                         "AUXTC2", "AUXTC3", "CHK", "DATE", "TIME"};
    EXPECT_EQ(every, columns);
    output.columns(columns);
    std::set<std::string> without_date_time = every;
    without_date_time.erase("DATE");
    without_date_time.erase("TIME");
    EXPECT_EQ(without_date_time, columns);

    // Turning msec on adds MSEC. Turning ch4d and time off removes CH4D and TIME, while CH4 stays.
    Nv(doc, "<box><usb><data><msec>true</msec><ch4d>false</ch4d><time>false</time></data></usb></box>");
    usb.columns(columns);
    EXPECT_EQ(1u, columns.count("MSEC"));
    EXPECT_EQ(0u, columns.count("CH4D"));
    EXPECT_EQ(1u, columns.count("CH4"));
    EXPECT_EQ(0u, columns.count("TIME"));
}

TEST_F(Doc5630Test, DesktopFormWorkedRequestsAndMotorAccessors)
{
    Doc5630 doc(Doc5630Form::Desktop);
    // The desktop form's CPLD has defaults of X.X and -1 and carries the Kp, Ki and Kd gains that
    // the analyzer form lacks.
    EXPECT_EQ("<nivar><nv5630><cpld><ver>X.X</ver><motor><control>-1</control><desired_pos>-1</desired_pos>"
              "<actual_pos>-1</actual_pos><Kp>-1</Kp><Ki>-1</Ki><Kd>-1</Kd></motor></cpld></nv5630></nivar>",
              Nv(doc, "<cpld>&query;</cpld>"));
    // A head's reply to the panel's query, read into the panel's copy.
    EXPECT_EQ("", Request(doc, "<nivar><nv5630><cpld><ver>1.4</ver><motor><control>1</control>"
                               "<desired_pos>300</desired_pos><actual_pos>298</actual_pos><Kp>20</Kp>"
                               "<Ki>5</Ki><Kd>2</Kd></motor></cpld></nv5630></nivar>"));
    ConfigCPLD& cpld = doc.config().cpld();
    EXPECT_EQ("1.4", cpld.ver());
    EXPECT_EQ(1, cpld.motor().control());
    EXPECT_EQ(300, cpld.motor().desired_pos());
    EXPECT_EQ(20, cpld.motor().Kp());
    EXPECT_EQ(5, cpld.motor().Ki());
    EXPECT_EQ(2, cpld.motor().Kd());

    doc.set_changed(false);
    // Writing Kp its current value of 20 marks nothing. The three real changes below are the only
    // ones reported.
    cpld.motor().set_Kp(20);
    EXPECT_FALSE(doc.has_changed());
    cpld.motor().set_desired_pos(512);
    cpld.motor().set_Kd(-7);
    cpld.motor().set_control(0);
    EXPECT_EQ("<nivar><nv5630><cpld><motor><control>0</control><desired_pos>512</desired_pos>"
              "<Kd>-7</Kd></motor></cpld></nv5630></nivar>",
              Request(doc, "<nivar>&query_changes;</nivar>"));

    // Nothing of the analyzer's tree is reachable, nothing is read-only.
    EXPECT_EQ("", Nv(doc, "<hostname>CH4-0007</hostname><serialnumber>CH4-0007</serialnumber><cfg>x</cfg>"));
    EXPECT_EQ("<nivar><nv5630><hostname>CH4-0007</hostname></nv5630></nivar>"
              "<nivar><nv5630><serialnumber>CH4-0007</serialnumber></nv5630></nivar>",
              Request(doc, "<nivar><nv5630><hostname>&query;</hostname></nv5630></nivar>") +
                  Request(doc, "<nivar><nv5630><serialnumber>&query;</serialnumber></nv5630></nivar>"));
    std::ostringstream out;
    // Writing errors and applying requests belong to the analyzer form, and the desktop form
    // throws logic_error for both.
    EXPECT_THROW(doc.write_error(out, "x"), std::logic_error);
    std::istringstream request("<nivar/>");
    EXPECT_THROW(doc.apply_request(request, out), std::logic_error);
}

TEST_F(Doc5630Test, AnalyzerMotorHasNoGains)
{
    Doc5630 doc;
    // The analyzer's motor has no gains, so the Kp, Ki and Kd accessors throw logic_error, while
    // desired_pos still works.
    ConfigCPLDMotor& motor = doc.config().cpld().motor();
    EXPECT_THROW(motor.Kp(), std::logic_error);
    EXPECT_THROW(motor.set_Ki(1), std::logic_error);
    EXPECT_THROW(motor.Kd(), std::logic_error);
    motor.set_desired_pos(7);
    EXPECT_EQ(7, motor.desired_pos());
}
