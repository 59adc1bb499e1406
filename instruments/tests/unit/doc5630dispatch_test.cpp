/*
 * Checks which Doc5630::Listener calls apply_request makes for each request, and in what order. It
 * also checks that commands are reset between requests, that a new document reports every setting,
 * where failures cut the calls short, and that with no listener only the document changes.
 * Recorder turns each call into text such as set_aux(3,1,1.5,1,0,-2). Apply wraps a request
 * fragment in nivar and nv5630 and returns the reply.
 */
#include "doc5630.h"

#include <gtest/gtest.h>

#include "doc5630testing.h"

namespace {

// Writes each call with its arguments, calls joined by "; ".
class Recorder : public Doc5630::Listener {
public:
    // The recorded calls, each as name(args), joined by "; ". Apply empties it before each
    // request.
    std::string calls;

    void set_temp_range(int option) override { add("set_temp_range", option); }
    void set_output_rate(int rate) override { add("set_output_rate", rate); }
    void do_ch4_zero() override { add("do_ch4_zero"); }
    void do_ch4_span(float concentration) override { add("do_ch4_span", concentration); }
    void cal_commit() override { add("cal_commit"); }
    void cal_rollback() override { add("cal_rollback"); }
    void cal_abort() override { add("cal_abort"); }
    void cal_changed() override { add("cal_changed"); }
    void poll() override { add("poll"); }
    void poll_test() override { add("poll_test"); }
    void line_lock() override { add("line_lock"); }
    void log_usb_start() override { add("log_usb_start"); }
    void log_usb_stop() override { add("log_usb_stop"); }
    void set_top_heater(int power, int control, int on, int off, float deltat) override
    {
        add("set_top_heater", power, control, on, off, deltat);
    }
    void set_bottom_heater(int power, int control, int level, int on, int off) override
    {
        add("set_bottom_heater", power, control, level, on, off);
    }
    void set_spin_mirror(int control, int level, int on, int off, int duration, int repeat) override
    {
        add("set_spin_mirror", control, level, on, off, duration, repeat);
    }
    void set_line_lock(int cooler_control, float cooler_temp, std::uint16_t cooler_dac, int block_control,
                       float block_temp, std::uint16_t block_dac) override
    {
        add("set_line_lock", cooler_control, cooler_temp, cooler_dac, block_control, block_temp, block_dac);
    }
    void set_time(time_t time) override { add("set_time", static_cast<long long>(time)); }
    void set_time_zone(const std::string& zone) override { add("set_time_zone", zone); }
    void set_ptp(int option) override { add("set_ptp", option); }
    void set_network(const std::string& name, bool automatic, const SocketAddress& ip, const SocketAddress& mask,
                     const SocketAddress& gateway) override
    {
        add("set_network", name, automatic, ip.ToString(), mask.ToString(), gateway.ToString());
    }
    void set_aux(int number, int type, float a0, float a1, float a2, float a3) override
    {
        add("set_aux", number, type, a0, a1, a2, a3);
    }
    void factory_changed() override { add("factory_changed"); }
    void factory_commit() override { add("factory_commit"); }
    void factory_rollback() override { add("factory_rollback"); }
    void reboot() override { add("reboot"); }
    void config_changed() override { add("config_changed"); }

private:
    // The fold expression turns each argument into text in order. A call without arguments is
    // recorded as its bare name, with no parentheses.
    template <class... Args>
    void add(const char* name, const Args&... args)
    {
        std::vector<std::string> texts;
        (texts.push_back(Text(args)), ...);
        std::string call = name;
        for (size_t i = 0; i < texts.size(); ++i)
            call += (i ? "," : "(") + texts[i];
        if (!texts.empty())
            call += ')';
        calls += (calls.empty() ? "" : "; ") + call;
    }

    template <class T>
    static std::string Text(const T& value)
    {
        std::ostringstream out;
        // Because of boolalpha, flags read as true or false. Floats use default stream formatting,
        // so 25.0f prints as 25 and 1.5f as 1.5.
        out << std::boolalpha << value;
        return out.str();
    }
};

// Applies the request inside "<nivar><nv5630>" with the marks cleared first.
std::string Apply(Doc5630& doc, Recorder& recorder, const std::string& inner, bool clear_first = true)
{
    // Clearing the marks first limits dispatch to this request's changes. Passing false keeps a
    // new document's all-changed marks, which is how every setting gets reported.
    if (clear_first)
        doc.set_changed(false);
    recorder.calls.clear();
    std::istringstream in("<nivar><nv5630>" + inner + "</nv5630></nivar>");
    std::ostringstream reply;
    reply << xml_indent(false);
    doc.apply_request(in, reply);
    return reply.str();
}

}  // namespace

class Doc5630DispatchTest : public CfgTestDocFixture {
protected:
    void SetUp() override
    {
        CfgTestDocFixture::SetUp();
        // Both zones are listed so that the clock accepts Europe/Berlin in the cases below.
        ConfigTimezone::zone_list() = {"UTC", "Europe/Berlin"};
        doc_.set_change_listener(&recorder_);
    }

    Doc5630 doc_;
    Recorder recorder_;
};

TEST_F(Doc5630DispatchTest, EachRequestTellsWhatItChanged)
{
    struct Case {
        const char* request;
        const char* calls;
    };
    // A heater control of off is sent as 2. A laser-cooler control of daccount is sent as 2, with
    // daccount 70000 clamped to 65535. Times are sent in seconds: 06:00 is 21600 and 00:01 is 60.
    // The bottom heater is reported before the top. Adding 08:09:05 to a date raises set_time by
    // 8*3600+9*60+5 = 29345. Without ch4spanconc, the span uses 2. The cmd case shows that calls
    // follow the dispatch order, not the order in the request.
    const Case cases[] = {
        {"<cmd><reboot>true</reboot></cmd>", "reboot"},
        {"<output><rate>10</rate></output>", "set_output_rate(10); config_changed"},
        {"<output><rate>40</rate><status>true</status></output>", ""},
        {"<box><usb><zip>true</zip></usb></box>", "config_changed"},
        {"<cfg><linelock><laserblock><daccount>1000</daccount></laserblock></linelock></cfg>",
         "set_line_lock(0,25,0,1,22,1000)"},
        {"<cfg><linelock><lasercooler><control>daccount</control><daccount>70000</daccount></lasercooler>"
         "</linelock></cfg>",
         "set_line_lock(2,25,65535,1,22,0)"},
        {"<cfg><aux3><type>steinhart</type><a0>1.5</a0><a3>-2</a3></aux3></cfg>",
         "set_aux(3,1,1.5,1,0,-2); config_changed"},
        {"<cfg><dac4><src>set</src><set>2.5</set></dac4></cfg>", "config_changed"},
        {"<cfg><temprange>high</temprange></cfg>", "set_temp_range(1); config_changed"},
        {"<cfg><temprange>low</temprange></cfg>", "set_temp_range(0); config_changed"},
        {"<cfg><heater><top><deltat>1.5</deltat><ontime>06:00</ontime></top></heater></cfg>",
         "set_top_heater(100,0,21600,0,1.5); config_changed"},
        {"<cfg><heater><top><control>off</control></top><bottom><signalstrengthlevel>55</signalstrengthlevel>"
         "<offtime>00:01</offtime></bottom></heater></cfg>",
         "set_bottom_heater(100,0,55,0,60); set_top_heater(100,2,0,0,0); config_changed"},
        {"<cfg><spinmirror><control>on</control><ontime>12:30</ontime><duration>45</duration></spinmirror></cfg>",
         "set_spin_mirror(1,40,45000,0,45,1800); config_changed"},
        {"<cfg><clock><zone>Europe/Berlin</zone><ptp>slaveonly</ptp></clock></cfg>",
         "set_time_zone(Europe/Berlin); set_ptp(1)"},
        {"<cfg><clock><time>08:09:05</time><date>2013-05-07</date></clock></cfg>", "set_time(1367906945)"},
        {"<cfg><clock><date>2013-05-07</date></clock></cfg>", "set_time(1367877600)"},
        {"<cfg><network><configuration>manual</configuration><ipaddress>10.1.2.3</ipaddress></network></cfg>",
         "set_network(ch4-xxxx,false,10.1.2.3,255.255.255.0,192.168.1.1)"},
        {"<cfg><sdmaddress>4</sdmaddress></cfg>", ""},
        {"<factory><cmd><commit>true</commit></cmd></factory>", "factory_commit; factory_changed"},
        {"<factory><cmd><commit>true</commit><rollback>true</rollback></cmd></factory>",
         "factory_commit; factory_rollback; factory_changed"},
        {"<factory><pzero>0.5</pzero></factory>", "factory_changed"},
        {"<cal><ch4spanconc>2.5</ch4spanconc></cal><cmd><ch4span>true</ch4span></cmd>",
         "cal_changed; do_ch4_span(2.5)"},
        {"<cmd><ch4span>true</ch4span></cmd>", "do_ch4_span(2)"},
        {"<cmd><reboot>true</reboot><logusbstop>true</logusbstop><logusbstart>true</logusbstart>"
         "<calabort>true</calabort><calrollback>true</calrollback><calcommit>true</calcommit>"
         "<ch4zero>true</ch4zero><polltest>true</polltest><poll>true</poll><linelock>true</linelock></cmd>",
         "line_lock; poll; poll_test; do_ch4_zero; cal_commit; cal_rollback; cal_abort; log_usb_start; "
         "log_usb_stop; reboot"},
        {"<cmd><poll>false</poll></cmd>", ""},
        {"<cpld><motor><desired_pos>10</desired_pos></motor></cpld><name>x</name>", ""},
        {"<output><rate>9</rate></output>", ""},
    };
    for (const Case& c : cases) {
        // A fresh document and recorder for each case, so no call or value carries over from the
        // previous case.
        Doc5630 doc;
        Recorder recorder;
        doc.set_change_listener(&recorder);
        Apply(doc, recorder, c.request);
        EXPECT_EQ(c.calls, recorder.calls) << c.request;
    }
}

TEST_F(Doc5630DispatchTest, CommandsAreResetBeforeEachRequest)
{
    Apply(doc_, recorder_, "<cmd><reboot>true</reboot></cmd>");
    EXPECT_EQ("reboot", recorder_.calls);
    // The reboot command still reads true after its request has been handled.
    EXPECT_TRUE(doc_.config().cmd.reboot.value());
    Apply(doc_, recorder_, "<cmd><poll>true</poll></cmd>", false);
    EXPECT_EQ("poll", recorder_.calls);
    // The next request resets every command first, so reboot is not dispatched again even though
    // the marks were kept.
    EXPECT_FALSE(doc_.config().cmd.reboot.value());
    Apply(doc_, recorder_, "<factory><cmd><rollback>true</rollback></cmd></factory>");
    Apply(doc_, recorder_, "<factory><pzero>2</pzero></factory>", false);
    // The earlier rollback was reset too, so the factory write reports only factory_changed.
    EXPECT_EQ("factory_changed", recorder_.calls);
}

TEST_F(Doc5630DispatchTest, NewDocumentReportsEverySetting)
{
    // With the marks kept and an empty request, every setting is dispatched once, ending with
    // factory_changed and config_changed.
    Apply(doc_, recorder_, "", false);
    EXPECT_EQ("cal_changed; set_output_rate(40); set_temp_range(1); set_bottom_heater(100,0,40,0,0); "
              "set_top_heater(100,0,0,0,0); set_spin_mirror(0,40,0,0,30,1800); set_line_lock(0,25,0,1,22,0); "
              "set_time(" +
                  std::to_string(static_cast<long long>(doc_.config().cfg.clock.get_time())) +
                  "); set_time_zone(UTC); set_ptp(0); "
                  "set_network(ch4-xxxx,true,192.168.1.95,255.255.255.0,192.168.1.1); "
                  "set_aux(1,0,0,1,0,0); set_aux(2,0,0,1,0,0); set_aux(3,0,0,1,0,0); set_aux(4,0,0,1,0,0); "
                  "set_aux(5,0,0,1,0,0); set_aux(6,0,0,1,0,0); set_aux(7,0,0,1,0,0); set_aux(8,0,0,1,0,0); "
                  "factory_changed; config_changed",
              recorder_.calls);
}

TEST_F(Doc5630DispatchTest, FailuresStopTheCallsWhereTheyHappen)
{
    // A date that does not read: the calls before the clock were made, the
    // value stays in the document.
    EXPECT_THROW(Apply(doc_, recorder_, "<cfg><temprange>low</temprange><clock><date>soon</date></clock></cfg>"),
                 std::runtime_error);
    // set_temp_range ran before the clock threw, and the unreadable date stays stored.
    EXPECT_EQ("set_temp_range(0)", recorder_.calls);
    EXPECT_EQ("soon", doc_.config().cfg.clock._date.value());

    // In throwing mode a bad request leaves before any call.
    Doc5630 strict;
    Recorder recorder;
    strict.set_change_listener(&recorder);
    // In throwing mode the bad rate throws Configurable::Error before any call. The valid rate 10
    // earlier in the same request still took effect.
    strict.set_throw_errors(true);
    EXPECT_THROW(Apply(strict, recorder, "<output><rate>10</rate><rate>3</rate></output>"), Configurable::Error);
    EXPECT_EQ("", recorder.calls);
    EXPECT_EQ(10, strict.config().output.rate.rate());

    // Request errors otherwise go to the reply, and the changes are told.
    EXPECT_EQ("<Error Param=\"rate\">invalid option: 3\n</Error>",
              Apply(doc_, recorder_, "<output><rate>3</rate></output><cmd><poll>true</poll></cmd>"));
    // Without throwing, the rejected rate goes into the reply and makes no call, while the poll
    // command in the same request is still dispatched.
    EXPECT_EQ("poll", recorder_.calls);
}

TEST_F(Doc5630DispatchTest, WithoutListenerOnlyTheDocumentChanges)
{
    // set_change_listener returns the listener it replaces. After null is set, the request below
    // changes values but calls no one.
    EXPECT_EQ(&recorder_, doc_.set_change_listener(nullptr));
    Apply(doc_, recorder_, "<cmd><reboot>true</reboot></cmd><output><rate>5</rate></output>");
    EXPECT_EQ("", recorder_.calls);
    EXPECT_EQ(5, doc_.config().output.rate.rate());
    EXPECT_TRUE(doc_.config().cmd.reboot.value());
}
