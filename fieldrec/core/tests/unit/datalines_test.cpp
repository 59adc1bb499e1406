// The line formats the daemon sends: checksums, number formats, golden lines.
#include "datalines.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using datalines::Checksum;

TEST(ChecksumTest, SumOfUnsignedBytesModulo256WithThreeDigits)
{
    EXPECT_EQ("005", Checksum(std::string("\x02\x03", 2)));
    EXPECT_EQ("044", Checksum(std::string(3, '\x64')));   // 300
    EXPECT_EQ("000", Checksum(""));
    // Bytes above 127 count as unsigned values on every board.
    EXPECT_EQ("255", Checksum("\xff"));
    EXPECT_EQ("001", Checksum("\xff\x02"));
}

DataRecord Record(int32_t seconds, int32_t nanoseconds, uint32_t diag, std::initializer_list<double> values)
{
    DataRecord record;
    record.seconds = seconds;
    record.nanoseconds = nanoseconds;
    record.diag = diag;
    size_t i = 0;
    for (double v : values)
        record.values[i++] = v;
    return record;
}

TEST(DataLinesTest, GoldenLines)
{
    DataRecord gps = Record(1718454896, 0, 0x80,
                            {47.12345678, 8.123456789012, 1234.56789, 9, 0.9, 48.2, 0.1, 271.5});
    std::string line = "DATAGPS\t1718454896\t0\t128\t47.12345678\t8.12345678901\t1234.57\t9\t0.9\t48.2\t0.1\t271.5\t";
    EXPECT_EQ(line + Checksum(line) + "\n", datalines::GPSLine(gps));

    gps.values[0] = 47.123456789012;
    EXPECT_NE(std::string::npos, datalines::GPSLine(gps).find("\t47.123456789\t"));

    DataRecord sonic = Record(0, 0, 0x40, {0.013, 0.048, 0.008, 346.66, 25.19});
    line = "DATASONIC\t64\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t";
    EXPECT_EQ(line + Checksum(line) + "\n", datalines::SonicLine(sonic));

    DataRecord ch4 = Record(1718454896, 500000000, 0x20, {1.5, 2.0e-7, 1e10, -3});
    line = "DATACH4\t1718454896\t500000000\t32\t1.5\t2e-07\t1e+10\t-3\t0\t0\t0\t0\t0\t0\t";
    EXPECT_EQ(line + Checksum(line) + "\n", datalines::CH4Line(ch4));

    line = "DATA\t2024-06-15\t12:34:56\t1718454896\t0\t224\t47.123456789\t8.12345678901\t1234.57\t9\t0.9\t"
           "48.2\t0.1\t271.5\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t1.5\t2e-07\t1e+10\t-3\t0\t0\t0\t"
           "0\t0\t0\t";
    EXPECT_EQ(line + Checksum(line) + "\n",
              datalines::MergedLine("2024-06-15", "12:34:56", 1718454896, 0, gps, sonic, ch4));

    line = "DATASTAT\t1718454896\t0\t128\t-12\t3\t1\t7.81764e+09\t7.81654e+09\t";
    EXPECT_EQ(line + Checksum(line) + "\n", datalines::StatusLine(gps, -12, 3, 1, 7.81764e9f, 7.81654e9f));
}

TEST(DataLinesTest, LocalDateTime)
{
    setenv("TZ", "UTC", 1);
    tzset();
    std::string date, time;
    datalines::LocalDateTime(1718454896, date, time);
    EXPECT_EQ("2024-06-15", date);
    EXPECT_EQ("12:34:56", time);
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    datalines::LocalDateTime(1718454896, date, time);
    EXPECT_EQ("21:34:56", time);
    unsetenv("TZ");
    tzset();
}

TEST(DataLineFormatterTest, ChosenColumnsOnly)
{
    datalines::DataLineFormatter formatter;
    formatter.SetColumnNames({"SECONDS", "NANOSECONDS", "MSEC", "CH4", "TEMP", "CHK"});
    EXPECT_EQ("DATAH\tSECONDS\tNANOSECONDS\tCHK\n", formatter.FormatHeaderLine());
    EXPECT_EQ("DATAH\tDATE\tSECONDS\tNANOSECONDS\tCH4\tCHK\n", formatter.SetFirstSet({"CH4", "DATE", "CHK"}));
    EXPECT_EQ("DATAH\tDATE\tTIME\tSECONDS\tNANOSECONDS\tCH4\tTEMP\tCHK\n",
              formatter.SetSecondSet({"TEMP", "TIME", "MSEC"}));
    EXPECT_EQ(0, formatter.SecondsColumn());
    EXPECT_EQ(1, formatter.NanosecondsColumn());

    std::string line = "DATA\t1970-01-01\t00:00:00\t5\t6\t1.9\t20\t";
    std::string sum = datalines::Checksum(line);
    std::string padded = sum[0] == '0' ? (sum[1] == '0' ? "  " + sum.substr(2) : " " + sum.substr(1)) : sum;
    EXPECT_EQ(line + padded + "\n", formatter.FormatDataLine({"5", "6", "7", "1.9", "20", "x"}));
    formatter.SetDateTime("2024-06-15", "12:34:56");
    EXPECT_EQ(0u, formatter.FormatDataLine({"5", "6", "7", "1.9", "20", "x"}).find("DATA\t2024-06-15\t12:34:56\t5"));
}

}  // namespace
