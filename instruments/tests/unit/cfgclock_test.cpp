/*
 * Tests for the clock branch: requests answered through Request and ExpectReplies, the zone list
 * that a braced zone text replaces for the whole process, set_zone, and set_time and get_time
 * converting between epoch seconds and the local date and time texts. The fixture resets the list
 * to just UTC before each test and fixes the zone rule, so every expected time holds on any
 * machine. Each test makes its own Doc objects, but all of them share the one zone list.
 */
#include "cfgclock.h"

#include <gtest/gtest.h>

#include "cfgtestdoc.h"

namespace {

// 2013-05-07 08:09:05 in the fixture's zone (summer time, UTC+2).
const time_t kMay7 = 1367906945;

}  // namespace

class CfgClockTest : public CfgTestDocFixture {};

TEST_F(CfgClockTest, WorkedRequests)
{
    // A refused ptp value leaves an Error element in the reply and keeps the old selection, so the
    // query after it still answers auto; Mars/Base is refused because the list holds only UTC
    // here.
    ExpectReplies({
        {"<cfg><clock>&query_item;</clock></cfg>",
         "<time>00:00:00</time><date>1970-01-01</date><zone>UTC</zone><ptp>auto</ptp>"},
        {"<cfg><clock>&query_doctype_item;</clock></cfg>",
         "<time>{string:00:00:00}</time><date>{string:1970-01-01}</date><zone>{UTC}</zone>"
         "<ptp>{auto|slaveonly|preferred}</ptp>"},
        {"<cfg><clock><ptp>preferred</ptp><ptp>&query_item;</ptp></clock></cfg>", "preferred"},
        {"<cfg><clock><ptp>master</ptp><ptp>&query_item;</ptp></clock></cfg>",
         "<Error Param=\"ptp\">invalid option: master\n</Error>auto"},
        {"<cfg><clock><zone>Mars/Base</zone></clock></cfg>",
         "<Error Param=\"zone\">invalid option: Mars/Base\n</Error>"},
    });
}

TEST_F(CfgClockTest, ZoneTypeTextReplacesTheListOfEveryZoneElement)
{
    Doc doc;
    Doc other;
    // A braced zone text replaces the list rather than naming a zone, and the reply is empty; ptp
    // selection 1 is slaveonly of auto, slaveonly and preferred, and the zone stays at index 0,
    // UTC.
    EXPECT_EQ("", Request(doc, "<cfg><clock><zone>{UTC|A|B}</zone><ptp>slaveonly</ptp></clock></cfg>"));
    EXPECT_EQ((std::vector<std::string>{"UTC", "A", "B"}), ConfigTimezone::zone_list());
    EXPECT_EQ(1, doc.clock._ptp.selection());   // the request went on after the zone
    EXPECT_EQ(0, doc.clock._zone.selection());
    // The second document never saw the list yet reports it, so the list belongs to the process,
    // not to each document.
    EXPECT_EQ("{UTC|A|B}", Request(other, "<cfg><clock><zone>&query_doctype_item;</zone></clock></cfg>"));

    EXPECT_EQ("", Request(doc, "<cfg><clock><zone>B</zone></clock></cfg>"));
    // B is index 2 of UTC, A and B.
    EXPECT_EQ(2, doc.clock._zone.selection());
    EXPECT_EQ("B", doc.clock._zone.zone());
}

TEST_F(CfgClockTest, ZoneListWithANameXMLCannotHoldIsRefusedWhole)
{
    Doc doc;
    ConfigTimezone::zone_list() = {"UTC", "A"};
    const struct {
        const char* list;
        const char* error;
    } cases[] = {
        {"{UTC|a&#27;b|c}", "control character in text"},
        {"{UTC|a\x1b b}", "control character in text"},
        {"{UTC|c\xff\xfe}", "text is not valid UTF-8"},
        {"{UTC|&#xFFFE;}", "character not allowed in XML text"},
        {"{UTC|&junk;}", "undefined entity in text"},
    };
    for (const auto& c : cases) {
        // Both the error text and the unchanged list are checked, so a list partly taken before
        // its bad name would fail the test.
        EXPECT_EQ(std::string("<Error Param=\"zone\">invalid zone list: ") + c.error + "\n</Error>",
                  Request(doc, std::string("<cfg><clock><zone>") + c.list + "</zone></clock></cfg>"))
            << c.list;
        EXPECT_EQ((std::vector<std::string>{"UTC", "A"}), ConfigTimezone::zone_list()) << c.list;
    }
    // Names XML takes, references to printable characters among them, are kept as written.
    EXPECT_EQ("", Request(doc, "<cfg><clock><zone>{UTC|Europe/Z&#252;rich|Am&#xE9;rica}</zone></clock></cfg>"));
    // References are stored as their text, not replaced by the characters they name.
    EXPECT_EQ((std::vector<std::string>{"UTC", "Europe/Z&#252;rich", "Am&#xE9;rica"}), ConfigTimezone::zone_list());
}

TEST_F(CfgClockTest, SelectionBeyondAShortenedListReadsAsNoZone)
{
    Doc doc;
    ConfigTimezone::zone_list() = {"UTC", "A", "B"};
    // B is listed, so index 2 is selected before the list is emptied; zone() then finds no name at
    // that index and gives the empty string, which a query writes as an empty zone element.
    doc.clock._zone.set_zone("B");
    EXPECT_EQ("", Request(doc, "<cfg><clock><zone>{}</zone></clock></cfg>"));
    EXPECT_TRUE(ConfigTimezone::zone_list().empty());
    EXPECT_EQ("", doc.clock._zone.zone());
    EXPECT_EQ("<cfg><clock><zone/></clock></cfg>", Request(doc, "<cfg><clock><zone>&query;</zone></clock></cfg>"));
}

TEST_F(CfgClockTest, SetZoneSelectsOnlyListedNamesAndMarksOnlyAChange)
{
    ConfigTimezone::zone_list() = {"UTC", "Europe/Berlin"};
    Doc doc;
    // Mars/Base is not listed, so the selection stays at UTC and nothing is marked; choosing UTC
    // again is no change either.
    doc.clock._zone.set_zone("Mars/Base");
    EXPECT_EQ("UTC", doc.clock._zone.zone());
    EXPECT_FALSE(doc.has_changed());
    doc.clock._zone.set_zone("UTC");
    EXPECT_FALSE(doc.has_changed());
    doc.clock._zone.set_zone("Europe/Berlin");
    EXPECT_EQ("Europe/Berlin", doc.clock._zone.zone());
    EXPECT_TRUE(doc.clock._zone.has_changed());
    EXPECT_TRUE(doc.has_changed());
}

TEST_F(CfgClockTest, SetTimeWritesLocalDateAndTimeAndMarksOnlyAChange)
{
    Doc doc;
    // At the fixture's summer offset of two hours kMay7 gives the fields below; the second call
    // writes the same texts, so it marks nothing.
    doc.clock.set_time(kMay7);
    EXPECT_EQ("08:09:05", doc.clock._time.value());
    EXPECT_EQ("2013-05-07", doc.clock._date.value());
    EXPECT_TRUE(doc.clock.has_changed());
    doc.set_changed(false);
    doc.clock.set_time(kMay7);
    EXPECT_FALSE(doc.has_changed());
    EXPECT_EQ(kMay7, doc.clock.get_time());
}

TEST_F(CfgClockTest, SetTimePadsTheFieldsAndKeepsYearsOfOtherWidths)
{
    Doc doc;
    const struct {
        long long time;
        const char* date;
        const char* clock;
    } cases[] = {
        {0, "1970-01-01", "01:00:00"},
        {1709247599, "2024-02-29", "23:59:59"},
        {253402300800, "10000-01-01", "01:00:00"},
        {-30641760000, "0999-01-01", "01:00:00"},
        {-62198841600, "-002-12-31", "01:00:00"},
    };
    // Time 0 falls in the rule's winter time, one hour ahead of UTC, hence 01:00:00; the expected
    // years show a width of four that counts a minus sign, and a fifth digit is kept rather than
    // cut.
    for (const auto& c : cases) {
        doc.clock.set_time(static_cast<time_t>(c.time));
        EXPECT_EQ(c.date, doc.clock._date.value()) << c.time;
        EXPECT_EQ(c.clock, doc.clock._time.value()) << c.time;
    }
}

TEST_F(CfgClockTest, GetTimeReadsUnpaddedFieldsAndRefusesOtherSeparators)
{
    Doc doc;
    const struct {
        const char* date;
        const char* time;
        const char* error;   // nullptr: reads as kMay7
    } cases[] = {
        {"2013-05-07", "08:09:05", nullptr},
        {"2013-5-7", "8:9:5", nullptr},
        {" 2013 - 5 - 7", "8:9:5 and more", nullptr},
        {"2013/05/07", "08:09:05", "Invalid date format (should be YYYY-MM-DD): 2013/05/07"},
        {"2013-05", "08:09:05", "Invalid date format (should be YYYY-MM-DD): 2013-05"},
        {"2013-05-07", "08-09-05", "Invalid time format (should be HH:MM:SS): 08-09-05"},
        {"2013-05-07", "noon", "Invalid time format (should be HH:MM:SS): noon"},
    };
    for (const auto& c : cases) {
        // get_time reads these two texts back; spaces, single digits and trailing words pass,
        // while another separator or a missing field throws runtime_error naming the text.
        doc.clock._date.set_value(c.date);
        doc.clock._time.set_value(c.time);
        if (!c.error) {
            EXPECT_EQ(kMay7, doc.clock.get_time()) << c.date << " " << c.time;
            continue;
        }
        // Only the throw is expected; reaching ADD_FAILURE means the bad texts were read as a
        // time.
        try {
            doc.clock.get_time();
            ADD_FAILURE() << "no error for " << c.date << " " << c.time;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(c.error, e.what());
        }
    }
}
