#include "datalines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../../common-c++/tests/support/devicetest.h"
#include "../support/localzone.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace datalines;

namespace {

// Values after the ones given keep whatever a default record holds, so a short list still fills a
// full line.
DataRecord Record(int32_t seconds, int32_t nanoseconds, uint32_t diag,
                  const std::vector<double>& values)
{
    DataRecord record;
    record.seconds = seconds;
    record.nanoseconds = nanoseconds;
    record.diag = diag;
    for (size_t i = 0; i < values.size(); ++i)
        record.values[i] = values[i];
    return record;
}

// 2023-11-14 22:13:20 UTC
constexpr int32_t kSecond = 1700000000;

// The records behind the golden lines in tests/data/records.lines.
DataRecord GoldenGPS()
{
    // The GPS values in the order the GPS line prints them: latitude, longitude and altitude come
    // first (fields 4 to 6).
    return Record(kSecond, 0, 0x80,
                  {47.12345678, -122.123456789012, 1234.56789, 9, 0.9, -17.3, 0.514444, 271.5});
}
DataRecord GoldenSonic()
{
    // A sonic record carries no time of its own: its line starts with the diag word and has no
    // SECONDS column.
    return Record(0, 0, 0x40, {-1.234, 0.048, 0.008, 346.66, 25.19, 0, 0, 0, 0, 1e-05});
}
DataRecord GoldenCH4()
{
    return Record(kSecond, 0, 0x220,
                  {1.2345678, 1.98765, 23.5, 1013.25, 45, 0.5, -999.9, -999.9, -999.9, -999.9});
}
// In microseconds truncated toward zero, -1999 ns prints as -1 and 25999 ns as 25 in the status
// line.
StatusFigures GoldenFigures()
{
    StatusFigures figures;
    figures.last_sample_ns = -1999;
    figures.pair_minimum_ns = 25999;
    figures.usb_state = 1;
    figures.capacity = 7.81764e9f;
    figures.freespace = 7816540000.0f;
    return figures;
}

}  // namespace

// Each case's three digits are the byte sum mod 256, with zero padding: two bytes of 150 make 300,
// which gives 044. FinishLine must append exactly those digits and a newline.
TEST(DataLineChecksum, SumsUnsignedBytesModulo256)
{
    struct Case {
        std::string bytes;
        const char* chk;
    } const cases[] = {
        {"", "000"},
        {"\x05", "005"},
        {std::string(2, '\x96'), "044"},    // 150 + 150 = 300
        {"\xff", "255"},
        {"\x80\x80", "000"},                // would be -256 with signed bytes
        {"\xff\x01\x02", "002"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.chk, Checksum(c.bytes)) << "bytes of length " << c.bytes.size();
        std::string line = c.bytes;
        FinishLine(line);
        EXPECT_EQ(c.bytes + c.chk + "\n", line);
    }
}

// The sum covers every byte before the checksum, including the tab that precedes it. The checksum
// field is three digits plus a newline.
TEST(DataLineChecksum, CoversEverythingUpToTheTabBeforeIt)
{
    const std::string line = SonicLine(GoldenSonic());
    // The index just after the last tab, where the checksum begins.
    const size_t chk = line.rfind('\t') + 1;
    unsigned sum = 0;
    for (size_t i = 0; i < chk; ++i)
        sum += static_cast<unsigned char>(line[i]);
    EXPECT_EQ(sum % 256, std::stoul(line.substr(chk)));
    EXPECT_EQ(4u, line.size() - chk);   // three digits and "\n"
}

// Any change to a header's text must be made in tests/data/headers.txt as well, in this order.
TEST(DataLineHeaders, MatchTheGoldenTexts)
{
    const std::string all = std::string(kDataHeader) + kDiagHeader + kGPSHeader +
                            kSonicHeader + kCH4Header + kStatusHeader +
                            kDataClockHeader;
    EXPECT_EQ(devicetest::ReadFile(STATION_TEST_DIR "/data/headers.txt"), all);
}

// Every data line has as many fields as its header names columns.
TEST(DataLineHeaders, NameEveryFieldOfTheirLines)
{
    const DataRecord gps = GoldenGPS();
    const DataRecord sonic = GoldenSonic();
    const DataRecord ch4 = GoldenCH4();
    // Every line is paired with its header. The merged line uses the date and time texts given to
    // it, so no zone is needed here.
    const struct {
        const char* header;
        std::string line;
    } pairs[] = {
        {kDataHeader, MergedLine("2023-11-14", "22:13:20", kSecond, 0, gps, sonic, ch4)},
        {kGPSHeader, GPSLine(gps)},
        {kSonicHeader, SonicLine(sonic)},
        {kCH4Header, CH4Line(ch4)},
        {kStatusHeader, StatusLine(gps, GoldenFigures())},
    };
    for (const auto& pair : pairs) {
        const std::vector<std::string> names = devicetest::TabFields(pair.header);
        const std::vector<std::string> fields = devicetest::TabFields(pair.line);
        // An ASSERT, so that a count mismatch stops before names.back() and the index checks below
        // run.
        ASSERT_EQ(names.size(), fields.size()) << pair.header;
        // A header's tag is its line's tag followed by "H", so DATA pairs with DATAH.
        EXPECT_EQ(names[0], fields[0] + "H");
        EXPECT_EQ("CHK", names.back());
    }
}

// The diag header has its tag plus 16 names. Entry i names bit 0x8000 >> i, so entry 0 is 0x8000
// and entry 15 is 0x0001.
TEST(DataLineDiag, BitNamesFollowTheDiagHeaderFromTheTopBitDown)
{
    const std::vector<std::string> columns = devicetest::TabFields(kDiagHeader);
    ASSERT_EQ(17u, columns.size());
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(0x8000u >> i, kDiagBitNames[i].bit);
        EXPECT_EQ(columns[i + 1], kDiagBitNames[i].name);
    }
}

TEST(DataLineDiag, DriverBitsCarryTheirNames)
{
    // Returns an empty string for a bit no entry names, so a missing name fails the comparison
    // rather than crashing.
    auto name_of = [](uint32_t bit) -> std::string {
        for (const DiagBitName& entry : kDiagBitNames)
            if (entry.bit == bit)
                return entry.name;
        return "";
    };
    EXPECT_EQ("NO_GPS", name_of(kDiagNoGps));
    EXPECT_EQ("NO_SONIC", name_of(kDiagNoSonic));
    EXPECT_EQ("NO_METHANE", name_of(kDiagNoMethane));
    EXPECT_EQ("NO_USB_STORAGE", name_of(kDiagNoUsbStorage));
    EXPECT_EQ("GPS_LOC_INVALID", name_of(kDiagGpsLocInvalid));
    EXPECT_EQ("SONIC_FAIL", name_of(kDiagSonicFail));
    EXPECT_EQ("METHANE_FAIL", name_of(kDiagMethaneFail));
    EXPECT_EQ("GPS_NO_DGPS", name_of(kDiagGpsNoDgps));
    EXPECT_EQ("SONIC_WARN", name_of(kDiagSonicWarn));
    EXPECT_EQ("METHANE_WARN", name_of(kDiagMethaneWarn));
}

// The merged line's DIAG (field 5) is the OR of the three records' words: 2176 | 64 | 544 = 2784.
// Every other line prints only its own record's word, and the status line prints the GPS record's
// word.
TEST(DataLineDiag, DataLineOrsTheThreeWordsAndOthersKeepTheirOwn)
{
    const DataRecord gps = Record(kSecond, 0, kDiagGpsLocInvalid | kDiagGpsNoDgps, {});
    const DataRecord sonic = Record(0, 0, kDiagSonicWarn, {});
    const DataRecord ch4 = Record(kSecond, 0, kDiagMethaneFail | kDiagMethaneWarn, {});
    EXPECT_EQ("2784", devicetest::TabFields(MergedLine("d", "t", kSecond, 0, gps, sonic, ch4))[5]);
    EXPECT_EQ("2176", devicetest::TabFields(GPSLine(gps))[3]);
    EXPECT_EQ("64", devicetest::TabFields(SonicLine(sonic))[1]);
    EXPECT_EQ("544", devicetest::TabFields(CH4Line(ch4))[3]);
    EXPECT_EQ("2176", devicetest::TabFields(StatusLine(gps, StatusFigures()))[3]);
    // The whole unsigned range, never a negative number.
    EXPECT_EQ("4294967295", devicetest::TabFields(SonicLine(Record(0, 0, 0xffffffffu, {})))[1]);
}

// UTC keeps LocalDateTime at 2023-11-14 22:13:20 for kSecond, the date and time the golden merged
// line holds.
TEST(DataLineRecords, MatchTheGoldenLines)
{
    LocalZone utc("UTC0");
    const DataRecord gps = GoldenGPS();
    const DataRecord sonic = GoldenSonic();
    const DataRecord ch4 = GoldenCH4();
    std::string date, time;
    ASSERT_TRUE(LocalDateTime(kSecond, date, time));
    const std::string made = GPSLine(gps) + SonicLine(sonic) + CH4Line(ch4) +
                             StatusLine(gps, GoldenFigures()) +
                             MergedLine(date, time, kSecond, 0, gps, sonic, ch4);
    EXPECT_EQ(devicetest::ReadFile(STATION_TEST_DIR "/data/records.lines"), made);
}

// Latitude and longitude print with 12 significant digits and altitude with 6, dropping trailing
// zeros and switching to exponent form for very small or large values: 179.999999999999 rounds to
// "180" and 123456789 becomes "1.23457e+08". The merged line must carry the same texts in its
// fields 6 to 8.
TEST(DataLineNumbers, PositionHasTwelveDigitsAndOtherValuesSix)
{
    struct Case {
        double latitude, longitude, altitude;
        const char *lat, *lon, *alt;
    } const cases[] = {
        {47.12345678, 8.5, 1234.56789, "47.12345678", "8.5", "1234.57"},
        {47.123456789012, -122.123456789012, 0.0, "47.123456789", "-122.123456789", "0"},
        {-0.000012345678901, 179.999999999999, 123456789.0, "-1.2345678901e-05", "180",
         "1.23457e+08"},
    };
    for (const Case& c : cases) {
        const DataRecord gps = Record(kSecond, 0, 0, {c.latitude, c.longitude, c.altitude});
        const std::vector<std::string> gps_line = devicetest::TabFields(GPSLine(gps));
        EXPECT_EQ(c.lat, gps_line[4]);
        EXPECT_EQ(c.lon, gps_line[5]);
        EXPECT_EQ(c.alt, gps_line[6]);
        const std::vector<std::string> data_line =
            devicetest::TabFields(MergedLine("d", "t", kSecond, 0, gps, DataRecord(), DataRecord()));
        EXPECT_EQ(c.lat, data_line[6]);
        EXPECT_EQ(c.lon, data_line[7]);
        EXPECT_EQ(c.alt, data_line[8]);
    }
}

// Drift fields are nanoseconds over 1000, truncated toward zero: 1999 gives 1, -999 gives 0 and
// -300000000 gives -300000. The record's own nanoseconds (500 here) are not printed.
TEST(DataLineStatus, DriftInMicrosecondsAndDiskFiguresInSixDigits)
{
    struct Case {
        int32_t last, minimum;
        const char *drift, *min_drift;
    } const cases[] = {
        {1999, -1999, "1", "-1"},
        {999, -999, "0", "0"},
        {-300000000, 25000, "-300000", "25"},
    };
    for (const Case& c : cases) {
        StatusFigures figures;
        figures.last_sample_ns = c.last;
        figures.pair_minimum_ns = c.minimum;
        const std::vector<std::string> fields =
            devicetest::TabFields(StatusLine(Record(kSecond, 500, 0, {}), figures));
        EXPECT_EQ(c.drift, fields[4]);
        EXPECT_EQ(c.min_drift, fields[5]);
        EXPECT_EQ("0", fields[2]) << "the status line's nanoseconds are always 0";
    }
    StatusFigures disk;
    disk.usb_state = 2;
    disk.capacity = 1000.0f;
    disk.freespace = 7816540000.0f;
    const std::vector<std::string> fields = devicetest::TabFields(StatusLine(DataRecord(), disk));
    // Fields 6 to 8, just before CHK: the USB state, then capacity and free space with 6
    // significant digits.
    EXPECT_THAT(std::vector<std::string>(fields.begin() + 6, fields.end() - 1),
                ElementsAre("2", "1000", "7.81654e+09"));
}

// A record with fewer values than the line has columns is padded out, so the field count still
// matches the header.
TEST(DataLineRecords, ARecordWithFewerValuesKeepsItsColumns)
{
    const DataRecord short_record(3);
    EXPECT_EQ(devicetest::TabFields(kSonicHeader).size(), devicetest::TabFields(SonicLine(short_record)).size());
    EXPECT_EQ(devicetest::TabFields(kCH4Header).size(), devicetest::TabFields(CH4Line(short_record)).size());
    EXPECT_EQ(devicetest::TabFields(kGPSHeader).size(), devicetest::TabFields(GPSLine(DataRecord(0))).size());
}

namespace {

// The central object's side: every call noted, in order.
class RecordingOutput : public DataLines::Output {
public:
    // The limit is part of the recorded text, so DataLinesSent only finds lines sent with the
    // limit 1048576.
    void SendToAll(const std::string& line, size_t limit) override
    {
        events.push_back("all " + std::to_string(limit) + " " + line);
    }
    void SendToStatusClients(const std::string& line) override { events.push_back("stat " + line); }
    StatusFigures GetStatusFigures() override { return figures; }
    void SetSimulatorTime(int32_t seconds, int32_t nanoseconds) override
    {
        events.push_back("sim " + std::to_string(seconds) + " " + std::to_string(nanoseconds));
    }
    void SetLogDateTime(const std::string& date, const std::string& time) override
    {
        events.push_back("date " + date + " " + time);
    }
    void WriteLogRecord(const std::string& line, int32_t seconds) override
    {
        events.push_back("log " + std::to_string(seconds) + " " + line);
    }

    // The DATA lines sent to the clients.
    std::vector<std::string> DataLinesSent() const
    {
        std::vector<std::string> lines;
        for (const std::string& event : events)
            if (event.compare(0, 17, "all 1048576 DATA\t") == 0)
                lines.push_back(event.substr(12));
        return lines;
    }
    // Returns the calls so far and empties the list, so the next expectation sees only new calls.
    std::vector<std::string> Take()
    {
        std::vector<std::string> taken;
        taken.swap(events);
        return taken;
    }

    StatusFigures figures;
    std::vector<std::string> events;
};

class MergeTest : public ::testing::Test {
protected:
    // sonic selects the sonic mode in which SonicModeTest runs. Debug output is off here.
    explicit MergeTest(bool sonic = false) : lines(output, sonic, false, debug) {}

    // GPS records get diag 0x80 and methane records 0x20, each with one value, so a test can tell
    // from a line which record it used.
    void GPS(int32_t seconds, int32_t nanoseconds, double latitude = 47.5)
    {
        lines.GotGPSRecord(Record(seconds, nanoseconds, 0x80, {latitude}));
    }
    void CH4(int32_t seconds, int32_t nanoseconds, double ch4d = 1.5)
    {
        lines.GotCH4Record(Record(seconds, nanoseconds, 0x20, {ch4d}));
    }
    // Sonic frames carry time 0: they only trigger merging and supply the U value.
    void Sonic(double u = 0.25) { lines.GotSonicRecord(Record(0, 0, 0x40, {u})); }

    // Declared before lines, so the zone is set before DataLines is built and is restored only
    // after it is destroyed.
    LocalZone utc{"UTC0"};
    std::ostringstream debug;
    RecordingOutput output;
    DataLines lines;
};

// 2023-11-14 12:00:00 UTC
constexpr int32_t kNoon = 1699963200;

}  // namespace

// A GPS record and sonic frames alone never produce a DATA line or a log record, and LastSeconds
// stays 0.
TEST_F(MergeTest, NothingMergesBeforeAnyMethaneRecord)
{
    GPS(kNoon, 0);
    Sonic();
    Sonic();
    EXPECT_THAT(output.DataLinesSent(), IsEmpty());
    for (const std::string& event : output.events)
        EXPECT_EQ(event.find("log "), std::string::npos) << event;
    EXPECT_EQ(0, lines.LastSeconds());
}

// On the frame that merges, the calls come in this order: the sonic line, the date, the DATA line,
// then the log record with the line's seconds. After that, more frames, or a GPS record at a time
// no later than the last line, write nothing.
TEST_F(MergeTest, EqualTimesMergeOnceOnTheNextSonicRecord)
{
    GPS(kNoon, 0);
    CH4(kNoon, 0);
    EXPECT_THAT(output.DataLinesSent(), IsEmpty()) << "only a sonic record writes DATA";
    output.Take();

    Sonic(0.25);
    // The expected line is built from the front (newest) record of each window.
    const std::string line = MergedLine("2023-11-14", "12:00:00", kNoon, 0, lines.GPSWindow()[0],
                                          lines.SonicWindow()[0], lines.CH4Window()[0]);
    EXPECT_THAT(output.Take(),
                ElementsAre("all 1048576 " + SonicLine(Record(0, 0, 0x40, {0.25})),
                            "date 2023-11-14 12:00:00", "all 1048576 " + line,
                            "log " + std::to_string(kNoon) + " " + line));
    EXPECT_EQ(kNoon, lines.LastSeconds());
    EXPECT_EQ(0, lines.LastNanoseconds());

    Sonic();
    Sonic();
    GPS(kNoon, 0);   // the same time again is not later than the last line
    Sonic();
    EXPECT_THAT(output.DataLinesSent(), IsEmpty());
}

// Four common times give four lines, but the date is sent only when the whole second changes.
// Nanoseconds print as "0" or as nine digits.
TEST_F(MergeTest, EachNewCommonTimeGivesOneLineAndTheDateOncePerSecond)
{
    const std::vector<std::pair<int32_t, int32_t>> times = {
        {kNoon, 0}, {kNoon, 100000000}, {kNoon, 200000000}, {kNoon + 1, 0}};
    for (const auto& t : times) {
        GPS(t.first, t.second);
        CH4(t.first, t.second);
        Sonic();
    }
    std::vector<std::string> dates, seconds;
    for (const std::string& event : output.events)
        if (event.compare(0, 5, "date ") == 0)
            dates.push_back(event);
    for (const std::string& line : output.DataLinesSent())
        seconds.push_back(devicetest::TabFields(line)[3] + "." + devicetest::TabFields(line)[4]);
    EXPECT_THAT(dates, ElementsAre("date 2023-11-14 12:00:00", "date 2023-11-14 12:00:01"));
    EXPECT_THAT(seconds, ElementsAre("1699963200.0", "1699963200.100000000",
                                     "1699963200.200000000", "1699963201.0"));
}

// Times must match to the nanosecond: one millisecond either way, or a whole second ahead, never
// pairs.
TEST_F(MergeTest, MethaneTimeOffTheGPSTimeNeverMerges)
{
    GPS(kNoon, 0);
    CH4(kNoon, 1000000);    // one millisecond later
    Sonic();
    CH4(kNoon - 1, 999000000);   // one millisecond earlier
    Sonic();
    CH4(kNoon + 1, 0);   // a second ahead
    Sonic();
    EXPECT_THAT(output.DataLinesSent(), IsEmpty());
}

// A matching pair at or before the last line's time (kNoon + 10 s) is skipped, even when it
// arrives after the clock was set back. One nanosecond later merges again.
TEST_F(MergeTest, MethaneTimeGoingBackWaitsUntilItPassesTheLastLine)
{
    GPS(kNoon + 10, 0);
    CH4(kNoon + 10, 0);
    Sonic();
    ASSERT_EQ(1u, output.DataLinesSent().size());
    output.Take();

    // The head's clock was set back.
    GPS(kNoon, 0);
    CH4(kNoon, 0);
    Sonic();
    GPS(kNoon + 10, 0);
    CH4(kNoon + 10, 0);
    Sonic();
    EXPECT_THAT(output.DataLinesSent(), IsEmpty());

    GPS(kNoon + 10, 1);
    CH4(kNoon + 10, 1);
    Sonic();
    ASSERT_EQ(1u, output.DataLinesSent().size());
    EXPECT_EQ("1", devicetest::TabFields(output.DataLinesSent()[0])[4]);
}

// Two GPS records share one time and the newer latitude, 20, wins. U comes from the frame that
// wrote the line, so the next frame writes nothing. Field 24 is CH4D and field 5 is 0x80 | 0x40 |
// 0x20 = 224.
TEST_F(MergeTest, DataLineTakesTheNewestOfEachWindow)
{
    GPS(kNoon, 0, 10.0);
    GPS(kNoon, 0, 20.0);
    CH4(kNoon, 0, 3.0);
    Sonic(0.5);
    Sonic(0.75);   // already written: no line
    ASSERT_EQ(1u, output.DataLinesSent().size());
    const std::vector<std::string> fields = devicetest::TabFields(output.DataLinesSent()[0]);
    EXPECT_EQ("20", fields[6]);    // GPS latitude
    EXPECT_EQ("0.5", fields[14]);  // sonic U
    EXPECT_EQ("3", fields[24]);    // CH4D
    EXPECT_EQ("224", fields[5]);   // 0x80 | 0x40 | 0x20
}

namespace {

// One step of an arrival order: "G<ms>" a GPS record and "M<ms>" a methane
// record of noon plus that many milliseconds, "S" a sonic frame. A GPS
// record's latitude and a methane record's CH4D are its milliseconds; a
// sonic frame's U counts the frames.
struct ArrivalCase {
    const char* name;
    bool sonic_mode;
    const char* steps;
    // Each DATA line: SECONDS NANOSECONDS, then the GPS latitude, CH4D and
    // sonic U it carries.
    std::vector<std::string> lines;
};

// Each case runs on a fresh DataLines and zone, so no state passes between cases.
std::vector<std::string> Play(const ArrivalCase& c)
{
    LocalZone utc("UTC0");
    RecordingOutput output;
    std::ostringstream debug;
    DataLines lines(output, c.sonic_mode, false, debug);
    std::istringstream steps(c.steps);
    std::string step;
    int sonic_frames = 0;
    while (steps >> step) {
        if (step == "S") {
            lines.GotSonicRecord(Record(0, 0, 0x40, {double(++sonic_frames)}));
            continue;
        }
        const int ms = std::stoi(step.substr(1));
        // Milliseconds split into seconds and nanoseconds: "G1000" is kNoon + 1 s with 0 ns, and
        // "M100" is kNoon with 100000000 ns.
        const DataRecord record = Record(kNoon + ms / 1000, ms % 1000 * 1000000,
                                         step[0] == 'G' ? 0x80 : 0x20, {double(ms)});
        if (step[0] == 'G')
            lines.GotGPSRecord(record);
        else
            lines.GotCH4Record(record);
    }
    std::vector<std::string> made;
    for (const std::string& line : output.DataLinesSent()) {
        const std::vector<std::string> f = devicetest::TabFields(line);
        // Fields 3 and 4 are SECONDS and NANOSECONDS, 6 is latitude, 24 is CH4D and 14 is U.
        made.push_back(f[3] + " " + f[4] + " lat " + f[6] + " ch4d " + f[24] + " u " + f[14]);
    }
    return made;
}

}  // namespace

// A line for every time that both a GPS and a methane record carry, whichever
// came first, written at the next sonic frame while both are in their windows.
TEST(MergeArrivalOrder, EveryCommonTimeInTheWindowsGivesOneLineInTimeOrder)
{
    // For "seconds of GPS 900 ms late", nine methane steps each followed by two frames come before
    // "M900 G0 S", so the line carries u 19. When eleven methane records come first, M0 has left
    // the 10-record window, so G0 finds no partner and only G1000 with M1000 merges. In sonic mode
    // each methane time merges with the newest GPS values, but only the newest methane record is
    // written.
    const ArrivalCase cases[] = {
        {"GPS before methane", false, "G0 M0 S", {"1699963200 0 lat 0 ch4d 0 u 1"}},
        {"methane before GPS", false, "M0 G0 S", {"1699963200 0 lat 0 ch4d 0 u 1"}},
        {"no sonic frame yet", false, "G0 M0", {}},
        {"GPS after one later methane record", false, "M0 M100 G0 S",
         {"1699963200 0 lat 0 ch4d 0 u 1"}},
        {"GPS after three later methane records, sonic frames between", false,
         "M0 S M100 S M200 S M300 S G0 S", {"1699963200 0 lat 0 ch4d 0 u 5"}},
        {"GPS after nine later methane records: the oldest in the window", false,
         "M0 M100 M200 M300 M400 M500 M600 M700 M800 M900 G0 S",
         {"1699963200 0 lat 0 ch4d 0 u 1"}},
        {"GPS after its methane record left the window", false,
         "M0 M100 M200 M300 M400 M500 M600 M700 M800 M900 M1000 G0 S G1000 S",
         {"1699963201 0 lat 1000 ch4d 1000 u 2"}},
        {"methane after its GPS record left the window", false,
         "G0 G100 G200 G300 G400 G500 G600 G700 G800 G900 G1000 M0 S M1000 S",
         {"1699963201 0 lat 1000 ch4d 1000 u 2"}},
        {"a newer GPS record before the methane record", false, "G0 G100 M0 S",
         {"1699963200 0 lat 0 ch4d 0 u 1"}},
        {"one millisecond off, either way", false, "G1000 M1001 S M999 S", {}},
        {"the same time again after its line", false, "G0 M0 S S G0 S M0 S",
         {"1699963200 0 lat 0 ch4d 0 u 1"}},
        {"a time older than the last line is never written", false, "M0 M100 G100 S G0 S",
         {"1699963200 100000000 lat 100 ch4d 100 u 1"}},
        {"several times pending at one sonic frame", false, "G0 M0 G100 M100 G200 M200 S S",
         {"1699963200 0 lat 0 ch4d 0 u 1", "1699963200 100000000 lat 100 ch4d 100 u 1",
          "1699963200 200000000 lat 200 ch4d 200 u 1"}},
        {"pending times whose methane records came out of order", false,
         "G0 G100 G200 M200 M0 M100 S",
         {"1699963200 0 lat 0 ch4d 0 u 1", "1699963200 100000000 lat 100 ch4d 100 u 1",
          "1699963200 200000000 lat 200 ch4d 200 u 1"}},
        {"seconds of GPS 900 ms late", false,
         "M0 S S M100 S S M200 S S M300 S S M400 S S M500 S S M600 S S M700 S S M800 S S "
         "M900 G0 S S M1000 S S M1100 S S M1200",
         {"1699963200 0 lat 0 ch4d 0 u 19"}},
        {"sonic mode: the newest methane record with the newest GPS values", true,
         "G5000 M0 M100 S S", {"1699963200 100000000 lat 5000 ch4d 100 u 1"}},
        {"sonic mode: a methane record off the GPS time", true, "G0 M1 S",
         {"1699963200 1000000 lat 0 ch4d 1 u 1"}},
    };
    // The name and steps are printed with a failure, since one test covers every case.
    for (const ArrivalCase& c : cases)
        EXPECT_EQ(c.lines, Play(c)) << c.name << ": " << c.steps;
}

// The GPS record reports after three records of the head: its line carries
// the values of the GPS and methane records of its own second and of the
// newest sonic frame.
TEST_F(MergeTest, LateGPSRecordMergesWithTheMethaneRecordOfItsSecond)
{
    // The methane records at .1, .2 and .3 s push the golden one back in the window, but it still
    // pairs with the golden GPS record of the same second. Diag 736 is 0x80 | 0x40 | 0x220.
    lines.GotCH4Record(GoldenCH4());
    CH4(kSecond, 100000000, 7.5);
    Sonic(9.0);
    CH4(kSecond, 200000000, 8.5);
    CH4(kSecond, 300000000, 9.5);
    lines.GotGPSRecord(GoldenGPS());
    EXPECT_THAT(output.DataLinesSent(), IsEmpty()) << "only a sonic record writes DATA";
    lines.GotSonicRecord(GoldenSonic());
    EXPECT_THAT(output.DataLinesSent(),
                ElementsAre("DATA\t2023-11-14\t22:13:20\t1700000000\t0\t736\t47.12345678\t"
                            "-122.123456789\t1234.57\t9\t0.9\t-17.3\t0.514444\t271.5\t-1.234\t"
                            "0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t1e-05\t1.23457\t1.98765\t"
                            "23.5\t1013.25\t45\t0.5\t-999.9\t-999.9\t-999.9\t-999.9\t114\n"));
}

TEST_F(MergeTest, DateAndTimeAreLocal)
{
    // EET-2 is UTC+2 and needs no zone files. This inner zone replaces the fixture's UTC until the
    // end of the test.
    LocalZone eastern("EET-2");
    GPS(kNoon + 43199, 0);   // 23:59:59 UTC is 01:59:59 the next day
    CH4(kNoon + 43199, 0);
    Sonic();
    ASSERT_EQ(1u, output.DataLinesSent().size());
    const std::vector<std::string> fields = devicetest::TabFields(output.DataLinesSent()[0]);
    EXPECT_EQ("2023-11-15", fields[1]);
    EXPECT_EQ("01:59:59", fields[2]);
    EXPECT_EQ("2023-11-15", lines.Date());
}

namespace {

class SonicModeTest : public MergeTest {
protected:
    SonicModeTest() : MergeTest(true) {}
};

}  // namespace

// The GPS record is 5.3 s older than either methane record, yet each methane time gets its own
// line with that GPS record's latitude, 12.25. The second frame after the first methane record
// writes nothing.
TEST_F(SonicModeTest, MethaneTimeAloneMergesWithTheNewestGPSValues)
{
    GPS(kNoon - 5, 300000000, 12.25);
    CH4(kNoon, 1000000);
    Sonic();
    Sonic();
    CH4(kNoon, 2000000);
    Sonic();
    const std::vector<std::string> sent = output.DataLinesSent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(std::to_string(kNoon), devicetest::TabFields(sent[0])[3]);
    EXPECT_EQ("1000000", devicetest::TabFields(sent[0])[4]);
    EXPECT_EQ("12.25", devicetest::TabFields(sent[0])[6]);
    EXPECT_EQ("2000000", devicetest::TabFields(sent[1])[4]);
}

// A GPS record at a whole second (0 ns) is followed by a status line built from it and the central
// object's figures. A half-second record gets only its GPS line.
TEST_F(MergeTest, StatusLineGoesOutOnWholeGPSSecondsOnly)
{
    output.figures.last_sample_ns = 25000;
    output.figures.usb_state = 2;
    GPS(kNoon, 500000000);
    GPS(kNoon + 1, 0);
    const DataRecord whole = Record(kNoon + 1, 0, 0x80, {47.5});
    EXPECT_THAT(output.Take(),
                ElementsAre("all 1048576 " + GPSLine(Record(kNoon, 500000000, 0x80, {47.5})),
                            "all 1048576 " + GPSLine(whole),
                            "stat " + StatusLine(whole, output.figures)));
}

// The simulator gets the methane time before the line goes to the clients.
TEST_F(MergeTest, MethaneRecordsGoToTheSimulatorThenToTheClients)
{
    CH4(kNoon, 700000000);
    EXPECT_THAT(output.Take(),
                ElementsAre("sim 1699963200 700000000",
                            "all 1048576 " + CH4Line(Record(kNoon, 700000000, 0x20, {1.5}))));
}

// Empty windows are filled at their full sizes from the start. After 40 frames the 32-frame window
// runs from 39 back to 8. Overwriting a record after handing it over leaves the window's copy
// unchanged.
TEST_F(MergeTest, WindowsKeepTheirSizeWithDeepCopiesNewestInFront)
{
    EXPECT_EQ(10u, lines.GPSWindow().size());
    EXPECT_EQ(32u, lines.SonicWindow().size());
    EXPECT_EQ(10u, lines.CH4Window().size());
    for (const DataRecord& empty : lines.SonicWindow()) {
        EXPECT_EQ(0, empty.seconds);
        EXPECT_EQ(10, empty.ValueCount());
    }

    for (int i = 0; i < 40; ++i) {
        auto record = std::make_unique<DataRecord>(Record(0, 0, 0, {double(i)}));
        lines.GotSonicRecord(*record);
        record->values[0] = -1;   // the window holds its own copy
    }
    for (int i = 0; i < 12; ++i)
        GPS(kNoon + i, 0);
    EXPECT_EQ(32u, lines.SonicWindow().size());
    EXPECT_EQ(39.0, lines.SonicWindow().front().values[0]);
    EXPECT_EQ(8.0, lines.SonicWindow().back().values[0]);
    EXPECT_EQ(10u, lines.GPSWindow().size());
    EXPECT_EQ(kNoon + 11, lines.GPSWindow().front().seconds);
    EXPECT_EQ(kNoon + 2, lines.GPSWindow().back().seconds);
}

// Nanoseconds print as nine digits after a dot. Sonic frames are noted without a time, and nothing
// is written when debug is off.
TEST(DataLinesDebug, NotesEveryRecord)
{
    RecordingOutput output;
    std::ostringstream debug;
    DataLines lines(output, false, true, debug);
    lines.GotGPSRecord(Record(kNoon, 5, 0, {}));
    lines.GotSonicRecord(DataRecord());
    lines.GotCH4Record(Record(kNoon, 100000000, 0, {}));
    EXPECT_EQ("GPS: 1699963200.000000005\nSONIC\nCH4: 1699963200.100000000\n", debug.str());

    std::ostringstream quiet;
    DataLines silent(output, false, false, quiet);
    silent.GotGPSRecord(Record(kNoon, 5, 0, {}));
    EXPECT_EQ("", quiet.str());
}

namespace {

TEST(ChecksumTest, SumOfUnsignedBytesModulo256WithThreeDigits)
{
    // 2 + 3 = 5. Three bytes of 100 make 300, which gives 044, and an empty text gives 000.
    EXPECT_EQ("005", Checksum(std::string("\x02\x03", 2)));
    EXPECT_EQ("044", Checksum(std::string(3, '\x64')));   // 300
    EXPECT_EQ("000", Checksum(""));
    // Bytes above 127 count as unsigned values on every board.
    EXPECT_EQ("255", Checksum("\xff"));
    // 255 + 2 = 257, which gives 001.
    EXPECT_EQ("001", Checksum("\xff\x02"));
}

TEST(DataLinesTest, GoldenLines)
{
    DataRecord gps = Record(1718454896, 0, 0x80,
                            {47.12345678, 8.123456789012, 1234.56789, 9, 0.9, 48.2, 0.1, 271.5});
    // Longitude 8.123456789012 prints as "8.12345678901", 12 significant digits.
    std::string line = "DATAGPS\t1718454896\t0\t128\t47.12345678\t8.12345678901\t1234.57\t9\t0.9\t48.2\t0.1\t271.5\t";
    EXPECT_EQ(line + Checksum(line) + "\n", datalines::GPSLine(gps));

    // This latitude is kept for the merged and status lines below.
    gps.values[0] = 47.123456789012;
    EXPECT_NE(std::string::npos, datalines::GPSLine(gps).find("\t47.123456789\t"));

    DataRecord sonic = Record(0, 0, 0x40, {0.013, 0.048, 0.008, 346.66, 25.19});
    // Five sonic values are padded with zeros to ten.
    line = "DATASONIC\t64\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t";
    EXPECT_EQ(line + Checksum(line) + "\n", datalines::SonicLine(sonic));

    DataRecord ch4 = Record(1718454896, 500000000, 0x20, {1.5, 2.0e-7, 1e10, -3});
    // Four methane values are padded with zeros to ten.
    line = "DATACH4\t1718454896\t500000000\t32\t1.5\t2e-07\t1e+10\t-3\t0\t0\t0\t0\t0\t0\t";
    EXPECT_EQ(line + Checksum(line) + "\n", datalines::CH4Line(ch4));

    line = "DATA\t2024-06-15\t12:34:56\t1718454896\t0\t224\t47.123456789\t8.12345678901\t1234.57\t9\t0.9\t"
           "48.2\t0.1\t271.5\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t1.5\t2e-07\t1e+10\t-3\t0\t0\t0\t"
           "0\t0\t0\t";
    EXPECT_EQ(line + Checksum(line) + "\n",
              datalines::MergedLine("2024-06-15", "12:34:56", 1718454896, 0, gps, sonic, ch4));

    // -12000 ns and 3000 ns print as -12 and 3 microseconds.
    line = "DATASTAT\t1718454896\t0\t128\t-12\t3\t1\t7.81764e+09\t7.81654e+09\t";
    datalines::StatusFigures figures;
    figures.last_sample_ns = -12000;
    figures.pair_minimum_ns = 3000;
    figures.usb_state = 1;
    figures.capacity = 7.81764e9f;
    figures.freespace = 7.81654e9f;
    EXPECT_EQ(line + Checksum(line) + "\n", datalines::StatusLine(gps, figures));
}

TEST(DataLinesTest, LocalDateTime)
{
    setenv("TZ", "UTC", 1);
    tzset();
    std::string date, time;
    datalines::LocalDateTime(1718454896, date, time);
    EXPECT_EQ("2024-06-15", date);
    EXPECT_EQ("12:34:56", time);
    // A named zone needs the system's zone database, unlike the POSIX texts. 12:34:56 UTC is
    // 21:34:56 at UTC+9.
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
    // The list starts with SECONDS and NANOSECONDS, so their indexes here are 0 and 1.
    EXPECT_EQ(0, formatter.SecondsColumn());
    EXPECT_EQ(1, formatter.NanosecondsColumn());

    std::string line = "DATA\t1970-01-01\t00:00:00\t5\t6\t1.9\t20\t";
    std::string sum = datalines::Checksum(line);
    // Leading zeros of the sum become blanks: "005" becomes "  5" and "037" becomes " 37".
    std::string padded = sum[0] == '0' ? (sum[1] == '0' ? "  " + sum.substr(2) : " " + sum.substr(1)) : sum;
    EXPECT_EQ(line + padded + "\n", formatter.FormatDataLine({"5", "6", "7", "1.9", "20", "x"}));
    // The date and time set here appear at the start of the next data line.
    formatter.SetDateTime("2024-06-15", "12:34:56");
    EXPECT_EQ(0u, formatter.FormatDataLine({"5", "6", "7", "1.9", "20", "x"}).find("DATA\t2024-06-15\t12:34:56\t5"));
}

}  // namespace
