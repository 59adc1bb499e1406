/*
 * Tests for the calibration history: a reply with records replaces the whole history under the
 * reply's own tags and order, keep_records and trim_history thin it to the records matching the
 * last zero and span times, and same_child compares records by time alone. Records and RecordXML
 * turn a history into compact text and a record into request text for these checks.
 */
#include "config5630cal.h"

#include <gtest/gtest.h>

#include "doc5630testing.h"

namespace {

// A Timestamp on the given day and hour of one fixed month, minutes and seconds zero.
Timestamp At(int day, int hour)
{
    return Timestamp().Set(2014, 3, day, hour, 0, 0);
}

// Tag, time and type of each record, and the zero and span values.
std::string Records(const ConfigCalHistory& history)
{
    std::ostringstream out;
    out << xml_indent(false);
    // Each child is cast to ConfigCalRecord by reference, so a child of another type throws
    // bad_cast; the time is written as its number, matching expected strings built from Value().
    for (const Configurable* child : history.children()) {
        const ConfigCalRecord& record = dynamic_cast<const ConfigCalRecord&>(*child);
        out << record.name() << '|' << record.time.value().Value() << '|' << record.type.value() << '|'
            << record.ch4zero.value() << '|' << record.ch4span.value() << ';';
    }
    return out.str();
}

std::string RecordXML(const char* tag, Timestamp time, const char* type, const char* zero)
{
    std::ostringstream out;
    // No ch4span element is written, so records read from it keep span 1, as the query below
    // shows.
    out << '<' << tag << "><time>" << time << "</time><type>" << type << "</type><ch4zero>" << zero
        << "</ch4zero></" << tag << '>';
    return out.str();
}

}  // namespace

class Config5630CalTest : public CfgTestDocFixture {};

TEST_F(Config5630CalTest, RepliesReplaceTheHistory)
{
    Doc5630 doc;
    ConfigCalHistory& history = doc.config().cal.history;
    EXPECT_EQ("", Nv(doc, "<cal><history>" + RecordXML("a", At(1, 1), "CH4 Zero", "0.1") +
                              RecordXML("b", At(2, 1), "CH4 Span", "0.2") + RecordXML("c", At(3, 1), "", "0.3") +
                              "</history></cal>"));
    // One child per record; the third has an empty type, written back as an empty element.
    EXPECT_EQ(3u, history.children().size());
    // Written back in the reply's order, under the reply's tags.
    EXPECT_EQ("<a><time>2014-03-01 01:00:00</time><type>CH4 Zero</type><ch4zero>0.1</ch4zero>"
              "<ch4span>1</ch4span></a><b><time>2014-03-02 01:00:00</time><type>CH4 Span</type>"
              "<ch4zero>0.2</ch4zero><ch4span>1</ch4span></b><c><time>2014-03-03 01:00:00</time><type/>"
              "<ch4zero>0.3</ch4zero><ch4span>1</ch4span></c>",
              Nv(doc, "<cal><history>&query_item;</history></cal>"));

    doc.set_changed(false);
    // A later reply with one record replaces the three rather than adding to them, and marks the
    // cal branch.
    Nv(doc, "<cal><history>" + RecordXML("record", At(4, 1), "CH4 Span", "0") + "</history></cal>");
    EXPECT_EQ(1u, history.children().size());
    EXPECT_TRUE(doc.config().cal.has_changed());
}

TEST_F(Config5630CalTest, KeepRecordsLeavesTheLastMatchingSpanThenZero)
{
    struct Case {
        const char* name;
        Timestamp zero_time;
        Timestamp span_time;
        const char* kept;
    };
    const double t1 = At(1, 1).Value();
    const double t2 = At(2, 1).Value();
    std::ostringstream expect_both;
    // Built through a stream so times print as Records prints them; s is the span at its time and
    // z2 the later of the two zeros at theirs.
    expect_both << "s|" << t2 << "|CH4 Span|0.2|1;z2|" << t1 << "|CH4 Zero done|0.3|1;";
    const std::string both = expect_both.str();
    std::ostringstream expect_zero;
    expect_zero << "z2|" << t1 << "|CH4 Zero done|0.3|1;";
    const std::string zero_only = expect_zero.str();
    // e has an empty type and is never kept; z2 counts as a zero despite its longer type; with the
    // times swapped each time meets only records of the other kind, so nothing stays.
    const Case cases[] = {
        {"both kinds", At(1, 1), At(2, 1), both.c_str()},
        {"span time unmatched", At(1, 1), At(9, 9), zero_only.c_str()},
        {"nothing matches", At(9, 9), At(9, 9), ""},
        // The time of a record of the other kind does not count.
        {"times swapped", At(2, 1), At(1, 1), ""},
    };
    for (const Case& c : cases) {
        Doc5630 doc;
        ConfigCalHistory& history = doc.config().cal.history;
        Nv(doc, "<cal><history>" + RecordXML("z1", At(1, 1), "CH4 Zero", "0.1") +
                    RecordXML("s", At(2, 1), "CH4 Span", "0.2") + RecordXML("z2", At(1, 1), "CH4 Zero done", "0.3") +
                    RecordXML("e", At(1, 1), "", "0.4") + "</history></cal>");
        doc.set_changed(false);
        history.keep_records(c.zero_time, c.span_time);
        EXPECT_EQ(c.kept, Records(history)) << c.name;
        // Every case removes at least one record, so each marks the history and the document.
        EXPECT_TRUE(history.has_changed()) << c.name;
        EXPECT_TRUE(doc.has_changed()) << c.name;
    }
}

TEST_F(Config5630CalTest, KeptRecordsKeepTheirFlagsAndTypes)
{
    ConfigCal cal;
    ConfigCalRecord* record = new ConfigCalRecord(At(5, 5), "CH4 Span", 0.5f, 1.25f);
    cal.history.add_child(record);
    // A standalone ConfigCal whose ch4lastspan equals this record's time, so trimming keeps the
    // record.
    cal.ch4lastspan.set_value(At(5, 5));
    cal.set_changed(false);
    cal.trim_history();
    ASSERT_EQ(1u, cal.history.children().size());
    const ConfigCalRecord& kept = dynamic_cast<const ConfigCalRecord&>(*cal.history.children().front());
    EXPECT_EQ("record", kept.name());
    EXPECT_EQ(1.25f, kept.ch4span.value());
    // Values given at construction are also the defaults.
    const_cast<ConfigCalRecord&>(kept).set_default();
    EXPECT_EQ("CH4 Span", kept.type.value());
    EXPECT_EQ(0.5f, kept.ch4zero.value());
    EXPECT_EQ(&cal.history, kept.parent());
}

TEST_F(Config5630CalTest, TrimmingAnEmptyHistoryMarksNothing)
{
    ConfigCal cal;
    cal.set_changed(false);
    cal.trim_history();
    EXPECT_TRUE(cal.history.children().empty());
    // Nothing was removed, so the branch stays unmarked.
    EXPECT_FALSE(cal.has_changed());
}

TEST_F(Config5630CalTest, RecordsAreTheSameWhenTheirTimesAre)
{
    ConfigCalHistory history;
    ConfigCalRecord zero(At(1, 1), "CH4 Zero", 0, 1);
    ConfigCalRecord span(At(1, 1), "CH4 Span", 2, 3);
    ConfigCalRecord later(At(1, 2), "CH4 Zero", 0, 1);
    // Zero and span differ in type and values yet count as the same child because their times
    // match; one hour apart they do not.
    EXPECT_TRUE(history.same_child(&zero, &span));
    EXPECT_FALSE(history.same_child(&zero, &later));
}
