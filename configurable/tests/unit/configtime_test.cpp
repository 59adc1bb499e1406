// Date and time leaves.
#include <sstream>

#include <gtest/gtest.h>

#include "configbuiltin.h"
#include "test_tree.h"

namespace {

// The same direct read as in the builtin tests, with the fail bit returned through an optional
// pointer.
std::string ReadError(Configurable& element, const std::string& text, bool* failed = nullptr)
{
    std::istringstream in(text);
    std::ostringstream err;
    element.read_value(in, err);
    if (failed) *failed = in.fail();
    return err.str();
}

TEST(ConfigTimeTest, HourMinutes)
{
    // The value is seconds held in a Timestamp; 1800 seconds is written as "00:30".
    ConfigurableTime_HourMinutes on("on", Timestamp(1800));
    EXPECT_EQ(ValueOf(on), "00:30");
    // Cases share one leaf. "07:05" is 7*3600+5*60 = 25500 seconds. "25:00" keeps 90000 seconds
    // but is written as "01:00", the hour of the day. A refused text keeps the previous value:
    // "7-05" reports an error without failing the stream, while "junk" and "12" fail it. Spaces
    // around the colon and trailing text are accepted.
    const struct {
        const char* text;
        double seconds;
        const char* written;
        const char* error;
        bool failed;
    } cases[] = {
        {"07:05", 25500, "07:05", "", false},
        {"25:00", 90000, "01:00", "", false},
        {"7-05", 90000, "01:00", "unable to read time (should be HH:MM)\n", false},
        {"junk", 90000, "01:00", "unable to read time (should be HH:MM)\n", true},
        {"12", 90000, "01:00", "unable to read time (should be HH:MM)\n", true},
        {"12 : 30", 45000, "12:30", "", false},
        {"07:05xyz", 25500, "07:05", "", false},
        // No count of hours overflows. Beyond the calendar's last second the
        // fields written are those of that second.
        {"2147483647:59", 2147483647.0 * 3600 + 59 * 60, "06:28", "", false},
        {"99999999999:00", 2147483647.0 * 3600 + 59 * 60, "06:28", "unable to read time (should be HH:MM)\n",
         true},
        {"-1:00", -3600, "00:00", "", false},
    };
    for (const auto& c : cases) {
        bool failed = false;
        EXPECT_EQ(ReadError(on, c.text, &failed), c.error) << c.text;
        EXPECT_EQ(failed, c.failed) << c.text;
        EXPECT_EQ(on.value().Value(), c.seconds) << c.text;
        EXPECT_EQ(ValueOf(on), c.written) << c.text;
    }

    ConfigurableComposite heater("heater");
    heater.add_child(&on);
    // The doctype query replies with the format the leaf expects rather than a kind name.
    EXPECT_EQ(Request(heater, "<heater><on>&query_doctype_item;</on></heater>"), "{HH:MM}");
}

TEST(ConfigTimeTest, TimeDateAndYearMonth)
{
    ConfigurableTime time("time", Timestamp(0));
    // ConfigurableTime needs seconds too, so "12:30" is refused.
    EXPECT_EQ(ReadError(time, "12:30"), "unable to read time (should be HH:MM:SS)\n");
    EXPECT_EQ(ReadError(time, "12:30:59"), "");
    EXPECT_EQ(ValueOf(time), "12:30:59");
    // 45.75 seconds is written as 00:00:45; the fraction is dropped from the text.
    time.set_value(Timestamp(45.75));
    EXPECT_EQ(ValueOf(time), "00:00:45");

    ConfigurableDate date("date", Timestamp(0));
    // Timestamp 0 is written as 1989-01-01, the zero point that the second counts below rely on.
    EXPECT_EQ(ValueOf(date), "1989-01-01");
    EXPECT_EQ(ReadError(date, "2013-05-07"), "");
    EXPECT_EQ(ValueOf(date), "2013-05-07");
    EXPECT_EQ(ReadError(date, "2013/05/07"), "unable to read date (should be YYYY-MM-DD)\n");
    EXPECT_EQ(ValueOf(date), "2013-05-07");

    ConfigurableDate_YearMonth month("month", Timestamp(0));
    EXPECT_EQ(ReadError(month, "2013-05"), "");
    EXPECT_EQ(ValueOf(month), "2013-05");
    // A year-month read sets the day to the first of the month.
    EXPECT_EQ(month.value().Day(), 1);
    EXPECT_EQ(ReadError(month, "2013"), "unable to read date (should be YYYY-MM)\n");

    std::ostringstream types;
    time.write_type(types) << ' ';
    date.write_type(types) << ' ';
    month.write_type(types);
    EXPECT_EQ(types.str(), "HH:MM:SS YYYY-MM-DD YYYY-MM");
}

TEST(ConfigTimeTest, TimestampTextForm)
{
    ConfigurableTimestamp stamp("time", Timestamp(0));
    EXPECT_EQ(ValueOf(stamp), "1989-01-01 00:00:00");
    // 2000-01-01 is 11 years after 1989-01-01, with leap days in 1992 and 1996: (11*365+2)*86400 =
    // 347068800, plus the half second read.
    EXPECT_EQ(ReadError(stamp, "2000-01-01 00:00:00.5"), "");
    EXPECT_EQ(stamp.value().Value(), 347068800.5);
    // A date alone is accepted and means midnight: 364 days * 86400 = 31449600.
    EXPECT_EQ(ReadError(stamp, "1989-12-31"), "");
    EXPECT_EQ(stamp.value().Value(), 31449600);
    EXPECT_EQ(ValueOf(stamp), "1989-12-31 00:00:00");
    bool failed = false;
    EXPECT_EQ(ReadError(stamp, "yesterday", &failed), "unable to read Timestamp\n");
    EXPECT_TRUE(failed);
    EXPECT_EQ(stamp.value().Value(), 31449600);

    std::ostringstream quoted;
    // FormatWord sets a setting held by this stream, so only writes to it get the quoted form.
    Timestamp::FormatWord(quoted) = Timestamp::kQuoted;
    stamp.write_value(quoted);
    EXPECT_EQ(quoted.str(), "\"1989-12-31 00:00:00\"");
    std::ostringstream type;
    stamp.write_type(type);
    EXPECT_EQ(type.str(), "YYYY-MM-DD HH:MM:SS.SS");
}

TEST(ConfigTimeTest, SameValueIsNoChangeAndCopiesKeepEverything)
{
    ChangeCounter listener;
    ConfigurableTime_HourMinutes on("on", Timestamp(1800));
    on.set_listener(&listener);
    // Setting the same 1800, resetting to the equal default and reading "00:30" all leave the
    // listener at zero calls.
    on.set_value(Timestamp(1800));
    on.set_default();
    EXPECT_EQ(ReadError(on, "00:30"), "");
    EXPECT_EQ(listener.changed, 0);
    on.set_value(Timestamp(60));
    EXPECT_EQ(listener.changed, 1);

    ConfigurableTimestamp original("time", Timestamp(5));
    original.set_value(Timestamp(10));
    original.set_changed(false);
    // The copy keeps the default 5 as well as the current 10.
    ConfigurableTimestamp copy(original);
    EXPECT_EQ(copy.name(), "time");
    EXPECT_EQ(copy.value().Value(), 10);
    copy.set_default();
    EXPECT_EQ(copy.value().Value(), 5);

    ConfigurableTimestamp target("target", Timestamp(1));
    // Assignment keeps target's own name but takes the value and the cleared mark.
    target = original;
    EXPECT_EQ(target.name(), "target");
    EXPECT_EQ(target.value().Value(), 10);
    EXPECT_FALSE(target.has_changed());
}

// Only the time kinds are overridden; each accept must reach its own overload.
struct KindVisitor : ConfigurableVisitor {
    std::string seen;
    void visit(ConfigurableTimestamp&) override { seen += "timestamp "; }
    void visit(ConfigurableTime&) override { seen += "time "; }
    void visit(ConfigurableTime_HourMinutes&) override { seen += "hourminutes "; }
    void visit(ConfigurableDate&) override { seen += "date "; }
    void visit(ConfigurableDate_YearMonth&) override { seen += "yearmonth "; }
};

TEST(ConfigTimeTest, AcceptCallsTheOwnVisit)
{
    ConfigurableTimestamp a("a", Timestamp(0));
    ConfigurableTime b("b", Timestamp(0));
    ConfigurableTime_HourMinutes c("c", Timestamp(0));
    ConfigurableDate d("d", Timestamp(0));
    ConfigurableDate_YearMonth e("e", Timestamp(0));
    KindVisitor visitor;
    for (Configurable* element : std::vector<Configurable*>{&a, &b, &c, &d, &e}) element->accept(visitor);
    EXPECT_EQ(visitor.seen, "timestamp time hourminutes date yearmonth ");
}

}  // namespace
