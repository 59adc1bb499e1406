// Sonic throughput of the daemon: frames written to the master of
// "/dev/ttyO4" as fast as the daemon takes them (at most `window` frames not
// yet seen by every client), with 1, 10 and 100 clients reading. Prints
// records per second, the daemon's CPU time per record, the latency from a
// frame's last byte to its DATASONIC line at each client (p50, p99), and the
// daemon's resident memory.
//
// Runs inside the station sandbox, for example:
//   sandbox/station-sandbox --build-dir build -- build/fieldrec/fieldrec_sonic_bench [frames]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devices.h"
#include "lineclient.h"
#include "program.h"

namespace {

// Measures how fast the daemon turns serial frames into DATASONIC lines for its network clients.
// Each run starts the daemon, connects the given number of line clients, writes numbered frames to
// a pseudo-terminal master and reads lines back until every client has seen every frame. Because a
// frame's U value is its sequence number, each returned line maps to the time its frame was
// written, giving one latency sample per client per frame. Writing pauses whenever `window` frames
// are still unseen by the slowest client. CPU ticks and memory come from /proc before and after
// the loop, and main prints one row per window and client count.
const char kProgram[] = STATION_BINARY_DIR "/fieldrec/fieldrec";
constexpr int kPort = 50111;

using Clock = std::chrono::steady_clock;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// A frame whose U value is the sequence number, so that its line is known.
std::string Frame(int seq)
{
    // The longest body, for sequence 999999, is 53 characters, which fits with room to spare.
    char body[96];
    std::snprintf(body, sizeof body, "Q,+%d.000,+000.048,+000.008,M,+346.66,+025.19,00,", seq);
    // The checksum is the XOR of every body byte between STX and ETX, printed after ETX as two
    // uppercase hex digits.
    unsigned sum = 0;
    for (const char* p = body; *p; ++p)
        sum ^= static_cast<unsigned char>(*p);
    char frame[128];
    std::snprintf(frame, sizeof frame, "\x02%s\x03%02X\r\n", body, sum);
    return frame;
}

// Clock ticks of user and system time, and the resident set in KiB.
struct ProcessFigures {
    long long ticks = 0;
    long rss_kib = 0;
    long peak_kib = 0;
};

ProcessFigures Figures(pid_t pid)
{
    ProcessFigures figures;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The fields after the command name, which ends with the last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields 14 and 15 are user and system time in clock ticks.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::atoll(field.c_str());
        if (i == 15)
            stime = std::atoll(field.c_str());
    }
    figures.ticks = utime + stime;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            figures.rss_kib = std::atol(line.c_str() + 6);
        if (line.compare(0, 6, "VmHWM:") == 0)
            figures.peak_kib = std::atol(line.c_str() + 6);
    }
    return figures;
}

struct Reader {
    std::unique_ptr<harness::LineClient> client;
    // Bytes received after the last complete line, kept until the rest of that line arrives.
    std::string pending;
    int highest = -1;   // highest sequence number seen
};

struct Result {
    double records_per_second = 0;
    double cpu_us_per_record = 0;
    double p50_us = 0;
    double p99_us = 0;
    long rss_kib = 0;
    long peak_kib = 0;
    long lost = 0;
};

double Percentile(std::vector<int64_t>& samples, double fraction)
{
    if (samples.empty())
        return 0;
    // With 100 samples, 0.99 picks index 99 and 0.50 picks index 50. The clamp keeps a fraction of
    // 1.0 in range.
    const size_t at = std::min(samples.size() - 1, static_cast<size_t>(fraction * samples.size()));
    // Partially reorders the caller's vector, which is why it is taken by non-const reference.
    std::nth_element(samples.begin(), samples.begin() + at, samples.end());
    return samples[at] / 1000.0;
}

Result RunOnce(harness::PtyMaster& master, int client_count, int window, int frames)
{
    // Drops bytes left in the pseudo-terminal by an earlier run, so they do not reach this daemon.
    master.Flush();
    harness::Program daemon(kProgram, {});
    if (!harness::WaitForListen(kPort))
        throw std::runtime_error("fieldrec does not listen: " + daemon.Output());

    std::vector<Reader> readers(client_count);
    for (Reader& reader : readers) {
        reader.client = std::make_unique<harness::LineClient>("::1", kPort);
        // The greeting is read while the socket still blocks. Only after that is it switched to
        // non-blocking.
        if (!reader.client->ReadLineStartingWith("DATACH4H"))
            throw std::runtime_error("no greeting");
        // Non-blocking, so the recv loop below ends when the socket is drained instead of waiting
        // for more data.
        fcntl(reader.client->fd(), F_SETFL, fcntl(reader.client->fd(), F_GETFL) | O_NONBLOCK);
    }

    std::vector<std::string> texts(frames);
    for (int i = 0; i < frames; ++i)
        texts[i] = Frame(i);
    std::vector<int64_t> sent_at(frames, 0);
    std::vector<int64_t> latencies;
    latencies.reserve(static_cast<size_t>(frames) * client_count);

    const ProcessFigures before = Figures(daemon.pid());
    const int64_t start = NowNs();
    int next = 0;
    int done = -1;   // every client has seen every frame up to this one
    std::vector<pollfd> fds(client_count);
    for (int i = 0; i < client_count; ++i)
        fds[i] = {readers[i].client->fd(), POLLIN, 0};

    while (done < frames - 1) {
        // next - 1 - done counts frames written but not yet seen by every client. With window 1,
        // done -1 and next 0 this gives 0, so frame 0 is written; at next 1 it gives 1 and writing
        // stops.
        while (next < frames && next - 1 - done < window) {
            master.Write(texts[next]);
            sent_at[next] = NowNs();
            ++next;
        }
        // A timeout returns 0, and an error returns -1; both end the run.
        if (poll(fds.data(), fds.size(), 5000) <= 0)
            throw std::runtime_error("no lines for 5 s after frame " + std::to_string(done));
        for (int i = 0; i < client_count; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            Reader& reader = readers[i];
            char chunk[65536];
            ssize_t got;
            while ((got = recv(fds[i].fd, chunk, sizeof chunk, 0)) > 0)
                reader.pending.append(chunk, static_cast<size_t>(got));
            // Every line in this batch gets the same arrival time, taken after the socket is
            // drained.
            const int64_t now = NowNs();
            size_t begin = 0, end;
            while ((end = reader.pending.find('\n', begin)) != std::string::npos) {
                if (reader.pending.compare(begin, 10, "DATASONIC\t") == 0) {
                    // DATASONIC, DIAG, U: the U field holds the sequence number.
                    const size_t u = reader.pending.find('\t', begin + 10) + 1;
                    const int seq = std::atoi(reader.pending.c_str() + u);
                    // Ignores lines whose U value does not name a frame of this run.
                    if (seq >= 0 && seq < frames) {
                        latencies.push_back(now - sent_at[seq]);
                        reader.highest = std::max(reader.highest, seq);
                    }
                }
                begin = end + 1;
            }
            // Keeps only an unfinished trailing line for the next read.
            reader.pending.erase(0, begin);
        }
        // While any client has seen nothing, highest stays -1, so done stays -1 and writing is
        // held to the window.
        int lowest = frames;
        for (const Reader& reader : readers)
            lowest = std::min(lowest, reader.highest);
        done = lowest;
    }
    const int64_t elapsed = NowNs() - start;
    const ProcessFigures after = Figures(daemon.pid());

    Result result;
    result.records_per_second = frames / (elapsed / 1e9);
    result.cpu_us_per_record =
        (after.ticks - before.ticks) * 1e6 / sysconf(_SC_CLK_TCK) / frames;
    // Counts expected samples that never arrived, one per client per frame.
    result.lost = static_cast<long>(frames) * client_count - static_cast<long>(latencies.size());
    result.p50_us = Percentile(latencies, 0.50);
    result.p99_us = Percentile(latencies, 0.99);
    result.rss_kib = after.rss_kib;
    result.peak_kib = after.peak_kib;

    // Stops and reaps the daemon, so the next run starts a fresh process.
    daemon.Signal(SIGINT);
    daemon.Wait();
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::atoi(argv[1]) : 20000;
    // A non-numeric argument makes atoi return 0, which prints the usage text.
    if (frames <= 0 || frames > 999999) {
        std::fprintf(stderr, "Usage: fieldrec_sonic_bench [frames, 1 to 999999]\n");
        return 2;
    }
    try {
        harness::PtyMaster master = harness::PtyMaster::Attach("/dev/ttyO4");
        std::printf("%7s %6s %7s %10s %12s %9s %9s %9s %9s %6s\n", "clients", "window", "frames",
                    "records/s", "cpu/rec(us)", "p50(us)", "p99(us)", "rss(KiB)", "peak(KiB)",
                    "lost");
        for (int window : {1, 32}) {
            for (int clients : {1, 10, 100}) {
                const Result r = RunOnce(master, clients, window, frames);
                std::printf("%7d %6d %7d %10.0f %12.1f %9.0f %9.0f %9ld %9ld %6ld\n", clients,
                            window, frames, r.records_per_second, r.cpu_us_per_record, r.p50_us,
                            r.p99_us, r.rss_kib, r.peak_kib, r.lost);
                std::fflush(stdout);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
    return 0;
}
