/*
 * Checks the cfg branch of a Doc5630: the order of its children, how requests clamp values and
 * fill in defaults, spin-mirror times in seconds, change marks on temprange, bounds of the aux and
 * dac lookups, and the on/off control type. Most tests build a fresh document and drive it through
 * Nv, which applies a request fragment and returns the reply text. Others call the accessors of a
 * ConfigCfg or control directly.
 */
#include "config5630cfg.h"

#include <gtest/gtest.h>

#include "doc5630testing.h"

class Config5630CfgTest : public CfgTestDocFixture {};

TEST_F(Config5630CfgTest, QueryWritesTheBranchInOrder)
{
    Doc5630 doc;
    std::vector<std::string> tags;
    // The order of children() is compared element by element, so adding, removing or moving a
    // child of cfg must be matched in the list below.
    for (const Configurable* child : doc.config().cfg.children())
        tags.push_back(child->name());
    EXPECT_EQ((std::vector<std::string>{"temprange", "clock", "network", "aux1", "aux2", "aux3", "aux4", "aux5",
                                        "aux6", "aux7", "aux8", "dac1", "dac2", "dac3", "dac4", "dac5", "dac6",
                                        "heater", "linelock", "spinmirror", "sdmaddress"}),
              tags);
    // The lists hold the very elements that are the children.
    EXPECT_EQ(8u, doc.config().cfg.aux_list().size());
    // There are eight aux entries and six dac entries, so the numbered accessors are 1-based:
    // aux(3) is the child named "aux3".
    EXPECT_EQ(6u, doc.config().cfg.dac_list().size());
    EXPECT_EQ(doc.config().cfg.find_child("aux3"), &doc.config().cfg.aux(3));
    EXPECT_EQ(doc.config().cfg.find_child("dac6"), &doc.config().cfg.dac(6));
}

TEST_F(Config5630CfgTest, WorkedRequestsClampAndDefault)
{
    // Each request sets values and then asks for one with &query_item;, which replies with the
    // bare value text. Out-of-range writes are clamped: set 7 gives 5, -9 gives -5, sdmaddress 20
    // gives 15, duration 500 gives 300, daccount 70000 gives 65535. Fields left unset keep their
    // defaults, such as aux5 a0=0, a1=1, a3=0.
    const RequestCase cases[] = {
        {"<cfg><dac1><src>&query_item;</src></dac1><dac6><src>&query_item;</src></dac6></cfg>", "ch4d ch4"},
        {"<cfg><dac1><set>7</set><set>&query_item;</set></dac1></cfg>", "5"},
        {"<cfg><dac1><set>-9</set><set>&query_item;</set></dac1></cfg>", "-5"},
        {"<cfg><heater><top><deltat>7</deltat><deltat>&query_item;</deltat></top></heater></cfg>", "5"},
        {"<cfg><heater><top><deltat>-9</deltat><deltat>&query_item;</deltat></top></heater></cfg>", "-5"},
        {"<cfg><sdmaddress>20</sdmaddress><sdmaddress>&query_item;</sdmaddress></cfg>", "15"},
        {"<cfg><spinmirror><duration>500</duration><duration>&query_item;</duration></spinmirror></cfg>", "300"},
        {"<cfg><linelock><laserblock><daccount>70000</daccount>&query_item;</laserblock></linelock></cfg>",
         "<control>on</control><temp>22</temp><daccount>65535</daccount>"},
        {"<cfg><linelock><lasercooler><control>&query_item;</control></lasercooler></linelock></cfg>", "auto"},
        {"<cfg><aux5><type>linear-rt</type><a2>0.25</a2>&query_item;</aux5></cfg>",
         "<type>linear-rt</type><a0>0</a0><a1>1</a1><a2>0.25</a2><a3>0</a3>"},
        {"<cfg><spinmirror><repeatinterval>&query_item;</repeatinterval></spinmirror></cfg>", "00:30"},
        {"<cfg><heater><bottom><control>on</control><heaterpower>150</heaterpower>&query_item;</bottom>"
         "</heater></cfg>",
         "<heaterpower>100</heaterpower><control>on</control><ontime>00:00</ontime><offtime>00:00</offtime>"
         "<signalstrengthlevel>40</signalstrengthlevel>"},
    };
    for (const RequestCase& c : cases) {
        // A new document for each case, so a value clamped or set in one case cannot show up in
        // the next.
        Doc5630 doc;
        EXPECT_EQ(c.reply, Nv(doc, c.request)) << c.request;
    }
}

TEST_F(Config5630CfgTest, SpinMirrorTimesInWholeSeconds)
{
    Doc5630 doc;
    ConfigSpinMirror& mirror = doc.config().cfg.spinmirror;
    // Times are hh:mm: the default "00:30" is 1800 s, 12:30 is 12*3600+30*60 = 45000, 23:59 is
    // 86340 and 02:00 is 7200.
    EXPECT_EQ(1800, mirror.repeatinterval_seconds());
    EXPECT_EQ(0, mirror.ontime_seconds());
    Nv(doc, "<cfg><spinmirror><ontime>12:30</ontime><offtime>23:59</offtime><repeatinterval>02:00"
            "</repeatinterval></spinmirror></cfg>");
    EXPECT_EQ(45000, mirror.ontime_seconds());
    EXPECT_EQ(86340, mirror.offtime_seconds());
    EXPECT_EQ(7200, mirror.repeatinterval_seconds());
    // 59.9 s reads back as 59, so the fraction is dropped rather than rounded.
    mirror.ontime.set_value(Timestamp(59.9));
    EXPECT_EQ(59, mirror.ontime_seconds());
}

TEST_F(Config5630CfgTest, EveryTextToTempRangeMarksItChanged)
{
    struct Case {
        const char* text;
        const char* reply;
        int selection;
    };
    // "medium" is not an option: the reply carries an Error and the selection stays at the default
    // 1 (high). The item, cfg and the document are still marked changed, while the sibling clock
    // is not.
    const Case cases[] = {
        {"high", "", 1},
        {"low", "", 0},
        {"medium", "<Error Param=\"temprange\">invalid option: medium\n</Error>", 1},
    };
    for (const Case& c : cases) {
        Doc5630 doc;
        // Marks are cleared first, so any mark seen afterwards comes from this request alone.
        doc.set_changed(false);
        EXPECT_EQ(c.reply, Nv(doc, std::string("<cfg><temprange>") + c.text + "</temprange></cfg>")) << c.text;
        EXPECT_EQ(c.selection, doc.config().cfg.temprange.selection()) << c.text;
        EXPECT_TRUE(doc.config().cfg.temprange.has_changed()) << c.text;
        EXPECT_TRUE(doc.config().cfg.has_changed()) << c.text;
        EXPECT_TRUE(doc.has_changed()) << c.text;
        EXPECT_FALSE(doc.config().cfg.clock.has_changed()) << c.text;
    }
}

TEST_F(Config5630CfgTest, AuxAndDacLookupRefuseNumbersOutsideTheLists)
{
    ConfigCfg cfg;
    // aux accepts 1 to 8 and dac accepts 1 to 6. 0, 9 and -1 (and 0 and 7 for dac) throw
    // runtime_error naming the rejected number.
    for (int n : {0, 9, -1}) {
        try {
            cfg.aux(n);
            ADD_FAILURE() << n;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ("Invalid Auxilliary: " + std::to_string(n), e.what());
        }
    }
    for (int n : {0, 7}) {
        try {
            cfg.dac(n);
            ADD_FAILURE() << n;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ("Invalid Dac: " + std::to_string(n), e.what());
        }
    }
    EXPECT_EQ("aux8", cfg.aux(8).name());
    EXPECT_EQ("dac1", cfg.dac(1).name());
}

TEST_F(Config5630CfgTest, OnOffControlOffered)
{
    ConfigOnOffControl control("pump", 1);
    std::ostringstream out;
    // Selection 1 of the on/off control writes "on". With the type appended, the text reads "on
    // off|on".
    control.write_value(out) << ' ';
    control.write_type(out);
    EXPECT_EQ("on off|on", out.str());
    ConfigControl named("mode");
    EXPECT_EQ("mode", named.name());
    // A plain ConfigControl starts at selection 0.
    EXPECT_EQ(0, named.selection());
}
