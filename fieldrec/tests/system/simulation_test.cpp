// Simulation mode on the sandbox board: no receiver, pulse or anemometer, only
// a methane head found by DNS-SD. Every head record drives the simulator, whose
// sentences and frames pass the real drivers, so a client sees DATASONIC and
// DATAGPS lines and merged DATA lines at the times of the head's records.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lineclient.h"
#include "program.h"
#include "records.h"

#include "../../../common-c++/tests/support/devicetest.h"
#include "support/headonthelan.h"

namespace {

const char kProgram[] = STATION_BINARY_DIR "/fieldrec/fieldrec";
const std::string kHeadData = STATION_SOURCE_DIR "/instruments/tests/data/head_lines";
constexpr uint16_t kPort = 50111;

// What a client gets for the head's five good records (head_lines.records),
// in order. Each record gives its DATACH4 line, the simulated position at its
// time (DATAGPS), the simulated frame (DATASONIC) and, once the position
// carries the record's time, the merged DATA line: local date and time (the
// sandbox's zone is UTC), the or of the three DIAG words, the GPS, sonic and
// methane values. The first record's position comes before any time
// sentence gave the receiver its date, so it gives no line at all.
const std::vector<std::string> kExpectedLines = {
    "DATACH4\t1699963200\t0\t0\t1.98765\t2.01234\t23.5\t1013.25\t-42.5\t0.125\t1\t2\t3\t4\t104",
    "DATASONIC\t0\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t058",
    "DATACH4\t1699963200\t100000000\t32\t1.98765\t2.01234\t23.5\t1013.25\t-42.5\t0.125\t1\t2\t3\t4\t030",
    "DATAGPS\t1699963200\t100000000\t128\t-19.49065\t24.1731166667\t100\t4\t2.8\t-33.9\t38.0689\t16.78\t001",
    "DATASONIC\t0\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t058",
    "DATA\t2023-11-14\t12:00:00\t1699963200\t100000000\t160\t-19.49065\t24.1731166667\t100\t4\t2.8\t-33.9\t38.0689\t16.78\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t1.98765\t2.01234\t23.5\t1013.25\t-42.5\t0.125\t1\t2\t3\t4\t004",
    "DATACH4\t1699963200\t500000000\t544\t1.98765\t2.01234\t23.5\t1013.25\t-42.5\t0.125\t1\t2\t3\t4\t090",
    "DATAGPS\t1699963200\t500000000\t128\t-19.49065\t24.1731166667\t100\t4\t2.8\t-33.9\t38.0689\t16.78\t005",
    "DATASONIC\t0\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t058",
    "DATA\t2023-11-14\t12:00:00\t1699963200\t500000000\t672\t-19.49065\t24.1731166667\t100\t4\t2.8\t-33.9\t38.0689\t16.78\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t1.98765\t2.01234\t23.5\t1013.25\t-42.5\t0.125\t1\t2\t3\t4\t016",
    "DATACH4\t1699963201\t0\t0\t0\t-0.5\t0\t1000\t7\t2\t-3\t0\t0\t9\t008",
    "DATAGPS\t1699963201\t0\t128\t-19.49065\t24.1731166667\t100\t4\t2.8\t-33.9\t38.0689\t16.78\t129",
    "DATASONIC\t0\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t058",
    "DATA\t2023-11-14\t12:00:01\t1699963201\t0\t128\t-19.49065\t24.1731166667\t100\t4\t2.8\t-33.9\t38.0689\t16.78\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t0\t-0.5\t0\t1000\t7\t2\t-3\t0\t0\t9\t040",
    "DATACH4\t1699963201\t100000000\t32\t1.98765\t2.01234\t23.5\t1013.25\t-42.5\t0.125\t1\t2\t3\t4\t031",
    "DATAGPS\t1699963201\t100000000\t128\t-19.49065\t24.1731166667\t100\t4\t2.8\t-33.9\t38.0689\t16.78\t002",
    "DATASONIC\t0\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t058",
    "DATA\t2023-11-14\t12:00:01\t1699963201\t100000000\t160\t-19.49065\t24.1731166667\t100\t4\t2.8\t-33.9\t38.0689\t16.78\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t1.98765\t2.01234\t23.5\t1013.25\t-42.5\t0.125\t1\t2\t3\t4\t006",
};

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
        while (Counted(keyword) < count) {
            const auto line = LineStartingWith(client, "DATA");
            ASSERT_TRUE(line) << "waiting for " << keyword << " " << count;
            lines.push_back(*line);
        }
    }

    size_t Counted(const std::string& keyword) const
    {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.compare(0, keyword.size() + 1, keyword + "\t") == 0;
        });
    }

    std::vector<std::string> lines;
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
    EXPECT_EQ(kExpectedLines, lines);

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
