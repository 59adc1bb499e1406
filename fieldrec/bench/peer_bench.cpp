// The daemon side by side with gpsd, the peer a station's user would run
// instead, in one run inside the station sandbox:
//   sandbox/station-sandbox --build-dir build --shim -- build/fieldrec/fieldrec_peer_bench [CORE]
// Both daemons run at once, pinned to the same core (default 2, by taskset);
// this program runs on the others. gpsd reads NMEA from a pty of ours, the daemon its
// sonic anemometer frames from "/dev/ttyO4". Printed per daemon:
//   - CPU per status query (fieldrec's output/status query, gpsd's ?POLL;)
//     with 1 and 50 clients asking in a closed loop, the daemons taking
//     turns for several rounds (the median and the range of the rounds);
//   - p50 and p99 from a frame written on the pty to its line at the last of
//     10 clients, one frame at a time;
//   - resident memory at idle, after 100 clients each sent a 1 MiB line and
//     closed, and with 100 subscribers that never read while 20,000 frames
//     arrive;
//   - descriptors at idle and after 50,000 connect/close cycles;
//   - fieldrec alone: a fresh client's status query (p50, p99, max) beside
//     200 clients that keep asking for the whole document 400 times over
//     and never read, and the daemon's memory meanwhile. With the argument
//     "never-reading" after CORE only this is measured, without gpsd.
//   - fieldrec alone: a storm of configuration changes beside the heaviest
//     stored subscriptions the daemon keeps (64, four on each of 16
//     connections, each answered with nearly 16 KiB per change), read or
//     never read, with sonic frames arriving:
//     CPU per change, a fresh client's status query (p50, p99) and frames lost.
// Every loop is bounded in count and time; traffic stays on the loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devices.h"
#include "harness_util.h"
#include "lineclient.h"
#include "program.h"

namespace {

using Clock = std::chrono::steady_clock;

// What differs between the two daemons for the same measurement.
struct Peer {
    std::string name;
    std::string address;
    uint16_t port;
    std::string hello_end;   // the line (prefix) that ends what a new client is told
    std::string watch;       // sent by a client that wants the data lines (none: all get them)
    std::string watch_end;   // the line that ends the answer to it
    std::string poll_setup;  // sent by a client before it asks for status (none: nothing)
    std::string poll_setup_end;
    std::string query;       // the status query
    std::string answer_end;  // the line that ends its answer
    std::string subscribe;   // sent by a subscriber that never reads
    std::string line_start;  // the data line a frame becomes
    std::function<void(uint32_t)> write_frame;
    pid_t pid = 0;
};

int Connect(const Peer& peer)
{
    const bool v6 = peer.address.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    int result;
    if (v6) {
        sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(peer.port);
        inet_pton(AF_INET6, peer.address.c_str(), &a.sin6_addr);
        result = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(peer.port);
        inet_pton(AF_INET, peer.address.c_str(), &a.sin_addr);
        result = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (result < 0) {
        close(fd);
        throw std::runtime_error(peer.name + ": connect failed");
    }
    // A peer that stops reading must not hold the benchmark up.
    timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

void SendAll(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        done += static_cast<size_t>(n);
    }
}

// One client: bytes in, whole lines counted by their start.
struct Client {
    int fd = -1;
    std::string in;
    size_t matched = 0;
    Clock::time_point last_match;

    // Reads what is there; counts the lines that begin with `start`.
    void Take(const std::string& start)
    {
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0)
            return;
        in.append(chunk, static_cast<size_t>(n));
        size_t from = 0;
        for (size_t end; (end = in.find('\n', from)) != std::string::npos; from = end + 1)
            if (in.compare(from, start.size(), start) == 0) {
                ++matched;
                last_match = Clock::now();
            }
        in.erase(0, from);
    }
};

// Turns the clients until `done` or the time is up; false on time-out.
bool TurnUntil(std::vector<Client>& all, const std::string& start, const std::function<bool()>& done,
               double seconds = 10)
{
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<pollfd> fds;
    for (Client& c : all)
        fds.push_back({c.fd, POLLIN, 0});
    while (!done()) {
        if (Clock::now() > end)
            return false;
        if (poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        for (size_t i = 0; i < all.size(); ++i)
            if (fds[i].revents)
                all[i].Take(start);
    }
    return true;
}

// Clients past their greeting and past the answer to `setup`, if any.
std::vector<Client> Open(const Peer& peer, size_t count, const std::string& setup = "",
                         const std::string& setup_end = "")
{
    std::vector<Client> all(count);
    for (Client& c : all)
        c.fd = Connect(peer);
    auto everyone = [&] {
        return std::all_of(all.begin(), all.end(), [](const Client& c) { return c.matched > 0; });
    };
    if (!TurnUntil(all, peer.hello_end, everyone))
        throw std::runtime_error(peer.name + ": no greeting");
    if (!setup.empty()) {
        for (Client& c : all) {
            c.matched = 0;
            SendAll(c.fd, setup);
        }
        if (!TurnUntil(all, setup_end, everyone))
            throw std::runtime_error(peer.name + ": " + setup + " not answered");
    }
    for (Client& c : all)
        c.matched = 0;
    return all;
}

void CloseAll(std::vector<Client>& all)
{
    for (Client& c : all)
        close(c.fd);
    all.clear();
}

long ProcNumber(pid_t pid, const std::string& file, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

long ResidentKiB(pid_t pid) { return ProcNumber(pid, "status", "VmRSS:"); }

// Time on a CPU, in nanoseconds.
double CpuNs(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns;
}

long Descriptors(pid_t pid)
{
    long count = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (struct dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// CPU of the daemon per answered query, in microseconds, with every client
// asking again as soon as it was answered.
double CpuPerQuery(const Peer& peer, size_t clients, double seconds)
{
    std::vector<Client> all = Open(peer, clients, peer.poll_setup, peer.poll_setup_end);
    const double cpu_before = CpuNs(peer.pid);
    for (Client& c : all)
        SendAll(c.fd, peer.query);
    std::vector<size_t> asked(clients, 1);
    size_t answered = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<pollfd> fds;
    for (Client& c : all)
        fds.push_back({c.fd, POLLIN, 0});
    while (Clock::now() < end) {
        if (poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        for (size_t i = 0; i < all.size(); ++i) {
            if (!fds[i].revents)
                continue;
            all[i].Take(peer.answer_end);
            while (all[i].matched >= asked[i]) {
                SendAll(all[i].fd, peer.query);
                ++asked[i];
            }
        }
    }
    for (const Client& c : all)
        answered += c.matched;
    const double cpu = CpuNs(peer.pid) - cpu_before;
    CloseAll(all);
    return answered ? cpu / answered / 1000 : 0;
}

double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// Milliseconds from a frame written on the pty to its line at the last of
// ten clients, one frame at a time.
std::vector<double> FrameToLastClient(const Peer& peer, int frames)
{
    std::vector<Client> all = Open(peer, 10, peer.watch, peer.watch_end);
    std::vector<double> ms;
    for (int i = 0; i < frames; ++i) {
        const auto written = Clock::now();
        peer.write_frame(static_cast<uint32_t>(i));
        const size_t want = static_cast<size_t>(i) + 1;
        if (!TurnUntil(all, peer.line_start, [&] {
                return std::all_of(all.begin(), all.end(), [&](const Client& c) { return c.matched >= want; });
            }))
            throw std::runtime_error(peer.name + ": frame " + std::to_string(i) + " did not reach every client");
        Clock::time_point last = written;
        for (const Client& c : all)
            last = std::max(last, c.last_match);
        ms.push_back(std::chrono::duration<double, std::milli>(last - written).count());
    }
    CloseAll(all);
    return ms;
}

// 100 clients each send a 1 MiB line and close; the daemon's memory after.
long AfterLargeLines(const Peer& peer)
{
    const std::string line = std::string(1048575, 'x') + "\n";
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i)
        fds.push_back(Connect(peer));
    std::vector<std::thread> senders;
    for (int fd : fds)
        senders.emplace_back([fd, &line] {
            try {
                SendAll(fd, line);
            } catch (const std::exception&) {
                // A peer that closes on an overlong line is fine.
            }
        });
    for (std::thread& t : senders)
        t.join();
    for (int fd : fds)
        close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return ResidentKiB(peer.pid);
}

// Up to 50,000 connections (or 60 s of them) opened and closed at once; the
// descriptors after, and how many cycles were made.
long AfterConnectClose(const Peer& peer, long& cycles)
{
    const auto end = Clock::now() + std::chrono::seconds(60);
    for (cycles = 0; cycles < 50000 && Clock::now() < end; ++cycles)
        close(Connect(peer));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return Descriptors(peer.pid);
}

// 100 subscribers that never read while 20,000 frames arrive.
long WithStalledSubscribers(const Peer& peer)
{
    // Not waiting for greetings: gpsd serves at most 64 clients at once.
    std::vector<Client> all(100);
    const int small = 4096;
    for (Client& c : all) {
        c.fd = Connect(peer);
        setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        try {
            SendAll(c.fd, peer.subscribe);
        } catch (const std::exception&) {
            // One the peer did not take in.
        }
    }
    try {
        for (int i = 0; i < 20000; ++i)
            peer.write_frame(static_cast<uint32_t>(i));
    } catch (const std::exception& e) {
        // A daemon busy with its stalled clients may stop reading its device.
        std::fprintf(stderr, "%s: frames not taken: %s\n", peer.name.c_str(), e.what());
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rss = ResidentKiB(peer.pid);
    CloseAll(all);
    return rss;
}

struct Figures {
    double cpu_1 = 0, cpu_50 = 0;
    double p50 = 0, p99 = 0;
    long rss_idle = 0, rss_lines = 0, rss_stalled = 0;
    long fds_idle = 0, fds_after = 0, cycles = 0;
};

void Progress(const Peer& peer, const char* what)
{
    std::fprintf(stderr, "%s: %s\n", peer.name.c_str(), what);
}

// The figures measured with one daemon at a time, the other one idle.
void MeasureAlone(Peer& peer, Figures& f)
{
    Progress(peer, "frames to 10 clients");
    std::vector<double> ms = FrameToLastClient(peer, 1000);
    f.p50 = Percentile(ms, 0.5);
    f.p99 = Percentile(ms, 0.99);
    Progress(peer, "1 MiB lines");
    f.rss_lines = AfterLargeLines(peer);
    Progress(peer, "connect/close cycles");
    f.fds_after = AfterConnectClose(peer, f.cycles);
    Progress(peer, "subscribers that never read");
    f.rss_stalled = WithStalledSubscribers(peer);
}

// CPU per status query, the daemons taking turns round after round (who goes
// first alternates), so that a noisy neighbour of the machine falls on both;
// each figure is the median of its rounds, printed with their range.
const int kQueryRounds = 7;

struct QueryRounds {
    std::vector<double> one, fifty;
};

void MeasureQueries(Peer* peers[2], QueryRounds rounds[2])
{
    for (int round = 0; round < kQueryRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const int i = (round + turn) % 2;
            if (round == 0)
                Progress(*peers[i], "status queries");
            rounds[i].one.push_back(CpuPerQuery(*peers[i], 1, 1));
        }
        for (int turn = 0; turn < 2; ++turn) {
            const int i = (round + turn + 1) % 2;
            rounds[i].fifty.push_back(CpuPerQuery(*peers[i], 50, 1));
        }
    }
}

// A storm of configuration changes beside the heaviest stored subscriptions
// the daemon keeps (fieldrec only; gpsd has no stored queries): one client
// sets the head again and again, each change answered by every stored
// subscription; the subscribers read, or never do. Measured meanwhile: the daemon's CPU
// per change, a fresh client's status query (connect, greeting, then the
// query to its ack), and sonic frames written at 32 a second that never
// became a DATASONIC line at a reading client.
struct StormFigures {
    int subscriptions = 0;
    size_t answer_bytes = 0;        // one subscription's answer to one change
    long changes = 0;
    double cpu_per_change_ms = 0;
    double query_p50 = 0, query_p99 = 0;
    long frames_written = 0, frames_lost = 0;
};

// Reads one line at a time from a blocking descriptor; false on end or error.
bool ReadLineFrom(int fd, std::string& buffer, std::string& line)
{
    for (;;) {
        const size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return true;
        }
        char chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

// Sends `request` and reads lines up to the one that begins with `end`;
// the lines before it are returned in `lines`.
bool Ask(int fd, std::string& buffer, const std::string& request, const std::string& end,
         std::vector<std::string>* lines = nullptr)
{
    SendAll(fd, request);
    std::string line;
    while (ReadLineFrom(fd, buffer, line)) {
        if (line.rfind(end, 0) == 0)
            return true;
        if (lines)
            lines->push_back(line);
    }
    return false;
}

StormFigures ChangeStorm(const Peer& peer, int subscriptions_per_client, int subscribers, bool read, double seconds)
{
    StormFigures f;
    const std::string ack = "<nivar><fieldrec><ack>";
    std::string buffer;
    const int changer = Connect(peer);
    Ask(changer, buffer, "", peer.hello_end);
    // The largest answer one stored subscription may get, less the room its
    // own change lines take: as many whole-document queries as fit.
    std::vector<std::string> lines;
    Ask(changer, buffer, "<nivar>&query;</nivar>\n", ack, &lines);
    const size_t one = lines.empty() ? 1000 : lines[0].size();
    const size_t queries = (16384 - 1024) / one;
    std::string heavy = "<nivar>";
    for (size_t i = 0; i < queries; ++i)
        heavy += "&query;";
    heavy += "&query_changes;</nivar>\n";
    f.answer_bytes = queries * one;

    std::atomic<bool> stop{false};
    std::vector<int> readers;
    const int small = 4096;
    for (int i = 0; i < subscribers; ++i) {
        readers.push_back(Connect(peer));
        if (!read)
            setsockopt(readers.back(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        for (int n = 0; n < subscriptions_per_client; ++n)
            SendAll(readers.back(), heavy);
        ++f.subscriptions;
    }
    f.subscriptions *= subscriptions_per_client;
    std::thread drain([&] {
        std::vector<pollfd> fds;
        for (int fd : readers)
            fds.push_back({fd, POLLIN, 0});
        char chunk[65536];
        while (!stop && read)
            if (poll(fds.data(), fds.size(), 50) > 0)
                for (pollfd& p : fds)
                    if (p.revents)
                        (void)!recv(p.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    });

    // Sonic frames at 32 a second, and a client that counts their lines.
    std::atomic<long> written{0};
    const int watcher = Connect(peer);
    std::string watch_buffer;
    Ask(watcher, watch_buffer, "", peer.hello_end);
    std::atomic<long> seen{0};
    std::thread watch([&] {
        std::string line;
        while (ReadLineFrom(watcher, watch_buffer, line))
            if (line.rfind(peer.line_start, 0) == 0)
                ++seen;
    });
    std::thread frames([&] {
        auto next = Clock::now();
        while (!stop) {
            peer.write_frame(static_cast<uint32_t>(written));
            ++written;
            next += std::chrono::microseconds(31250);
            std::this_thread::sleep_until(next);
        }
    });

    // Fresh clients asking for the status, one after the other.
    std::vector<double> query_ms;
    std::thread asker([&] {
        while (!stop) {
            const int fd = Connect(peer);
            std::string in;
            if (Ask(fd, in, "", peer.hello_end)) {
                const auto sent = Clock::now();
                if (Ask(fd, in, peer.query, ack))
                    query_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    const double cpu_before = CpuNs(peer.pid);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const std::string head = "Storm" + std::to_string(f.changes % 2);
        if (!Ask(changer, buffer, "<nivar><fieldrec><cfg><head>" + head + "</head></cfg></fieldrec></nivar>\n", ack))
            break;
        ++f.changes;
    }
    const double cpu = CpuNs(peer.pid) - cpu_before;
    stop = true;
    asker.join();
    frames.join();
    // Lines of the last frames still on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shutdown(watcher, SHUT_RDWR);
    watch.join();
    drain.join();
    close(watcher);
    close(changer);
    for (int fd : readers)
        close(fd);

    f.cpu_per_change_ms = f.changes ? cpu / f.changes / 1e6 : 0;
    f.query_p50 = Percentile(query_ms, 0.5);
    f.query_p99 = Percentile(query_ms, 0.99);
    f.frames_written = written;
    f.frames_lost = written - seen;
    return f;
}

void PrintStorm(const char* what, const StormFigures& f)
{
    if (f.subscriptions)
        std::printf("%s: %d stored subscriptions, each answer %zu bytes\n", what, f.subscriptions, f.answer_bytes);
    else
        std::printf("%s: no stored subscriptions\n", what);
    std::printf("  %-42s %12ld\n", "changes made", f.changes);
    std::printf("  %-42s %12.2f\n", "CPU per change (ms)", f.cpu_per_change_ms);
    std::printf("  %-42s %12.2f\n", "fresh client's status query, p50 (ms)", f.query_p50);
    std::printf("  %-42s %12.2f\n", "fresh client's status query, p99 (ms)", f.query_p99);
    std::printf("  %-42s %12ld\n", "sonic frames written at 32/s", f.frames_written);
    std::printf("  %-42s %12ld\n", "sonic frames lost", f.frames_lost);
}

std::string Nmea(const std::string& body)
{
    unsigned sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

std::unique_ptr<harness::Program> StartPinned(const std::string& core, const std::string& path,
                                              const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"-c", core, path};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<harness::Program>("taskset", all);
}

// ---------------------------------------------------------------- clients that never read

struct NeverReadingFigures {
    double p50 = 0, p99 = 0, max = 0;   // ms from sending the query to its answer
    int unanswered = 0;                  // not answered within 10 s
    long rss_most = 0;
};

// Fresh clients, one at a time, each connects, reads its greeting and asks
// for its status once, beside 200 clients with 4 KiB receive buffers that
// keep sending `heavy` (as much as their connection takes) and never read.
NeverReadingFigures BesideNeverReadingClients(const Peer& peer, const std::string& heavy, int queries)
{
    std::vector<int> greedy;
    const int small = 4096;
    for (int i = 0; i < 200; ++i) {
        greedy.push_back(Connect(peer));
        setsockopt(greedy.back(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    auto push = [&] {
        for (int fd : greedy)
            for (int n = 0; n < 16; ++n)
                if (send(fd, heavy.data(), heavy.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                    != static_cast<ssize_t>(heavy.size()))
                    break;
    };
    NeverReadingFigures f;
    std::vector<double> ms;
    for (int i = 0; i < queries; ++i) {
        push();
        std::vector<Client> one(1);
        one[0].fd = Connect(peer);
        auto answered = [&] { return one[0].matched > 0; };
        if (TurnUntil(one, peer.hello_end, answered)) {
            one[0].matched = 0;
            const auto asked = Clock::now();
            SendAll(one[0].fd, peer.query);
            if (TurnUntil(one, peer.answer_end, answered))
                ms.push_back(std::chrono::duration<double, std::milli>(one[0].last_match - asked).count());
            else
                ++f.unanswered;
        } else {
            ++f.unanswered;
        }
        CloseAll(one);
        f.rss_most = std::max(f.rss_most, ResidentKiB(peer.pid));
    }
    for (int fd : greedy)
        close(fd);
    f.p50 = Percentile(ms, 0.5);
    f.p99 = Percentile(ms, 0.99);
    f.max = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    return f;
}

NeverReadingFigures MeasureNeverReading(const Peer& peer)
{
    std::string heavy = "<nivar><fieldrec>";
    for (int n = 0; n < 400; ++n)
        heavy += "&query;";
    heavy += "</fieldrec></nivar>\n";
    Progress(peer, "fresh clients beside clients that never read");
    return BesideNeverReadingClients(peer, heavy, 200);
}

void PrintNeverReading(const NeverReadingFigures& f, long rss_idle)
{
    std::printf("fieldrec beside 200 clients that ask for 400 x the document and never read (4 KiB buffers)\n");
    std::printf("%-44s %12.2f\n", "fresh client's status query, p50 (ms)", f.p50);
    std::printf("%-44s %12.2f\n", "fresh client's status query, p99 (ms)", f.p99);
    std::printf("%-44s %12.2f\n", "fresh client's status query, max (ms)", f.max);
    std::printf("%-44s %12d\n", "  of 200 not answered within 10 s", f.unanswered);
    std::printf("%-44s %12ld\n", "resident memory, idle (KiB)", rss_idle);
    std::printf("%-44s %12ld\n", "  at most, meanwhile (KiB)", f.rss_most);
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    const std::string core = argc > 1 ? argv[1] : "2";
    // This program on any core but the daemons'.
    cpu_set_t others;
    CPU_ZERO(&others);
    for (int i = 0; i < CPU_SETSIZE && i < static_cast<int>(std::thread::hardware_concurrency()); ++i)
        if (std::to_string(i) != core)
            CPU_SET(i, &others);
    sched_setaffinity(0, sizeof others, &others);

    for (const char* path : {"/etc/fieldrec.conf", "/etc/factory.conf", "/run/fieldrec.pid"})
        unlink(path);
    auto sonic = harness::PtyMaster::Attach("/dev/ttyO4");
    sonic.Flush();
    const std::string frame =
        "\x02Q,-001.250,+002.500,-000.125,M,+340.12,+014.03,00,+1.5,-2.25,+0.003,+4,+21.875,\x03" "22\r\n";
    Peer fieldrec{"fieldrec", "::1", 50111, "DATACH4H", "", "", "", "",
                  "<nivar><fieldrec><output><status>&query_item;</status></output></fieldrec></nivar>\n",
                  "<nivar><fieldrec><ack>",
                  "<nivar><fieldrec><cfg>&query_changes;</cfg></fieldrec></nivar>\n", "DATASONIC",
                  [&](uint32_t) { sonic.Write(frame); }};

    auto gps = harness::PtyMaster::Open();
    Peer gpsd{"gpsd", "127.0.0.1", 2947, "{\"class\":\"VERSION\"", "?WATCH={\"enable\":true,\"nmea\":true};\n",
              "{\"class\":\"WATCH\"", "?WATCH={\"enable\":true};\n", "{\"class\":\"WATCH\"", "?POLL;\n",
              "{\"class\":\"POLL\"",
              "?WATCH={\"enable\":true,\"json\":true};\n", "$GPGGA",
              [&](uint32_t i) {
                  char time[16];
                  std::snprintf(time, sizeof time, "%02u%02u%02u.00", i / 3600 % 24, i / 60 % 60, i % 60);
                  gps.Write(Nmea(std::string("GPGGA,") + time + ",4712.3456,N,00812.3456,E,1,08,1.0,400.0,M,48.0,M,,"));
              }};

    // Both daemons run at once, pinned to the same core: the status queries
    // go to each in turn; the other figures are taken one daemon at a time.
    auto fieldrec_daemon = StartPinned(core, STATION_BINARY_DIR "/fieldrec/fieldrec", {});
    if (!harness::WaitForListen(fieldrec.port)) {
        std::fprintf(stderr, "fieldrec did not start:\n%s\n", fieldrec_daemon->Output().c_str());
        return 1;
    }
    fieldrec.pid = fieldrec_daemon->pid();
    if (argc > 2 && std::string(argv[2]) == "never-reading") {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long idle = ResidentKiB(fieldrec.pid);
        PrintNeverReading(MeasureNeverReading(fieldrec), idle);
        fieldrec_daemon->Signal(SIGINT);
        fieldrec_daemon->Wait();
        return 0;
    }
    auto gpsd_daemon = StartPinned(core, "/usr/sbin/gpsd", {"-N", "-n", "-b", "-S", "2947", gps.slave_path()});
    if (!harness::WaitForListen(gpsd.port)) {
        std::fprintf(stderr, "gpsd did not start:\n%s\n", gpsd_daemon->Output().c_str());
        return 1;
    }
    gpsd.pid = gpsd_daemon->pid();
    // A fix, so that its poll answers with one.
    for (uint32_t i = 0; i < 3; ++i) {
        gps.Write(Nmea("GPRMC,120000.00,A,4712.3456,N,00812.3456,E,0.0,0.0,150624,,,A"));
        gpsd.write_frame(i);
    }

    Peer* peers[2] = {&fieldrec, &gpsd};
    Figures results[2];
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; i < 2; ++i) {
        results[i].rss_idle = ResidentKiB(peers[i]->pid);
        results[i].fds_idle = Descriptors(peers[i]->pid);
    }
    QueryRounds rounds[2];
    MeasureQueries(peers, rounds);
    for (int i = 0; i < 2; ++i) {
        results[i].cpu_1 = Percentile(rounds[i].one, 0.5);
        results[i].cpu_50 = Percentile(rounds[i].fifty, 0.5);
    }
    for (int i = 0; i < 2; ++i)
        MeasureAlone(*peers[i], results[i]);
    gpsd_daemon->Signal(SIGTERM);
    gpsd_daemon->Wait();
    Progress(fieldrec, "change storm");
    const StormFigures quiet_storm = ChangeStorm(fieldrec, 0, 0, true, 5);
    const StormFigures heavy_storm = ChangeStorm(fieldrec, 4, 16, true, 10);
    const StormFigures stalled_storm = ChangeStorm(fieldrec, 4, 16, false, 10);

    const Figures& f = results[0];
    const Figures& g = results[1];
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    std::printf("both daemons pinned to core %s; ratio = fieldrec / gpsd; CPU per status query: median of %d "
                "alternating rounds\n",
                core.c_str(), kQueryRounds);
    std::printf("%-44s %12s %12s %8s\n", "figure", "fieldrec", "gpsd", "ratio");
    auto range = [](const std::vector<double>& values) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f-%.1f", *std::min_element(values.begin(), values.end()),
                      *std::max_element(values.begin(), values.end()));
        return std::string(text);
    };
    std::printf("%-44s %12.1f %12.1f %8.2f\n", "CPU per status query, 1 client (us)", f.cpu_1, g.cpu_1,
                ratio(f.cpu_1, g.cpu_1));
    std::printf("%-44s %12s %12s\n", "  range of the rounds", range(rounds[0].one).c_str(),
                range(rounds[1].one).c_str());
    std::printf("%-44s %12.1f %12.1f %8.2f\n", "CPU per status query, 50 clients (us)", f.cpu_50, g.cpu_50,
                ratio(f.cpu_50, g.cpu_50));
    std::printf("%-44s %12s %12s\n", "  range of the rounds", range(rounds[0].fifty).c_str(),
                range(rounds[1].fifty).c_str());
    std::printf("%-44s %12.2f %12.2f %8.2f\n", "frame to last of 10 clients, p50 (ms)", f.p50, g.p50,
                ratio(f.p50, g.p50));
    std::printf("%-44s %12.2f %12.2f %8.2f\n", "frame to last of 10 clients, p99 (ms)", f.p99, g.p99,
                ratio(f.p99, g.p99));
    std::printf("%-44s %12ld %12ld\n", "resident memory, idle (KiB)", f.rss_idle, g.rss_idle);
    std::printf("%-44s %12ld %12ld\n", "  after 100 x 1 MiB line and close (KiB)", f.rss_lines, g.rss_lines);
    std::printf("%-44s %12ld %12ld\n", "  100 subscribers that never read (KiB)", f.rss_stalled, g.rss_stalled);
    std::printf("%-44s %12ld %12ld\n", "descriptors, idle", f.fds_idle, g.fds_idle);
    std::printf("%-44s %12ld %12ld\n", "  after connect/close cycles", f.fds_after, g.fds_after);
    std::printf("%-44s %12ld %12ld\n", "  cycles made (at most 50,000 or 60 s)", f.cycles, g.cycles);
    PrintStorm("change storm, fieldrec", quiet_storm);
    PrintStorm("change storm, fieldrec, subscribers reading", heavy_storm);
    PrintStorm("change storm, fieldrec, subscribers never reading", stalled_storm);
    std::fflush(stdout);
    // Last, as it may take long with a daemon that stalls.
    PrintNeverReading(MeasureNeverReading(fieldrec), f.rss_idle);
    fieldrec_daemon->Signal(SIGINT);
    fieldrec_daemon->Wait();
    return 0;
}
