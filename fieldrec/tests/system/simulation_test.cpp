// Simulation mode on the sandbox board: no receiver, pulse or anemometer, only
// a methane head found by DNS-SD. Every head record drives the simulator, whose
// sentences and frames pass the real drivers, so a client sees DATASONIC and
// DATAGPS lines and merged DATA lines at the times of the head's records.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "datalines.h"
#include "lineclient.h"
#include "program.h"
#include "records.h"

#include "../../../common-c++/tests/support/devicetest.h"
#include "support/headonthelan.h"

namespace {

const char kProgram[] = STATION_BINARY_DIR "/fieldrec/fieldrec";
const std::string kHeadData = STATION_SOURCE_DIR "/instruments/tests/data/head_lines";
constexpr uint16_t kPort = 50111;

// The ten values as the record's DATACH4 line writes them.
std::vector<std::string> CH4Values(const DataRecord& record)
{
    const std::vector<std::string> fields = devicetest::TabFields(datalines::CH4Line(record));
    return {fields.begin() + 4, fields.end() - 1};
}

// The head's stream in pieces of one line each, its own line ends kept.
std::vector<std::string> StreamLines(const std::string& stream)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start < stream.size();) {
        const size_t end = std::min(stream.find('\n', start), stream.size() - 1) + 1;
        lines.push_back(stream.substr(start, end - start));
        start = end;
    }
    return lines;
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class SimulatedHead : public HeadOnTheLan {
protected:
    // Reads the client's data lines until `count` of them start with `keyword`.
    void ReadUntil(harness::LineClient& client, const std::string& keyword, size_t count)
    {
        while (lines[keyword].size() < count) {
            const auto line = LineStartingWith(client, "DATA");
            ASSERT_TRUE(line) << "waiting for " << keyword << " " << count;
            std::vector<std::string> fields = devicetest::TabFields(*line);
            order.push_back(fields[0]);
            lines[fields[0]].push_back(std::move(fields));
        }
    }

    std::map<std::string, std::vector<std::vector<std::string>>> lines;   // by keyword
    std::vector<std::string> order;                                       // their keywords
};

// The head's records one at a time, as a head sends them ten a second: the
// simulator answers each 10 ms later, and a later record would put that off.
TEST_F(SimulatedHead, HeadRecordsDriveSimulatedGPSAndSonicLinesAndTheMergedLines)
{
    harness::ProgramOptions options;
    options.env = {"AVAHI_COMPAT_NOWARN=1"};
    harness::Program daemon(kProgram, {"-x", "-d"}, options);
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
    ASSERT_TRUE(head.WaitForConnections(1)) << daemon.Output();
    ASSERT_TRUE(RequestOnNewestConnection()) << daemon.Output();
    harness::LineClient client("::1", kPort);
    ASSERT_TRUE(client.ReadLineStartingWith("DATACH4H"));

    const std::vector<DataRecord> records =
        fakehead::ParseRecords(devicetest::ReadFile(kHeadData + ".records"));
    size_t next = 0;
    for (const std::string& piece : StreamLines(devicetest::DecodeStream(devicetest::ReadFile(kHeadData + ".txt")))) {
        ASSERT_TRUE(head.Send(piece));
        if (next < records.size() &&
            piece.rfind("DATA\t" + std::to_string(records[next].seconds) + "\t" +
                            std::to_string(records[next].nanoseconds) + "\t", 0) == 0) {
            // Its frame is the last of what the simulator makes for it, so
            // the sonic line shows it is all in.
            ++next;
            ASSERT_NO_FATAL_FAILURE(ReadUntil(client, "DATASONIC", next)) << daemon.Output();
        }
    }
    ASSERT_EQ(records.size(), next);
    // The merged line comes right after the sonic line of the last record.
    ASSERT_NO_FATAL_FAILURE(ReadUntil(client, "DATA", records.size() - 1)) << daemon.Output();

    // Each record gives a position and a frame, and the merged line once the
    // position carries the record's time. The first position comes before any
    // time sentence gave the receiver its date, so its time is not the record's.
    std::vector<std::string> expected_order;
    for (size_t i = 0; i < records.size(); ++i) {
        expected_order.insert(expected_order.end(), {"DATACH4", "DATAGPS", "DATASONIC"});
        if (i > 0)
            expected_order.push_back("DATA");
    }
    EXPECT_EQ(expected_order, order);
    ASSERT_EQ(records.size(), lines["DATAGPS"].size());
    ASSERT_EQ(records.size() - 1, lines["DATA"].size());

    for (size_t i = 0; i < records.size(); ++i) {
        const DataRecord& record = records[i];
        SCOPED_TRACE(fakehead::RecordText(record));
        const std::string seconds = std::to_string(record.seconds);
        const std::string nanoseconds = std::to_string(record.nanoseconds);

        const std::vector<std::string>& gps = lines["DATAGPS"][i];
        ASSERT_LE(6u, gps.size());
        if (i > 0) {
            EXPECT_EQ(seconds, gps[1]);
            EXPECT_EQ(nanoseconds, gps[2]);
        }
        // The simulated place, 19 deg 29.439' S, 24 deg 10.387' E.
        EXPECT_NEAR(-19.49065, std::stod(gps[4]), 1e-5);
        EXPECT_NEAR(24.17312, std::stod(gps[5]), 1e-5);

        // The fixed frame: U 0.013, V 0.048, W 0.008.
        const std::vector<std::string>& sonic = lines["DATASONIC"][i];
        ASSERT_LE(5u, sonic.size());
        EXPECT_EQ((std::vector<std::string>{"0", "0.013", "0.048", "0.008"}),
                  std::vector<std::string>(sonic.begin() + 1, sonic.begin() + 5));

        if (i == 0)
            continue;
        // The merged line: the record's local date and time, its seconds and
        // nanoseconds, the three DIAG words or-ed, and its values last.
        const std::vector<std::string>& data = lines["DATA"][i - 1];
        ASSERT_LE(17u, data.size());
        std::string date, time;
        ASSERT_TRUE(datalines::LocalDateTime(record.seconds, date, time));
        EXPECT_EQ((std::vector<std::string>{date, time, seconds, nanoseconds}),
                  std::vector<std::string>(data.begin() + 1, data.begin() + 5));
        EXPECT_EQ(std::to_string(record.diag | std::stoul(gps[3]) | std::stoul(sonic[1])), data[5]);
        EXPECT_EQ(CH4Values(record), std::vector<std::string>(data.end() - 11, data.end() - 1));
    }

    // One pulse on each whole second of the records, and only there.
    EXPECT_TRUE(daemon.WaitForOutput("PPS: 1699963200.000000000\n"));
    EXPECT_TRUE(daemon.WaitForOutput("PPS: 1699963201.000000000\n"));
    EXPECT_EQ(2u, Count(daemon.Output(), "PPS: ")) << daemon.Output();

    daemon.Signal(SIGINT);
    const auto status = daemon.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString() << daemon.Output();
}

}  // namespace
