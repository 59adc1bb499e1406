/*
 * These tests build DataLineFormatter's column selection from two sets of names, then check the
 * header text, the indexes and date/time flags it reports, and the data lines it formats. Whatever
 * the sets ask for, the SECONDS and NANOSECONDS columns are always chosen, CHK is never chosen
 * from a set but always closes the header, and names not in the column list are ignored. The date
 * and time come from the row's seconds, read in the process's local zone.
 */
#include "datalineformatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/localzone.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The fields of an incoming row arrive in this order, so SECONDS is index 2, NANOSECONDS is index
// 3, CH4 is 5 and TEMP is 8.
const std::vector<std::string> kColumns = {"DATE", "TIME", "SECONDS", "NANOSECONDS", "DIAG",
                                           "CH4",  "MSEC", "CHK",     "TEMP"};

}  // namespace

TEST(DataLineFormatter, StartsWithTheEpochTextsAndNoColumns)
{
    DataLineFormatter formatter;
    EXPECT_EQ("1970-01-01", formatter.Date());
    EXPECT_EQ("00:00:00", formatter.Time());
    EXPECT_EQ("DATAH\tCHK\n", formatter.FormatHeaderLine());
    EXPECT_EQ(DataLineFormatter::kNoColumn, formatter.SecondsColumn());
}

// DATE appears in the header but not among the selected indexes: it is reported through HasDate
// and made from the seconds, not copied from the row.
TEST(DataLineFormatter, SelectsColumnsOfEitherSetWithTheTimeAlwaysAndNeverTheChecksum)
{
    DataLineFormatter formatter;
    EXPECT_EQ("DATAH\tSECONDS\tNANOSECONDS\tCHK\n", formatter.SetColumnNames(kColumns));
    EXPECT_EQ("DATAH\tDATE\tSECONDS\tNANOSECONDS\tCH4\tCHK\n",
              formatter.SetFirstSet({"CH4", "DATE", "PRESSURE"}));
    EXPECT_EQ("DATAH\tDATE\tSECONDS\tNANOSECONDS\tCH4\tTEMP\tCHK\n",
              formatter.SetSecondSet({"TEMP", "MSEC", "CHK"}));
    EXPECT_THAT(formatter.Selected(), ElementsAre(2u, 3u, 5u, 8u));
    EXPECT_EQ(2u, formatter.SecondsColumn());
    EXPECT_EQ(3u, formatter.NanosecondsColumn());
    EXPECT_TRUE(formatter.HasDate());
    EXPECT_FALSE(formatter.HasTime());

    // Replacing a set drops what only it selected.
    EXPECT_EQ("DATAH\tTIME\tSECONDS\tNANOSECONDS\tTEMP\tCHK\n", formatter.SetFirstSet({"TIME"}));
}

TEST(DataLineFormatter, DataLineFollowsTheSecondsWithABlankPaddedChecksum)
{
    // The zone is fixed so that the expected date and time do not depend on the host's zone.
    LocalZone utc("UTC0");
    DataLineFormatter formatter;
    formatter.SetColumnNames(kColumns);
    formatter.SetFirstSet({"CH4", "DATE"});
    formatter.SetSecondSet({"TEMP"});

    EXPECT_EQ("DATA\t2023-11-14\t1700000000\t5\t1.98\t23.5\t237\n",
              formatter.FormatDataLine({"x", "y", "1700000000", "5", "0", "1.98", "12", "99", "23.5"}));
    // Time() follows the seconds of the last line even though TIME is not a selected column:
    // 1700000000 reads as 22:13:20 UTC.
    EXPECT_EQ("22:13:20", formatter.Time());
    // A short row leaves its missing column empty; the sum 37 is padded.
    EXPECT_EQ("DATA\t2023-11-14\t1700000000\t5\t1.98\t\t 37\n",
              formatter.FormatDataLine({"x", "y", "1700000000", "5", "0", "1.98", "12", "99"}));
    // Seconds that do not read as a number leave the date as it was.
    EXPECT_EQ("DATA\t2023-11-14\tsoon\t\t\t\t247\n", formatter.FormatDataLine({"", "", "soon"}));
}
