// The real daemon on a station board whose instruments play, the GPS
// receiver reporting each second 50, 350 or 900 ms after its pulse: by then
// the head has sent none, three or nine later records. A client on port
// 50111 must see a DATA line for every second whose GPS and methane records
// it saw, each with the values of those two records, in time order.
//
// Each delay runs in a station sandbox of its own (inside this test's), all
// three at once, until each has shown MERGE_TEST_SECONDS such seconds (20
// unless set; a long run by hand sets more).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program.h"

namespace {

using namespace std::chrono_literals;
using harness::Program;
using harness::ProgramOptions;
using harness::Shim;

const std::string kTop = STATION_SOURCE_DIR;
const std::string kBuild = STATION_BINARY_DIR;
const std::string kSandbox = kTop + "/sandbox/station-sandbox";

// The run command as from a terminal on the host: without this test's shim.
ProgramOptions Plain(bool pipe_input = false)
{
    ProgramOptions options;
    options.shim = Shim::kOff;
    options.env = {"LD_PRELOAD", "STATION_BUILD_DIR=" + kBuild};
    options.pipe_input = pipe_input;
    return options;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

std::vector<std::string> Slice(const std::vector<std::string>& fields, size_t first, size_t count)
{
    if (fields.size() < first + count)
        return {};
    return std::vector<std::string>(fields.begin() + first, fields.begin() + first + count);
}

// What a client saw of the whole seconds.
struct Seconds {
    std::map<long, std::vector<std::string>> gps;   // DATAGPS: the eight values
    std::map<long, std::vector<std::string>> ch4;   // DATACH4 of the whole second: the ten values
    std::set<long> data;                            // DATA lines of whole seconds
    std::map<int, int> later_before_gps;            // later methane records of its second
                                                    // before a DATAGPS line: how often
    std::vector<std::string> faults;                // lines out of order or with other values

    // Seconds with both records and a GPS record after them: by then their
    // line is due.
    std::vector<long> Due() const
    {
        std::vector<long> due;
        if (gps.empty())
            return due;
        const long last_gps = gps.rbegin()->first;
        for (const auto& entry : gps)
            if (entry.first < last_gps && ch4.count(entry.first))
                due.push_back(entry.first);
        return due;
    }
    std::vector<long> Missing() const
    {
        std::vector<long> missing;
        for (long second : Due())
            if (!data.count(second))
                missing.push_back(second);
        return missing;
    }
};

Seconds Read(const std::string& output)
{
    Seconds seen;
    std::istringstream in(output);
    std::string line;
    std::vector<std::pair<long, long>> data_times;
    std::vector<std::vector<std::string>> data_lines;
    long ch4_second = 0;
    int later_ch4 = 0;
    while (std::getline(in, line)) {
        if (in.eof())
            break;   // not yet complete
        const std::vector<std::string> f = Fields(line);
        if (f[0] == "DATAGPS" && f.size() == 13 && f[2] == "0") {
            seen.gps[std::stol(f[1])] = Slice(f, 4, 8);
            if (std::stol(f[1]) == ch4_second)
                ++seen.later_before_gps[later_ch4];
        } else if (f[0] == "DATACH4" && f.size() == 15) {
            const long second = std::stol(f[1]);
            if (f[2] == "0")
                seen.ch4[second] = Slice(f, 4, 10);
            later_ch4 = second == ch4_second ? later_ch4 + 1 : 0;
            ch4_second = second;
        } else if (f[0] == "DATA" && f.size() == 35) {
            const std::pair<long, long> time(std::stol(f[3]), std::stol(f[4]));
            if (!data_times.empty() && time <= data_times.back())
                seen.faults.push_back("out of order: " + line);
            data_times.push_back(time);
            data_lines.push_back(f);
        }
    }
    for (const std::vector<std::string>& f : data_lines) {
        const long second = std::stol(f[3]);
        if (f[4] != "0") {
            seen.faults.push_back("not at a GPS second: " + f[3] + "." + f[4]);
            continue;
        }
        seen.data.insert(second);
        // Its GPS and methane values are those of its own second's records.
        if (seen.gps.count(second) && Slice(f, 6, 8) != seen.gps[second])
            seen.faults.push_back("GPS values not of second " + f[3]);
        if (seen.ch4.count(second) && Slice(f, 24, 10) != seen.ch4[second])
            seen.faults.push_back("methane values not of second " + f[3]);
    }
    return seen;
}

size_t SecondsWanted()
{
    const char* text = std::getenv("MERGE_TEST_SECONDS");
    return text && std::atoi(text) > 0 ? static_cast<size_t>(std::atoi(text)) : 20;
}

// One station sandbox whose GPS reports `delay_ms` after its pulse, and a
// client of its daemon from a second terminal.
struct Board {
    explicit Board(int delay)
        : delay_ms(delay),
          station(std::make_unique<Program>(
              kSandbox,
              std::vector<std::string>{"--station", "--gps-delay", std::to_string(delay), "--build-dir", kBuild,
                                       "--", kBuild + "/fieldrec/fieldrec"},
              Plain()))
    {
    }

    // Once the board stands: its init's process id from the banner, so
    // that --enter finds this one among the three.
    bool Connect()
    {
        const std::string mark = "(its init is process ";
        if (!station->WaitForErrors(" after --enter)\n", 120s))
            return false;
        const std::string errors = station->Errors();
        const size_t at = errors.find(mark);
        if (at == std::string::npos)
            return false;
        const std::string init = std::to_string(std::stol(errors.substr(at + mark.size())));
        client = std::make_unique<Program>(
            kSandbox,
            std::vector<std::string>{"--enter", "--pid", init, "--", "socat", "-",
                                     "TCP:[::1]:50111,retry=100,interval=0.2"},
            Plain(true));
        return true;
    }

    int delay_ms;
    std::unique_ptr<Program> station;
    std::unique_ptr<Program> client;
};

TEST(GPSDelay, EverySecondWithGPSAndMethaneRecordsGetsItsLine)
{
    const size_t wanted = SecondsWanted();
    std::vector<std::unique_ptr<Board>> boards;
    for (int delay : {50, 350, 900})
        boards.push_back(std::make_unique<Board>(delay));
    for (auto& board : boards)
        ASSERT_TRUE(board->Connect()) << board->delay_ms << " ms:\n" << board->station->Errors();

    // A generous budget: the seconds come at the pace of the real clock, and
    // a busy machine may cost the players some.
    const auto deadline = std::chrono::steady_clock::now() + 120s + wanted * 10s;
    auto enough = [&] {
        for (auto& board : boards)
            if (Read(board->client->Output()).Due().size() < wanted)
                return false;
        return true;
    };
    while (!enough() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1s);

    for (auto& board : boards) {
        const Seconds seen = Read(board->client->Output());
        const std::vector<long> missing = seen.Missing();
        // How late the GPS came, as the daemon took the records in.
        int usual = -1;
        for (const auto& entry : seen.later_before_gps)
            if (usual < 0 || entry.second > seen.later_before_gps.at(usual))
                usual = entry.first;
        // A report on a tenth (900 ms) may be taken before the head's record
        // of that tenth.
        EXPECT_GE(usual, (board->delay_ms - 1) / 100) << board->delay_ms << " ms: the GPS came too early";
        EXPECT_LE(usual, board->delay_ms / 100) << board->delay_ms << " ms: the GPS came too late";
        std::cout << "GPS " << board->delay_ms << " ms after the pulse: " << seen.Due().size()
                  << " seconds with GPS and methane records, " << seen.data.size() << " DATA lines, "
                  << missing.size() << " seconds missing; the GPS record came after " << usual
                  << " later methane records in " << (usual < 0 ? 0 : seen.later_before_gps.at(usual)) << " seconds of "
                  << seen.gps.size() << "\n";
        EXPECT_GE(seen.Due().size(), wanted) << board->delay_ms << " ms: too few seconds came in time\n"
                                             << board->station->Errors();
        std::string listed;
        for (long second : missing)
            listed += " " + std::to_string(second);
        EXPECT_EQ(listed, "") << board->delay_ms << " ms: seconds without a DATA line";
        std::string faults;
        for (const std::string& fault : seen.faults)
            faults += fault + "\n";
        EXPECT_EQ(faults, "") << board->delay_ms << " ms";
    }
    for (auto& board : boards) {
        kill(board->station->pid(), SIGTERM);
        const auto status = board->station->Wait(60s);
        EXPECT_TRUE(status && status->Success()) << board->delay_ms << " ms: the station did not end cleanly\n"
                                                 << board->station->Errors();
    }
}

}  // namespace
