// The methane driver's reading of the head's lines: the golden stream in
// tests/data gives exactly the records kept beside it; headers, checksums and
// diagnostic bits case by case.
#include "ch4device.h"

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../common-c++/tests/support/devicetest.h"
#include "../support/fakednssd.h"
#include "../support/fakehead.h"

namespace {

// Keeps every record handed to the listener, in order.
class Records : public CH4DeviceListener {
public:
    void GotCH4Record(const DataRecord& record) override { records.push_back(record); }
    std::vector<DataRecord> records;
};

// Feeds the bytes line by line, as the head connection hands them over.
void Feed(CH4Device& device, const std::string& bytes)
{
    // Each piece ends just after a newline, which stays in the piece; trailing bytes with no
    // newline still go out as a last line.
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        end = end == std::string::npos ? bytes.size() : end + 1;
        device.GotLine(bytes.substr(at, end - at));
        at = end;
    }
}

using fakehead::WithChecksum;

// Fourteen names after DATAH; in this order values[0] through values[9] receive CH4D up to AUX4.
const char kHeader[] =
    "DATAH\tSECONDS\tNANOSECONDS\tDIAG\tCH4D\tCH4\tTEMP\tPRESSURE\tRSSI\tDROPRATE\tAUX1\tAUX2\tAUX3\tAUX4\tCHK\n";

class CH4DeviceTest : public testing::Test {
protected:
    // Built with false, so lines are not echoed to standard output.
    CH4DeviceTest() : device(false) { device.SetListener(&got); }

    CH4Device device;
    Records got;
};

TEST_F(CH4DeviceTest, TheGoldenStreamGivesTheGoldenRecords)
{
    Feed(device, devicetest::DecodeStream(devicetest::ReadFile(STATION_TEST_DIR "/data/head_lines.txt")));
    std::string text;
    for (const DataRecord& record : got.records)
        text += fakehead::RecordText(record) + "\n";
    // The records are compared as text, one RecordText line each, against the file kept beside the
    // stream.
    EXPECT_EQ(devicetest::ReadFile(STATION_TEST_DIR "/data/head_lines.records"), text);
}

TEST(ParseDecimalTest, Cases)
{
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"044", 44}, {"255", 255}, {" 7x", 7}, {"\t12", 12}, {"x12", 0}, {"", 0},
                 {"-3", -3}, {"+9", 9}, {"\r\n", 0}, {"99999999999", 2147483647}};
    // Blanks and a sign before the digits are taken, reading stops at the first non-digit, no
    // digits give 0, and a value past the int range gives 2147483647.
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(c.value, ParseDecimal(text.data(), text.data() + text.size())) << '"' << c.text << '"';
    }
    const std::string bounded = "12345";
    // The end pointer bounds the read, so only 123 of 12345 is parsed.
    EXPECT_EQ(123, ParseDecimal(bounded.data(), bounded.data() + 3));
}

TEST_F(CH4DeviceTest, TheChecksumIsTheByteSumBeforeTheLastFourBytes)
{
    device.GotLine(kHeader);
    std::string body = "DATA\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\t";
    const std::string good = WithChecksum(body);
    std::string off = good;
    // The digit before the newline is changed, 9 wrapping to 0, so only the checksum is wrong and
    // the line must be dropped.
    off[off.size() - 2] = static_cast<char>(off[off.size() - 2] == '9' ? '0' : off[off.size() - 2] + 1);
    device.GotLine(off);
    EXPECT_TRUE(got.records.empty());
    device.GotLine(good);
    ASSERT_EQ(1u, got.records.size());
    EXPECT_EQ(1, got.records[0].seconds);
    EXPECT_EQ(2, got.records[0].nanoseconds);
    // values[0] is CH4D, fourth in kHeader, and values[9] is AUX4.
    EXPECT_EQ(4, got.records[0].values[0]);
    EXPECT_EQ(13, got.records[0].values[9]);

    // "DATA" and two tabs add up to 300, which the digits 044 stand for.
    got.records.clear();
    device.GotLine("DATAH\tCHK\n");
    // 300 minus 256 is 44, so the sum is taken modulo 256 and 045 is one too many.
    device.GotLine("DATA\t\t045\n");
    EXPECT_TRUE(got.records.empty());
    device.GotLine("DATA\t\t044\n");
    ASSERT_EQ(1u, got.records.size());
}

TEST_F(CH4DeviceTest, DiagnosticBitsFollowTheNamesOfTheLastDiagHeader)
{
    device.GotLine("DATAH\tDIAG\tCH4\tCHK\n");
    device.GotLine("DATADIAGH\tBADTEMP\tUNUSED\tNOSIGNAL\n");
    // Bit 0, BADTEMP, gives 0x20 and bit 2, NOSIGNAL, gives 0x220, which already holds 0x20, so 5
    // also gives 0x220; UNUSED at bit 1 adds nothing, so 2 gives 0.
    for (const auto& [diag, expected] : std::vector<std::pair<const char*, uint32_t>>{
             {"1", 0x20}, {"4", 0x220}, {"5", 0x220}, {"2", 0}, {"0", 0}}) {
        got.records.clear();
        device.GotLine(WithChecksum(std::string("DATA\t") + diag + "\t1.5\t"));
        ASSERT_EQ(1u, got.records.size()) << diag;
        EXPECT_EQ(expected, got.records[0].diag) << diag;
        // No SECONDS or NANOSECONDS column: time 0; CH4 read, the rest missing.
        EXPECT_EQ(0, got.records[0].seconds);
        EXPECT_EQ(1.5, got.records[0].values[1]);
        EXPECT_EQ(CH4Device::kMissing, got.records[0].values[0]);
    }
}

TEST_F(CH4DeviceTest, ANameListedTwiceKeepsItsLaterPositionBeyondTheValuesRead)
{
    device.GotLine("DATAH\tSECONDS\tNANOSECONDS\tDIAG\tCH4D\tCH4\tTEMP\tPRESSURE\tRSSI\tDROPRATE\tAUX1\tAUX2"
                   "\tAUX3\tAUX4\tCHK\tCH4\n");
    // 14 distinct names: 14 words are read, CH4 at 14 lies beyond them.
    device.GotLine(WithChecksum("DATA\t5\t6\t0\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t"));
    ASSERT_EQ(1u, got.records.size());
    // CH4D at column 3 gets 1 and TEMP at column 5 gets 3; the 2 at column 4, CH4's first place,
    // is used for nothing.
    EXPECT_EQ(1, got.records[0].values[0]);
    EXPECT_EQ(CH4Device::kMissing, got.records[0].values[1]);
    EXPECT_EQ(3, got.records[0].values[2]);
}

TEST_F(CH4DeviceTest, EveryConnectionLearnsItsColumnsAndDiagnosticsAfresh)
{
    // The first head: CH4D before CH4, TEMP before PRESSURE, BADTEMP bit 1.
    device.GotConnected("first");
    device.GotLine("DATAH\tSECONDS\tNANOSECONDS\tDIAG\tCH4D\tCH4\tTEMP\tPRESSURE\tCHK\n");
    device.GotLine("DATADIAGH\tBADTEMP\n");
    // DIAG 1 with BADTEMP at bit 0 gives diag 32 in the first expected record.
    device.GotLine(WithChecksum("DATA\t10\t0\t1\t1.5\t2.5\t20\t1000\t"));
    ASSERT_EQ(1u, got.records.size());

    // The second head sends its data before its headers: nothing is read
    // with the first head's columns or bits.
    device.GotDisconnected();
    device.GotConnecting();
    device.GotConnected("second");
    // The reconnect clears the first head's columns, so this line finds no header and gives no
    // record.
    device.GotLine(WithChecksum("DATA\t11\t0\t1\t2.6\t1.6\t990\t21\t"));
    EXPECT_EQ(1u, got.records.size());
    device.GotLine("DATAH\tSECONDS\tNANOSECONDS\tDIAG\tCH4\tCH4D\tPRESSURE\tTEMP\tCHK\n");
    // The new header puts CH4 before CH4D and PRESSURE before TEMP, and the record follows it;
    // with no DATADIAGH since the reconnect, DIAG 1 gives diag 0.
    device.GotLine(WithChecksum("DATA\t12\t0\t1\t2.7\t1.7\t980\t22\t"));
    ASSERT_EQ(2u, got.records.size());

    // Values never given print as -999.9.
    const std::string expected[] = {
        "seconds=10 nanoseconds=0 diag=32 ch4d=1.5 ch4=2.5 temp=20 pressure=1000 rssi=-999.9 droprate=-999.9 "
        "aux1=-999.9 aux2=-999.9 aux3=-999.9 aux4=-999.9",
        "seconds=12 nanoseconds=0 diag=0 ch4d=1.7 ch4=2.7 temp=22 pressure=980 rssi=-999.9 droprate=-999.9 "
        "aux1=-999.9 aux2=-999.9 aux3=-999.9 aux4=-999.9",
    };
    for (size_t i = 0; i < got.records.size(); ++i)
        EXPECT_EQ(expected[i], fakehead::RecordText(got.records[i]));
}

TEST_F(CH4DeviceTest, NoRecordWithoutAColumnHeaderOrWithoutAListener)
{
    const std::string line = WithChecksum("DATA\t1\t2\t0\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t");
    device.GotLine(line);
    EXPECT_TRUE(got.records.empty());

    // Without a listener not even the header is taken.
    device.SetListener(nullptr);
    device.GotLine(kHeader);
    // The header sent with no listener was dropped, and SetListener here returns nullptr, the
    // listener set before it.
    EXPECT_EQ(nullptr, device.SetListener(&got));
    device.GotLine(line);
    // Without a header the line still gives nothing until kHeader is sent again.
    EXPECT_TRUE(got.records.empty());
    device.GotLine(kHeader);
    device.GotLine(line);
    EXPECT_EQ(1u, got.records.size());
}

TEST(CH4DeviceVerbose, EchoesEveryLineEvenWithoutAListener)
{
    const std::string data = WithChecksum("DATA\t7\t1.25\t");
    // The three checksum digits follow the twelve bytes of the body; stoi and to_string drop
    // leading zeros, as the echo writes the number.
    const std::string chk = std::to_string(std::stoi(data.substr(12, 3)));
    std::ostringstream output;
    // Standard output goes to the string stream until restored; the device lives in the inner
    // block, so it is gone before cout gets its buffer back.
    std::streambuf* saved = std::cout.rdbuf(output.rdbuf());
    {
        CH4Device device(true);
        // Echoed although no listener is set yet.
        device.GotLine("<ack/>\n");
        Records got;
        device.SetListener(&got);
        device.GotLine("DATAH\tSECONDS\tCH4\tCHK\n");
        device.GotLine("DATADIAGH\tBADTEMP\n");
        device.GotLine(data);
    }
    std::cout.rdbuf(saved);
    // Each line is echoed after "CH4: " with its own newline plus one more; headers are followed
    // by their names in sorted order, data lines by the parsed fields and the diagnostic names.
    EXPECT_EQ("CH4: <ack/>\n\n"
              "CH4: DATAH\tSECONDS\tCH4\tCHK\n\nCH4=1\nCHK=2\nSECONDS=0\n"
              "CH4: DATADIAGH\tBADTEMP\n\nBADTEMP=1\n"
              "CH4: " + data + "\nCH4: CH4=1.25 CHK=" + chk + " SECONDS=7 BADTEMP=0\n",
              output.str());
}

}  // namespace
