// The daemon side by side with gpsd, the peer a station's user would run
// instead, in one run inside the station sandbox:
//   sandbox/station-sandbox --build-dir build --shim --
//       build/fieldrec/fieldrec_peer_bench [CORE] [PART...] [NAME=PATH...]
// The daemons run pinned to the same core (default 2, by taskset); this
// program runs on the others. gpsd reads NMEA from a pty of ours, the daemon its
// sonic anemometer frames from "/dev/ttyO4". PART is one or more of
// "side-by-side", "common-path", "busy-readers", "storm", "never-reading",
// "crowd", "stalls" (default: all of them). NAME=PATH names other builds of
// the daemon to measure beside this one ("fieldrec"), for example an older checkout's
// "before=/path/to/build/fieldrec/fieldrec": "common-path" takes them in turn
// round by round, the fieldrec-only parts one after the other.
//
// side-by-side, this build and gpsd running at once; printed per daemon:
//   - CPU per status query (fieldrec's output/status query, gpsd's ?POLL;)
//     with 1 and 50 clients asking in a closed loop, the daemons taking
//     turns for several rounds (the median and the range of the rounds);
//   - p50 and p99 from a frame written on the pty to its line at the last of
//     10 clients, one frame at a time;
//   - resident memory at idle, after 100 clients each sent a 1 MiB line and
//     closed, and with 100 subscribers that never read while 20,000 frames
//     arrive;
//   - descriptors at idle and after 50,000 connect/close cycles;
// common-path, each build beside gpsd:
//   - CPU per status query with 1 and 50 clients, as above, the builds and
//     gpsd taking turns round after round (median and range);
//   - system calls per status query of one client asking in a closed loop
//     (strace -c on the daemon);
//   - 1000 status queries sent at once by one client: the time until all are
//     answered (median of the rounds), and the daemon's polls that waited
//     and timed out meanwhile (strace), though records were waiting.
// busy-readers, each build alone: 200 clients that read everything and keep
// 4 (and then 1) requests of 21 x "&query;" (a reply of nearly 16 KiB)
// outstanding, sonic frames arriving at 20 a second: a fresh client's status
// query (p50, p99, max, not answered within 5 s), 1000 queries sent at once by
// one client, sonic frames lost and the longest gap between two at a client,
// and the daemon's CPU.
// never-reading, each build alone: a fresh client's status query (p50, p99,
// max) beside 200 clients that keep asking for the whole document 400 times
// over and never read, and the daemon's memory meanwhile.
// storm, each build alone: a storm of configuration changes beside the
// heaviest stored subscriptions the daemon keeps (64, four on each of 16
// connections, each answered with nearly 16 KiB per change), read or never
// read, with sonic frames arriving:
// CPU per change, a fresh client's status query (p50, p99) and frames lost.
// crowd, each build alone at the 1024 descriptors a service manager gives,
// its clients from addresses of their own on the sandbox's bridge, as hosts
// of the station's LAN come:
//   - beside 1100 connections from one host that send nothing: fresh clients
//     of another host, one after the other, from connect to the answer of
//     their status query (p50, p99, max, not answered within 5 s), what the
//     crowd was told, sonic frames lost, the daemon's descriptors, and
//     whether it ran out of them;
//   - 400 connections of four hosts that each send a 1 MiB line and never
//     end it: the daemon's resident memory meanwhile, the connections let
//     in, the lines dropped, and fresh clients of a fifth host meanwhile;
//   - the length of the error reply to a request that makes the daemon echo
//     a 1 MiB value, each byte shown as 6;
//   - beside 16 hosts of 48 connections each that send nothing: fresh
//     clients of a 17th host (p50, p99, max) and what the crowd was told;
//   - 767 connections of 16 hosts that never read, with sonic frames at
//     200 a second: what the daemon's sockets hold in the kernel (ss) and
//     its resident memory, at most, and frames lost at a client that reads.
// stalls, each build alone: a neighbour the daemon calls stopped (SIGSTOP)
// for 20 s, with sonic frames arriving at 20 a second (a frame the port does
// not take within 50 ms is lost) and one client asking for the status every
// 100 ms whatever became of its earlier queries; gpsd, which calls neither
// neighbour, is asked its ?POLL; the same way at the same time, for the ratio:
//   - the sandbox's avahi-daemon, across a drop of the methane head's
//     connection (2 s in) and the head's return (10 s in; the head is one of
//     ours, announced by avahi-publish): the sonic frames out as DATASONIC
//     lines at a client (% of those written), the status query's latency
//     (p50, p99, max, not answered within 5 s) and the time from avahi's
//     SIGCONT to the head's first DATACH4 line at a client (negative: it came
//     during the stall), and from the head's return;
//   - the sandbox's system bus, restarted with a queue of 8 connections
//     (somaxconn in the sandbox's network namespace), stopped before the
//     daemon is back on it and its queue filled with connections never taken
//     in, for 20 s from when the daemon is seen waiting for room in it: the
//     same figures, the time from SIGCONT to "connected again" in the
//     daemon's output, and, in a round of its own, the time SIGINT takes to
//     end the daemon while the bus hangs (at most 20 s are waited).
// The stopped neighbour always goes on again (SIGCONT), also when a round
// fails; after each round on the bus, the bus and the mDNS daemon (which
// leaves with it) are started again as the sandbox starts them.
// Every loop is bounded in count and time; traffic stays on the loopback, and
// both daemons are asked over its IPv4 address, as the kernel's IPv6 path costs
// a little more per query and would fall on one side only.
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
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devices.h"
#include "harness_util.h"
#include "lineclient.h"
#include "program.h"

#include "../../common-c++/tests/support/systembus.h"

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

// Sonic frames written at a steady rate, and a client that counts their lines
// and the longest gap between two.
class SonicWatch {
public:
    SonicWatch(const Peer& peer, std::chrono::microseconds period) : peer_(peer), watcher_(Connect(peer))
    {
        Ask(watcher_, buffer_, "", peer.hello_end);
        watch_ = std::thread([this] {
            std::string line;
            Clock::time_point last{};
            while (ReadLineFrom(watcher_, buffer_, line)) {
                if (line.rfind(peer_.line_start, 0) != 0)
                    continue;
                const auto now = Clock::now();
                if (seen_++ > 0)
                    longest_gap_ms_ =
                        std::max(longest_gap_ms_.load(), std::chrono::duration<double, std::milli>(now - last).count());
                last = now;
            }
        });
        frames_ = std::thread([this, period] {
            auto next = Clock::now();
            while (!stop_) {
                peer_.write_frame(static_cast<uint32_t>(written_));
                ++written_;
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~SonicWatch() { Stop(); }
    SonicWatch(const SonicWatch&) = delete;
    SonicWatch& operator=(const SonicWatch&) = delete;

    // Stops writing and, once the last lines had time to arrive, watching.
    void Stop()
    {
        if (stop_.exchange(true))
            return;
        frames_.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        shutdown(watcher_, SHUT_RDWR);
        watch_.join();
        close(watcher_);
    }
    long Written() const { return written_; }
    long Lost() const { return written_ - seen_; }
    double LongestGapMs() const { return longest_gap_ms_; }

private:
    const Peer& peer_;
    int watcher_;
    std::string buffer_;
    std::atomic<bool> stop_{false};
    std::atomic<long> written_{0}, seen_{0};
    std::atomic<double> longest_gap_ms_{0};
    std::thread watch_, frames_;
};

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

    // Sonic frames at 32 a second.
    SonicWatch sonic(peer, std::chrono::microseconds(31250));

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
    sonic.Stop();
    drain.join();
    close(changer);
    for (int fd : readers)
        close(fd);

    f.cpu_per_change_ms = f.changes ? cpu / f.changes / 1e6 : 0;
    f.query_p50 = Percentile(query_ms, 0.5);
    f.query_p99 = Percentile(query_ms, 0.99);
    f.frames_written = sonic.Written();
    f.frames_lost = sonic.Lost();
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

// A fresh client connects, reads its greeting and asks for the status once:
// milliseconds from the query to its answer, negative when the greeting or
// the answer did not come within `seconds`.
double FreshQuery(const Peer& peer, double seconds = 10)
{
    std::vector<Client> one(1);
    one[0].fd = Connect(peer);
    auto answered = [&] { return one[0].matched > 0; };
    double ms = -1;
    if (TurnUntil(one, peer.hello_end, answered, seconds)) {
        one[0].matched = 0;
        const auto asked = Clock::now();
        SendAll(one[0].fd, peer.query);
        if (TurnUntil(one, peer.answer_end, answered, seconds))
            ms = std::chrono::duration<double, std::milli>(one[0].last_match - asked).count();
    }
    CloseAll(one);
    return ms;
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
        const double answer_ms = FreshQuery(peer);
        if (answer_ms >= 0)
            ms.push_back(answer_ms);
        else
            ++f.unanswered;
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

void PrintNeverReading(const std::string& name, const NeverReadingFigures& f, long rss_idle)
{
    std::printf("%s beside 200 clients that ask for 400 x the document and never read (4 KiB buffers)\n", name.c_str());
    std::printf("%-44s %12.2f\n", "fresh client's status query, p50 (ms)", f.p50);
    std::printf("%-44s %12.2f\n", "fresh client's status query, p99 (ms)", f.p99);
    std::printf("%-44s %12.2f\n", "fresh client's status query, max (ms)", f.max);
    std::printf("%-44s %12d\n", "  of 200 not answered within 10 s", f.unanswered);
    std::printf("%-44s %12ld\n", "resident memory, idle (KiB)", rss_idle);
    std::printf("%-44s %12ld\n", "  at most, meanwhile (KiB)", f.rss_most);
}

// ---------------------------------------------------------------- builds of the daemon

struct Build {
    std::string name;
    std::string path;
};

// One build of fieldrec running, pinned, as `peer`; stopped when it goes.
class RunningFieldrec {
public:
    // With `descriptors` ("soft:hard"), the daemon starts with that limit on
    // its descriptors, as a service manager starts it; with `configuration`,
    // that is its "/etc/fieldrec.conf".
    RunningFieldrec(const std::string& core, const Build& build, Peer& peer, const std::string& descriptors = "",
                    const std::string& configuration = "")
    {
        for (const char* path : {"/etc/fieldrec.conf", "/etc/factory.conf", "/run/fieldrec.pid"})
            unlink(path);
        if (!configuration.empty())
            std::ofstream("/etc/fieldrec.conf") << configuration;
        if (descriptors.empty())
            program_ = StartPinned(core, build.path, {});
        else
            program_ = std::make_unique<harness::Program>(
                "prlimit", std::vector<std::string>{"--nofile=" + descriptors, "--", "taskset", "-c", core, build.path});
        if (!harness::WaitForListen(peer.port))
            throw std::runtime_error(build.name + " did not start:\n" + program_->Output());
        peer.pid = program_->pid();
        peer.name = build.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~RunningFieldrec()
    {
        program_->Signal(SIGINT);
        program_->Wait();
    }
    RunningFieldrec(const RunningFieldrec&) = delete;
    RunningFieldrec& operator=(const RunningFieldrec&) = delete;
    std::string Output() const { return program_->Output(); }
    harness::Program& program() { return *program_; }

private:
    std::unique_ptr<harness::Program> program_;
};

// What strace writes of the daemon's system calls while `work` runs, with
// its options (written to a file).
std::string Strace(pid_t pid, const std::vector<std::string>& options, const std::function<void()>& work)
{
    const std::string path = "/tmp/peer_bench_strace." + std::to_string(pid);
    std::vector<std::string> args = {"-f", "-o", path, "-p", std::to_string(pid)};
    args.insert(args.begin(), options.begin(), options.end());
    {
        harness::Program strace("strace", args);
        if (!strace.WaitForErrors("attached", std::chrono::seconds(5)))
            std::this_thread::sleep_for(std::chrono::seconds(1));
        work();
        strace.Signal(SIGINT);
        strace.Wait();
    }
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    return all;
}

// The calls counted on strace -c's "total" line.
long TotalCalls(const std::string& summary)
{
    std::istringstream lines(summary);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (w.size() >= 4 && w.back() == "total")
            return std::stol(w[3]);
    }
    return -1;
}

// poll() calls that were given a time-out and returned with nothing ready.
long PollsThatWaited(const std::string& trace)
{
    long count = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const size_t end = line.find(") = 0 (Timeout)");
        if (end == std::string::npos || line.find("poll(") == std::string::npos)
            continue;
        const size_t comma = line.rfind(',', end);
        if (comma != std::string::npos && std::atol(line.c_str() + comma + 1) > 0)
            ++count;
    }
    return count;
}

// One client asking `count` times in a closed loop; false when an answer
// did not come.
bool AskInALoop(const Peer& peer, int count)
{
    const int fd = Connect(peer);
    std::string in;
    bool ok = Ask(fd, in, "", peer.hello_end) && (peer.poll_setup.empty() || Ask(fd, in, peer.poll_setup, peer.poll_setup_end));
    for (int i = 0; ok && i < count; ++i)
        ok = Ask(fd, in, peer.query, peer.answer_end);
    close(fd);
    return ok;
}

// One client sends `count` status queries at once; milliseconds until every
// one was answered (negative: not within the time).
double Pipelined(const Peer& peer, int count, double seconds = 60)
{
    std::vector<Client> one(1);
    one[0].fd = Connect(peer);
    if (!TurnUntil(one, peer.hello_end, [&] { return one[0].matched > 0; }))
        return -1;
    one[0].matched = 0;
    std::string all;
    for (int i = 0; i < count; ++i)
        all += peer.query;
    const auto start = Clock::now();
    // Sent beside the reading: the daemon reads no more of a client that
    // does not take its answers.
    std::thread sender([&] {
        try {
            SendAll(one[0].fd, all);
        } catch (const std::exception&) {
            // Counted as unanswered below.
        }
    });
    const bool done = TurnUntil(one, peer.answer_end, [&] { return one[0].matched >= static_cast<size_t>(count); },
                                seconds);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    sender.join();
    CloseAll(one);
    return done ? ms : -1;
}

struct CommonPathFigures {
    std::vector<double> cpu_1, cpu_50, pipelined_ms;
    double calls_per_query = 0;
    long polls_waited = -1;
};

// The common path of each build beside gpsd: the builds are started in turn,
// and each round measures every build and gpsd, who goes first alternating.
void MeasureCommonPath(const std::string& core, const std::vector<Build>& builds, Peer& fieldrec, Peer& gpsd,
                       std::vector<CommonPathFigures>& figures, CommonPathFigures& gpsd_figures)
{
    figures.assign(builds.size(), CommonPathFigures());
    const int rounds = kQueryRounds;
    const int closed_loop = 2000;
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < builds.size(); ++k) {
            const size_t b = (k + static_cast<size_t>(round)) % builds.size();
            RunningFieldrec running(core, builds[b], fieldrec);
            Progress(fieldrec, round == 0 ? "common path" : "common path, next round");
            const bool gpsd_first = (round + static_cast<int>(k)) % 2 == 1;
            if (gpsd_first && k == 0)
                gpsd_figures.cpu_1.push_back(CpuPerQuery(gpsd, 1, 1));
            figures[b].cpu_1.push_back(CpuPerQuery(fieldrec, 1, 1));
            if (!gpsd_first && k == 0)
                gpsd_figures.cpu_1.push_back(CpuPerQuery(gpsd, 1, 1));
            if (gpsd_first && k == 0)
                gpsd_figures.cpu_50.push_back(CpuPerQuery(gpsd, 50, 1));
            figures[b].cpu_50.push_back(CpuPerQuery(fieldrec, 50, 1));
            if (!gpsd_first && k == 0)
                gpsd_figures.cpu_50.push_back(CpuPerQuery(gpsd, 50, 1));
            figures[b].pipelined_ms.push_back(Pipelined(fieldrec, 1000));
            if (round == 0) {
                const std::string summary =
                    Strace(fieldrec.pid, {"-c"}, [&] { AskInALoop(fieldrec, closed_loop); });
                figures[b].calls_per_query = static_cast<double>(TotalCalls(summary)) / closed_loop;
                const std::string trace =
                    Strace(fieldrec.pid, {"-e", "trace=poll,ppoll"}, [&] { Pipelined(fieldrec, 1000); });
                figures[b].polls_waited = PollsThatWaited(trace);
            }
        }
    }
    const std::string summary = Strace(gpsd.pid, {"-c"}, [&] { AskInALoop(gpsd, closed_loop); });
    gpsd_figures.calls_per_query = static_cast<double>(TotalCalls(summary)) / closed_loop;
}

std::string Range(const std::vector<double>& values)
{
    if (values.empty())
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f-%.1f", *std::min_element(values.begin(), values.end()),
                  *std::max_element(values.begin(), values.end()));
    return text;
}

void PrintCommonPath(const std::vector<Build>& builds, const std::vector<CommonPathFigures>& f,
                     const CommonPathFigures& g)
{
    std::printf("common path: median of %d rounds, the builds and gpsd in turn; ratio = build / gpsd\n",
                kQueryRounds);
    std::printf("%-44s", "figure");
    for (const Build& b : builds)
        std::printf(" %14s", b.name.c_str());
    std::printf(" %14s\n", "gpsd");
    auto row = [&](const char* what, auto value, double gpsd_value, bool ratio) {
        std::printf("%-44s", what);
        for (size_t b = 0; b < builds.size(); ++b)
            std::printf(" %14.2f", value(f[b]));
        std::printf(" %14.2f\n", gpsd_value);
        if (!ratio)
            return;
        std::printf("%-44s", "  ratio to gpsd");
        for (size_t b = 0; b < builds.size(); ++b)
            std::printf(" %14.2f", gpsd_value > 0 ? value(f[b]) / gpsd_value : 0);
        std::printf("\n");
    };
    auto ranges = [&](auto values, const CommonPathFigures& gpsd_values) {
        std::printf("%-44s", "  range of the rounds");
        for (size_t b = 0; b < builds.size(); ++b)
            std::printf(" %14s", Range(values(f[b])).c_str());
        std::printf(" %14s\n", Range(values(gpsd_values)).c_str());
    };
    row("CPU per status query, 1 client (us)", [](const CommonPathFigures& x) { return Percentile(x.cpu_1, 0.5); },
        Percentile(g.cpu_1, 0.5), true);
    ranges([](const CommonPathFigures& x) { return x.cpu_1; }, g);
    row("CPU per status query, 50 clients (us)", [](const CommonPathFigures& x) { return Percentile(x.cpu_50, 0.5); },
        Percentile(g.cpu_50, 0.5), true);
    ranges([](const CommonPathFigures& x) { return x.cpu_50; }, g);
    row("system calls per closed-loop query", [](const CommonPathFigures& x) { return x.calls_per_query; },
        g.calls_per_query, false);
    std::printf("%-44s", "1000 queries sent at once, answered in (ms)");
    for (size_t b = 0; b < builds.size(); ++b)
        std::printf(" %14.2f", Percentile(f[b].pipelined_ms, 0.5));
    std::printf(" %14s\n", "-");
    std::printf("%-44s", "  range of the rounds");
    for (size_t b = 0; b < builds.size(); ++b)
        std::printf(" %14s", Range(f[b].pipelined_ms).c_str());
    std::printf("\n%-44s", "  polls that waited and timed out meanwhile");
    for (size_t b = 0; b < builds.size(); ++b)
        std::printf(" %14ld", f[b].polls_waited);
    std::printf(" %14s\n", "-");
}

// ---------------------------------------------------------------- clients that read large replies

struct BusyFigures {
    double p50 = 0, p99 = 0, max = 0;   // a fresh client's status query, ms
    int asked = 0, unanswered = 0;     // unanswered: not within 5 s
    double pipelined_ms = 0;           // 1000 queries sent at once (negative: not within 60 s)
    long frames_written = 0, frames_lost = 0;
    double longest_gap_ms = 0;         // between two sonic lines at a client
    double cpu_percent = 0;
    long heavy_replies = 0;
};

// Fresh clients ask for the status, one after the other, then one client
// sends 1000 queries at once, beside `readers` clients that read everything
// and keep `outstanding` requests of 21 x "&query;" waiting; sonic frames
// arrive at 20 a second meanwhile.
BusyFigures BesideBusyReaders(const Peer& peer, int readers, int outstanding, int fresh_queries)
{
    std::string heavy = "<nivar>";
    for (int n = 0; n < 21; ++n)
        heavy += "&query;";
    heavy += "</nivar>\n";
    std::atomic<bool> stop{false};
    std::atomic<long> heavy_replies{0};
    std::vector<Client> busy(static_cast<size_t>(readers));
    for (Client& c : busy)
        c.fd = Connect(peer);
    std::thread reading([&] {
        std::vector<pollfd> fds;
        std::vector<long> sent(busy.size(), 0);
        for (size_t i = 0; i < busy.size(); ++i) {
            fds.push_back({busy[i].fd, POLLIN, 0});
            for (; sent[i] < outstanding; ++sent[i])
                SendAll(busy[i].fd, heavy);
        }
        while (!stop) {
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (size_t i = 0; i < busy.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                const size_t before = busy[i].matched;
                busy[i].Take(peer.answer_end);
                heavy_replies += static_cast<long>(busy[i].matched - before);
                try {
                    for (; sent[i] - static_cast<long>(busy[i].matched) < outstanding; ++sent[i])
                        SendAll(busy[i].fd, heavy);
                } catch (const std::exception&) {
                    // A daemon that stalls: this reader waits for its answers.
                }
            }
        }
    });

    // Sonic frames at the anemometer's 20 a second.
    SonicWatch sonic(peer, std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(2));

    BusyFigures f;
    const long replies_before = heavy_replies;
    const double cpu_before = CpuNs(peer.pid);
    const auto start = Clock::now();
    std::vector<double> ms;
    for (; f.asked < fresh_queries; ++f.asked) {
        const double answer_ms = FreshQuery(peer, 5);
        if (answer_ms >= 0)
            ms.push_back(answer_ms);
        else
            ++f.unanswered;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    f.pipelined_ms = Pipelined(peer, 1000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu_percent = (CpuNs(peer.pid) - cpu_before) / 1e9 / seconds * 100;
    f.heavy_replies = heavy_replies - replies_before;

    stop = true;
    reading.join();
    sonic.Stop();
    CloseAll(busy);
    f.p50 = Percentile(ms, 0.5);
    f.p99 = Percentile(ms, 0.99);
    f.max = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    f.frames_written = sonic.Written();
    f.frames_lost = sonic.Lost();
    f.longest_gap_ms = sonic.LongestGapMs();
    return f;
}

void PrintBusy(const std::vector<Build>& builds, const std::vector<BusyFigures>& f, int outstanding)
{
    std::printf("beside 200 clients that read everything and keep %d request(s) of 21 x &query; outstanding "
                "(replies of nearly 16 KiB)\n",
                outstanding);
    std::printf("%-44s", "figure");
    for (const Build& b : builds)
        std::printf(" %14s", b.name.c_str());
    std::printf("\n");
    auto row = [&](const char* what, const char* format, auto value) {
        std::printf("%-44s", what);
        for (const BusyFigures& x : f)
            std::printf(format, value(x));
        std::printf("\n");
    };
    row("fresh client's status query, p50 (ms)", " %14.2f", [](const BusyFigures& x) { return x.p50; });
    row("fresh client's status query, p99 (ms)", " %14.2f", [](const BusyFigures& x) { return x.p99; });
    row("fresh client's status query, max (ms)", " %14.2f", [](const BusyFigures& x) { return x.max; });
    row("  asked", " %14d", [](const BusyFigures& x) { return x.asked; });
    row("  not answered within 5 s", " %14d", [](const BusyFigures& x) { return x.unanswered; });
    row("1000 queries sent at once, answered in (ms)", " %14.2f", [](const BusyFigures& x) { return x.pipelined_ms; });
    row("sonic frames written at 20/s", " %14ld", [](const BusyFigures& x) { return x.frames_written; });
    row("  lost", " %14ld", [](const BusyFigures& x) { return x.frames_lost; });
    row("  longest gap between two at a client (ms)", " %14.2f", [](const BusyFigures& x) { return x.longest_gap_ms; });
    row("large replies meanwhile", " %14ld", [](const BusyFigures& x) { return x.heavy_replies; });
    row("daemon CPU meanwhile (%)", " %14.1f", [](const BusyFigures& x) { return x.cpu_percent; });
}


// ---------------------------------------------------------------- crowds from the LAN

// The station's address on the sandbox's bridge, and hosts of its LAN.
const std::string kStationOnLan = "192.0.2.10";
const std::string kModelLine = "DATAEVENT\tMODEL\tFieldRec";
const std::string kErrorStart = "<nivar><fieldrec><error>";

std::string LanHost(int n)
{
    return "192.0.2." + std::to_string(20 + n);
}

void AddLanHosts(int count)
{
    for (int n = 1; n <= count; ++n) {
        std::string said;
        if (!harness::Run("ip", {"addr", "replace", LanHost(n) + "/24", "dev", "br0"}, &said).Success())
            throw std::runtime_error("unable to add " + LanHost(n) + ": " + said);
    }
}

// A connection from a host of the LAN to the daemon; -1 when it failed.
int ConnectFrom(const std::string& from, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source = {};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in station = {};
    station.sin_family = AF_INET;
    station.sin_port = htons(port);
    inet_pton(AF_INET, kStationOnLan.c_str(), &station.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&station), sizeof station) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

// `per_host` connections from each of the hosts first to last, those that
// connected.
std::vector<int> ConnectCrowd(const Peer& peer, int first, int last, int per_host)
{
    std::vector<int> crowd;
    for (int host = first; host <= last; ++host)
        for (int i = 0; i < per_host; ++i) {
            const int fd = ConnectFrom(LanHost(host), peer.port);
            if (fd >= 0)
                crowd.push_back(fd);
        }
    return crowd;
}

// The first line each connection was sent within the time ("" for none);
// every connection's bytes are read meanwhile.
std::vector<std::string> FirstLines(const std::vector<int>& fds, double seconds)
{
    std::vector<std::string> in(fds.size()), first(fds.size());
    std::vector<pollfd> polled;
    for (int fd : fds)
        polled.push_back({fd, POLLIN, 0});
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    char chunk[4096];
    for (size_t waiting = fds.size(); waiting > 0 && Clock::now() < until;) {
        if (poll(polled.data(), polled.size(), 50) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!polled[i].revents)
                continue;
            const ssize_t n = recv(fds[i], chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) {
                polled[i].fd = -1;
                waiting -= first[i].empty();
                continue;
            }
            in[i].append(chunk, static_cast<size_t>(n));
            const size_t end = in[i].find('\n');
            if (first[i].empty() && end != std::string::npos) {
                first[i] = in[i].substr(0, end);
                --waiting;
            }
            if (in[i].size() > 65536)
                in[i].erase(0, in[i].size() - 4096);
        }
    }
    return first;
}

struct FreshFigures {
    std::vector<double> ms;   // from connect to the answer of the status query
    int asked = 0, unanswered = 0;
};

// Fresh clients from `host`, one after the other: each connects, reads its
// greeting and asks for the status once. At most `count`, and no more once
// five were not answered within 5 s.
void FreshFromHost(const Peer& peer, const std::string& host, int count, FreshFigures& f)
{
    for (int i = 0; i < count && f.unanswered < 5; ++i) {
        ++f.asked;
        const auto start = Clock::now();
        std::vector<Client> one(1);
        one[0].fd = ConnectFrom(host, peer.port);
        bool answered = false;
        if (one[0].fd >= 0 && TurnUntil(one, peer.hello_end, [&] { return one[0].matched > 0; }, 5)) {
            one[0].matched = 0;
            SendAll(one[0].fd, peer.query);
            const double left = 5 - std::chrono::duration<double>(Clock::now() - start).count();
            answered = left > 0 && TurnUntil(one, peer.answer_end, [&] { return one[0].matched > 0; }, left);
        }
        if (answered)
            f.ms.push_back(std::chrono::duration<double, std::milli>(one[0].last_match - start).count());
        else
            ++f.unanswered;
        if (one[0].fd >= 0)
            CloseAll(one);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct CrowdFigures {
    // Beside 1100 connections from one host that send nothing.
    long fds_idle = 0, fds_crowd = 0;
    int greeted = 0, refused = 0, silent = 0;
    FreshFigures fresh;
    long frames_written = 0, frames_lost = 0;
    long out_of_descriptors = 0;   // lines of the daemon's output that say so
    // Under 400 connections of four hosts sending unfinished 1 MiB lines.
    long rss_idle = 0, rss_most = 0, rss_after = 0;
    int senders = 0, lines_dropped = 0;
    FreshFigures fresh_beside_lines;
    size_t echo_reply_bytes = 0;
    // Beside 16 hosts of 48 connections each that send nothing.
    int many_greeted = 0, many_refused = 0;
    FreshFigures fresh_beside_many;
    // 767 connections of 16 hosts that never read, sonic frames arriving.
    long kernel_most_kib = 0, rss_never_most = 0, rss_never_idle = 0;
    long never_frames_written = 0, never_frames_lost = 0;
};

// What the daemon's sockets hold in the kernel (ss: received and queued to
// send), in KiB.
long KernelKiB(const Peer& peer)
{
    std::string said;
    harness::Run("ss", {"-tmnHa", "sport = :" + std::to_string(peer.port)}, &said);
    long total = 0;
    for (size_t at = said.find("skmem:("); at != std::string::npos; at = said.find("skmem:(", at + 1)) {
        std::istringstream fields(said.substr(at + 7, said.find(')', at) - at - 7));
        for (std::string field; std::getline(fields, field, ',');)
            if (field.size() > 1 && (field[0] == 'r' || field[0] == 'w') && std::isdigit(field[1]))
                total += std::stol(field.substr(1));
    }
    return total / 1024;
}

// 16 hosts of 48 idle connections each: fresh clients of a 17th host, and
// what the crowd was told.
void ManyHosts(const Peer& peer, CrowdFigures& f)
{
    const std::vector<int> crowd = ConnectCrowd(peer, 1, 16, 48);
    FreshFromHost(peer, LanHost(17), 50, f.fresh_beside_many);
    for (const std::string& first : FirstLines(crowd, 5)) {
        f.many_greeted += first == kModelLine;
        f.many_refused += first.rfind(kErrorStart, 0) == 0;
    }
    for (int fd : crowd)
        close(fd);
}

// 767 connections of 16 hosts that never read, each asking for the whole
// document ten times, while sonic frames arrive at 200 a second for 20 s:
// the kernel's share and the daemon's memory at most.
void KernelShare(const Peer& peer, CrowdFigures& f)
{
    f.rss_never_idle = f.rss_never_most = ResidentKiB(peer.pid);
    std::vector<int> crowd = ConnectCrowd(peer, 1, 15, 48);
    for (int fd : ConnectCrowd(peer, 16, 16, 47))
        crowd.push_back(fd);
    const std::string request = "<nivar><fieldrec>&query;</fieldrec></nivar>\n";
    for (int fd : crowd) {
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        for (int n = 0; n < 10; ++n)
            (void)!send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    SonicWatch sonic(peer, std::chrono::milliseconds(5));
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        f.kernel_most_kib = std::max(f.kernel_most_kib, KernelKiB(peer));
        f.rss_never_most = std::max(f.rss_never_most, ResidentKiB(peer.pid));
    }
    sonic.Stop();
    f.never_frames_written = sonic.Written();
    f.never_frames_lost = sonic.Lost();
    for (int fd : crowd)
        close(fd);
}

void IdleCrowd(const Peer& peer, CrowdFigures& f)
{
    f.fds_idle = Descriptors(peer.pid);
    SonicWatch sonic(peer, std::chrono::milliseconds(50));
    std::vector<int> crowd;
    for (int i = 0; i < 1100; ++i) {
        const int fd = ConnectFrom(LanHost(1), peer.port);
        if (fd >= 0)
            crowd.push_back(fd);
    }
    FreshFromHost(peer, LanHost(2), 200, f.fresh);
    f.fds_crowd = Descriptors(peer.pid);
    for (const std::string& first : FirstLines(crowd, 5)) {
        if (first == kModelLine)
            ++f.greeted;
        else if (first.rfind(kErrorStart, 0) == 0)
            ++f.refused;
        else
            ++f.silent;
    }
    sonic.Stop();
    f.frames_written = sonic.Written();
    f.frames_lost = sonic.Lost();
    for (int fd : crowd)
        close(fd);
}

// The length of the error reply, line end included, to a request that
// makes the daemon echo `value`; 0 when none came.
size_t EchoReplyBytes(const Peer& peer, const std::string& value)
{
    const int fd = ConnectFrom(LanHost(6), peer.port);
    if (fd < 0)
        return 0;
    std::string in, line;
    size_t bytes = 0;
    if (Ask(fd, in, "", peer.hello_end)) {
        SendAll(fd, "<nivar><fieldrec><cfg><gpstype>" + value + "</gpstype></cfg></fieldrec></nivar>\n");
        while (ReadLineFrom(fd, in, line))
            if (line.rfind(kErrorStart, 0) == 0) {
                bytes = line.size() + 1;
                break;
            }
    }
    close(fd);
    return bytes;
}

void UnfinishedLines(const Peer& peer, CrowdFigures& f)
{
    f.rss_idle = ResidentKiB(peer.pid);
    const std::vector<int> all = ConnectCrowd(peer, 1, 4, 100);
    std::vector<int> senders;
    const std::vector<std::string> first = FirstLines(all, 5);
    for (size_t i = 0; i < all.size(); ++i)
        if (first[i] == kModelLine)
            senders.push_back(all[i]);
    f.senders = static_cast<int>(senders.size());
    f.rss_most = ResidentKiB(peer.pid);
    std::atomic<bool> sending{true};
    std::thread sampler([&] {
        while (sending) {
            f.rss_most = std::max(f.rss_most, ResidentKiB(peer.pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const std::string piece(64 * 1024, 'x');
    for (int round = 0; round < 16; ++round)
        for (int fd : senders)
            (void)!send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    FreshFromHost(peer, LanHost(5), 50, f.fresh_beside_lines);
    sending = false;
    sampler.join();
    f.rss_most = std::max(f.rss_most, ResidentKiB(peer.pid));
    f.rss_after = ResidentKiB(peer.pid);
    // A dropped line was told: an error line after the greeting.
    std::vector<Client> told(senders.size());
    for (size_t i = 0; i < senders.size(); ++i)
        told[i].fd = senders[i];
    TurnUntil(told, kErrorStart, [] { return false; }, 1);
    for (const Client& c : told)
        f.lines_dropped += static_cast<int>(c.matched);
    for (int fd : all)
        close(fd);
    f.echo_reply_bytes = EchoReplyBytes(peer, std::string(1048000, '\x01'));
}

void MeasureCrowds(const std::string& core, const Build& build, Peer& peer, CrowdFigures& f)
{
    {
        RunningFieldrec running(core, build, peer, "1024:1024");
        Progress(peer, "fresh clients beside an idle crowd from one host");
        IdleCrowd(peer, f);
        std::istringstream output(running.Output());
        for (std::string line; std::getline(output, line);)
            f.out_of_descriptors += line.find("Too many open files") != std::string::npos;
    }
    {
        RunningFieldrec running(core, build, peer, "1024:1024");
        Progress(peer, "unfinished 1 MiB lines from four hosts");
        UnfinishedLines(peer, f);
    }
    {
        RunningFieldrec running(core, build, peer, "1024:1024");
        Progress(peer, "fresh clients beside 16 hosts at their share");
        ManyHosts(peer, f);
    }
    RunningFieldrec running(core, build, peer, "1024:1024");
    Progress(peer, "767 connections of 16 hosts that never read");
    KernelShare(peer, f);
}

void PrintCrowds(const std::vector<Build>& builds, const std::vector<CrowdFigures>& f)
{
    std::printf("crowds from the LAN, each build at 1024 descriptors (soft and hard)\n");
    std::printf("%-62s", "figure");
    for (const Build& b : builds)
        std::printf(" %14s", b.name.c_str());
    std::printf("\n");
    auto row = [&](const char* what, const char* format, auto value) {
        std::printf("%-62s", what);
        for (const CrowdFigures& x : f)
            std::printf(format, value(x));
        std::printf("\n");
    };
    // Times of the answers that came; "-" when none did.
    auto times = [&](const char* what, auto fresh, auto figure) {
        std::printf("%-62s", what);
        for (const CrowdFigures& x : f) {
            const std::vector<double>& ms = fresh(x).ms;
            if (ms.empty())
                std::printf(" %14s", "-");
            else
                std::printf(" %14.2f", figure(ms));
        }
        std::printf("\n");
    };
    auto p50 = [](const std::vector<double>& ms) { return Percentile(ms, 0.5); };
    auto p99 = [](const std::vector<double>& ms) { return Percentile(ms, 0.99); };
    auto most = [](const std::vector<double>& ms) { return *std::max_element(ms.begin(), ms.end()); };
    auto beside_crowd = [](const CrowdFigures& x) -> const FreshFigures& { return x.fresh; };
    auto beside_lines = [](const CrowdFigures& x) -> const FreshFigures& { return x.fresh_beside_lines; };
    std::printf("beside 1100 connections from one host that send nothing:\n");
    times("  fresh client of another host, connect to answer, p50 (ms)", beside_crowd, p50);
    times("    p99 (ms)", beside_crowd, p99);
    times("    max (ms)", beside_crowd, most);
    row("    asked", " %14d", [](const CrowdFigures& x) { return x.fresh.asked; });
    row("    not answered within 5 s", " %14d", [](const CrowdFigures& x) { return x.fresh.unanswered; });
    row("  of the crowd: greeted", " %14d", [](const CrowdFigures& x) { return x.greeted; });
    row("    told why and closed", " %14d", [](const CrowdFigures& x) { return x.refused; });
    row("    sent nothing in 5 s", " %14d", [](const CrowdFigures& x) { return x.silent; });
    row("  daemon's descriptors, idle", " %14ld", [](const CrowdFigures& x) { return x.fds_idle; });
    row("    beside the crowd", " %14ld", [](const CrowdFigures& x) { return x.fds_crowd; });
    row("  \"Too many open files\" lines in its output", " %14ld",
        [](const CrowdFigures& x) { return x.out_of_descriptors; });
    row("  sonic frames written at 20/s", " %14ld", [](const CrowdFigures& x) { return x.frames_written; });
    row("    lost", " %14ld", [](const CrowdFigures& x) { return x.frames_lost; });
    std::printf("400 connections of four hosts, each sending a 1 MiB line it never ends:\n");
    row("  resident memory, idle (KiB)", " %14ld", [](const CrowdFigures& x) { return x.rss_idle; });
    row("    at most, meanwhile (KiB)", " %14ld", [](const CrowdFigures& x) { return x.rss_most; });
    row("    grown by (KiB)", " %14ld", [](const CrowdFigures& x) { return x.rss_most - x.rss_idle; });
    row("    once all was sent (KiB)", " %14ld", [](const CrowdFigures& x) { return x.rss_after; });
    row("  connections let in", " %14d", [](const CrowdFigures& x) { return x.senders; });
    row("  lines dropped, the client told", " %14d", [](const CrowdFigures& x) { return x.lines_dropped; });
    times("  fresh client of a fifth host, connect to answer, p50 (ms)", beside_lines, p50);
    times("    p99 (ms)", beside_lines, p99);
    times("    max (ms)", beside_lines, most);
    row("    not answered within 5 s", " %14d", [](const CrowdFigures& x) { return x.fresh_beside_lines.unanswered; });
    row("error reply echoing a 1 MiB value (bytes)", " %14zu", [](const CrowdFigures& x) { return x.echo_reply_bytes; });
    auto beside_many = [](const CrowdFigures& x) -> const FreshFigures& { return x.fresh_beside_many; };
    std::printf("beside 16 hosts of 48 connections each that send nothing:\n");
    times("  fresh client of a 17th host, connect to answer, p50 (ms)", beside_many, p50);
    times("    p99 (ms)", beside_many, p99);
    times("    max (ms)", beside_many, most);
    row("    not answered within 5 s", " %14d", [](const CrowdFigures& x) { return x.fresh_beside_many.unanswered; });
    row("  of the crowd, first line the greeting", " %14d", [](const CrowdFigures& x) { return x.many_greeted; });
    row("    first line why it was closed", " %14d", [](const CrowdFigures& x) { return x.many_refused; });
    std::printf("767 connections of 16 hosts that never read, frames at 200/s for 20 s:\n");
    row("  kernel's share, at most (KiB, ss)", " %14ld", [](const CrowdFigures& x) { return x.kernel_most_kib; });
    row("  resident memory, idle (KiB)", " %14ld", [](const CrowdFigures& x) { return x.rss_never_idle; });
    row("    at most, meanwhile (KiB)", " %14ld", [](const CrowdFigures& x) { return x.rss_never_most; });
    row("  sonic frames written", " %14ld", [](const CrowdFigures& x) { return x.never_frames_written; });
    row("    lost at a client that reads", " %14ld", [](const CrowdFigures& x) { return x.never_frames_lost; });
}


// ---------------------------------------------------------------- neighbours that stall

// A neighbour of the daemon stopped (SIGSTOP) while this lives: it goes on
// (SIGCONT) however the round ends.
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid > 1 && kill(pid, SIGSTOP) == 0 ? pid : 0) {}
    ~Stopped() { Go(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    bool stopped() const { return pid_ > 0; }
    void Go()
    {
        if (pid_ > 0)
            kill(pid_, SIGCONT);
        pid_ = 0;
    }

private:
    pid_t pid_;
};

// The bus as the sandbox started it, and the mDNS daemon that left with it.
void RestoreBus()
{
    systembus::Stop();
    if (!systembus::Start() || !systembus::StartAvahi())
        throw std::runtime_error("the bus or avahi-daemon did not start again");
}

// The methane head on a thread: a listener on every address, and for the
// first request of each connection the head's header lines and one record.
// Drop() ends its connections and takes no new one (they wait in its queue,
// as at a head whose service restarts) until Return().
class BenchHead {
public:
    BenchHead()
    {
        listener_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        socklen_t length = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
            listen(listener_, 8) < 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) < 0) {
            if (listener_ >= 0)
                close(listener_);
            throw std::runtime_error("head: unable to listen");
        }
        port = ntohs(a.sin6_port);
        serving_ = std::thread([this] { Serve(); });
    }
    ~BenchHead()
    {
        stop_ = true;
        serving_.join();
        close(listener_);
    }
    BenchHead(const BenchHead&) = delete;
    BenchHead& operator=(const BenchHead&) = delete;

    void Drop()
    {
        taking_ = false;
        drop_ = true;
    }
    void Return() { taking_ = true; }

    uint16_t port = 0;

private:
    void Serve()
    {
        static const std::string lines =
            "DATAH\tSECONDS\tNANOSECONDS\tDIAG\tCH4D\tCH4\tTEMP\tPRESSURE\tRSSI\tDROPRATE\tCHK\n"
            "DATADIAGH\tBADTEMP\tNOSIGNAL\n"
            "DATA\t1699963200\t0\t1\t1.5\t2.5\t20.5\t1001.5\t-40\t0.25\t075\n";
        std::vector<int> connections;
        std::vector<bool> answered;
        while (!stop_) {
            if (drop_.exchange(false)) {
                for (int fd : connections)
                    close(fd);
                connections.clear();
                answered.clear();
            }
            std::vector<pollfd> fds;
            for (int fd : connections)
                fds.push_back({fd, POLLIN, 0});
            fds.push_back({listener_, static_cast<short>(taking_ ? POLLIN : 0), 0});
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            std::vector<int> ended;
            for (size_t i = 0; i + 1 < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                char chunk[4096];
                const ssize_t n = recv(fds[i].fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    ended.push_back(fds[i].fd);
                } else if (!answered[i] && std::find(chunk, chunk + n, '\n') != chunk + n) {
                    answered[i] = true;
                    (void)!send(fds[i].fd, lines.data(), lines.size(), MSG_NOSIGNAL);
                }
            }
            for (int fd : ended) {
                const size_t i = static_cast<size_t>(std::find(connections.begin(), connections.end(), fd) -
                                                     connections.begin());
                close(fd);
                connections.erase(connections.begin() + static_cast<long>(i));
                answered.erase(answered.begin() + static_cast<long>(i));
            }
            if (taking_ && fds.back().revents)
                for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                    connections.push_back(fd);
                    answered.push_back(false);
                }
        }
        for (int fd : connections)
            close(fd);
    }

    int listener_ = -1;
    std::atomic<bool> stop_{false}, taking_{true}, drop_{false};
    std::thread serving_;
};

// A client of the daemon that keeps, on a thread, when the lines of one kind
// came.
class LineTimes {
public:
    LineTimes(const Peer& peer, const std::string& start) : start_(start), client_(Open(peer, 1))
    {
        watching_ = std::thread([this] {
            size_t seen = 0;
            while (!stop_) {
                TurnUntil(client_, start_, [&] { return stop_ || client_[0].matched > seen; }, 1);
                std::lock_guard<std::mutex> lock(mutex_);
                for (; seen < client_[0].matched; ++seen)
                    times_.push_back(client_[0].last_match);
            }
        });
    }
    ~LineTimes()
    {
        stop_ = true;
        watching_.join();
        CloseAll(client_);
    }
    LineTimes(const LineTimes&) = delete;
    LineTimes& operator=(const LineTimes&) = delete;

    // When the first such line after `since` came, if one did.
    std::optional<Clock::time_point> FirstAfter(Clock::time_point since) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Clock::time_point at : times_)
            if (at >= since)
                return at;
        return std::nullopt;
    }

private:
    std::string start_;
    std::vector<Client> client_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> times_;
    std::thread watching_;
};

// What one client's status queries met: milliseconds from each query to its
// answer, and the queries not answered within 5 s.
struct Latencies {
    std::vector<double> ms;
    long asked = 0, unanswered = 0;
};

// One client, greeted before the stall, that asks for the status every
// 100 ms on a thread whatever became of its earlier queries; as the answers
// come in order, each is timed from its own query.
class PacedAsker {
public:
    explicit PacedAsker(const Peer& peer)
        : peer_(peer), client_(Open(peer, 1, peer.poll_setup, peer.poll_setup_end)), asking_([this] { Ask(); })
    {
    }
    ~PacedAsker() { Stop(); }
    PacedAsker(const PacedAsker&) = delete;
    PacedAsker& operator=(const PacedAsker&) = delete;

    // Asks no more; the answers still due have 5 s to come.
    Latencies Stop()
    {
        if (asking_.joinable()) {
            stop_ = true;
            asking_.join();
            CloseAll(client_);
        }
        return figures_;
    }

private:
    void Ask()
    {
        const auto period = std::chrono::milliseconds(100);
        std::vector<Clock::time_point> sent;
        size_t answered = 0;
        bool broken = false;
        auto next = Clock::now();
        auto end = Clock::time_point::max();
        pollfd fd = {client_[0].fd, POLLIN, 0};
        while (answered < sent.size() || !stop_) {
            const auto now = Clock::now();
            if (stop_ && end == Clock::time_point::max())
                end = now + std::chrono::seconds(5);
            if (now > end)
                break;
            if (!stop_ && !broken && now >= next) {
                try {
                    const auto asked = Clock::now();
                    SendAll(fd.fd, peer_.query);
                    sent.push_back(asked);
                } catch (const std::exception&) {
                    broken = true;   // not taken within 5 s: what was sent is still timed
                }
                next = std::max(next + period, Clock::now());
            }
            const auto wait = stop_ ? period : std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
            if (poll(&fd, 1, static_cast<int>(std::max<long>(1, wait.count()))) <= 0)
                continue;
            client_[0].Take(peer_.answer_end);
            for (; answered < client_[0].matched && answered < sent.size(); ++answered)
                figures_.ms.push_back(
                    std::chrono::duration<double, std::milli>(client_[0].last_match - sent[answered]).count());
        }
        figures_.asked = static_cast<long>(sent.size());
        figures_.unanswered = figures_.asked - std::count_if(figures_.ms.begin(), figures_.ms.end(),
                                                             [](double ms) { return ms <= 5000; });
    }

    const Peer& peer_;
    std::vector<Client> client_;
    std::atomic<bool> stop_{false};
    Latencies figures_;
    std::thread asking_;
};

struct StallFigures {
    long frames_written = 0, frames_out = 0;
    Latencies daemon, gpsd;
    double back_s = 0;          // SIGCONT to the daemon back on its neighbour (negative: during the stall)
    double after_return_s = 0;  // the head's return to its first record after the drop
    bool came_back = false;
    bool waited_in_queue = false;
    double sigint_s = -1;       // SIGINT to the daemon's end while the bus hangs; negative: not within 20 s
};

const auto kStall = std::chrono::seconds(20);

// The measurements of the daemon's side during a stall: sonic frames at 20 a
// second (not taken by the port within 50 ms: lost), and the paced status
// queries of the daemon and of gpsd beside it.
class DuringStall {
public:
    DuringStall(const Peer& daemon, const std::function<void(uint32_t)>& frame, const Peer* gpsd)
        : frames_(WithFrames(daemon, frame)), sonic_(frames_, std::chrono::milliseconds(50)), daemon_(daemon),
          gpsd_(gpsd ? std::make_unique<PacedAsker>(*gpsd) : nullptr)
    {
    }
    void Finish(StallFigures& f)
    {
        f.daemon = daemon_.Stop();
        if (gpsd_)
            f.gpsd = gpsd_->Stop();
        sonic_.Stop();
        f.frames_written = sonic_.Written();
        f.frames_out = sonic_.Written() - sonic_.Lost();
    }

private:
    static Peer WithFrames(const Peer& daemon, const std::function<void(uint32_t)>& frame)
    {
        Peer copy = daemon;
        copy.write_frame = frame;
        return copy;
    }

    Peer frames_;
    SonicWatch sonic_;
    PacedAsker daemon_;
    std::unique_ptr<PacedAsker> gpsd_;
};

harness::ProgramOptions Unshimmed()
{
    harness::ProgramOptions options;
    options.shim = harness::Shim::kOff;
    return options;
}

// avahi-daemon stopped for 20 s: the head's connection drops 2 s in, and the
// head takes connections again 10 s in.
StallFigures MdnsStall(const std::string& core, const Build& build, Peer& peer, const Peer* gpsd,
                       const std::function<void(uint32_t)>& frame, int round)
{
    // A name of its own for each round: the mDNS daemon remembers the last.
    const std::string name = "NV5630 Bench " + std::to_string(round);
    BenchHead head;
    harness::Program announcement("avahi-publish", {"-s", name, "_nivar-nv5630._tcp", std::to_string(head.port)},
                                  Unshimmed());
    if (!harness::WaitUntil([&] { return announcement.Errors().find("Established") != std::string::npos; },
                            std::chrono::seconds(30)))
        throw std::runtime_error("the head was not announced: " + announcement.Errors());
    RunningFieldrec running(core, build, peer, "",
                            "<nivar><fieldrec><cfg><head>" + name + "</head></cfg></fieldrec></nivar>\n");
    LineTimes records(peer, "DATACH4\t");
    if (!harness::WaitUntil([&] { return records.FirstAfter(Clock::time_point()).has_value(); },
                            std::chrono::seconds(30)))
        throw std::runtime_error(build.name + " did not reach the head:\n" + running.Output());
    std::ifstream pid_file("/run/avahi-daemon/pid");
    pid_t avahi = 0;
    pid_file >> avahi;

    StallFigures f;
    DuringStall during(peer, frame, gpsd);
    Clock::time_point dropped, returned, resumed;
    {
        Stopped stalled(avahi);
        if (!stalled.stopped())
            throw std::runtime_error("avahi-daemon could not be stopped");
        const auto start = Clock::now();
        std::this_thread::sleep_until(start + std::chrono::seconds(2));
        dropped = Clock::now();
        head.Drop();
        std::this_thread::sleep_until(start + std::chrono::seconds(10));
        returned = Clock::now();
        head.Return();
        std::this_thread::sleep_until(start + kStall);
        stalled.Go();
        resumed = Clock::now();
    }
    f.came_back = harness::WaitUntil([&] { return records.FirstAfter(dropped).has_value(); }, std::chrono::seconds(60));
    if (f.came_back) {
        f.back_s = std::chrono::duration<double>(*records.FirstAfter(dropped) - resumed).count();
        f.after_return_s = std::chrono::duration<double>(*records.FirstAfter(dropped) - returned).count();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    during.Finish(f);
    announcement.Signal(SIGTERM);
    announcement.Wait(std::chrono::seconds(10));
    return f;
}

// The bus hangs with its queue full for 20 s from when the daemon waits for
// room in it.
StallFigures BusStall(const std::string& core, const Build& build, Peer& peer, const Peer* gpsd,
                      const std::function<void(uint32_t)>& frame)
{
    StallFigures f;
    {
        RunningFieldrec running(core, build, peer);
        DuringStall during(peer, frame, gpsd);
        size_t said = 0;
        Clock::time_point resumed;
        {
            systembus::HungBus bus;
            const std::string failed = bus.Hang();
            if (!failed.empty())
                throw std::runtime_error("system bus: " + failed);
            f.waited_in_queue = harness::WaitUntil([&] { return systembus::WaitsForRoomInAQueue(peer.pid); },
                                                   std::chrono::seconds(30));
            std::this_thread::sleep_for(kStall);
            said = running.Output().size();
            bus.Go();
            resumed = Clock::now();
        }
        const std::string back = "DBusEventWatcher: system bus: connected again";
        f.came_back = harness::WaitUntil([&] { return running.Output().find(back, said) != std::string::npos; },
                                         std::chrono::seconds(30));
        if (f.came_back)
            f.back_s = std::chrono::duration<double>(Clock::now() - resumed).count();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        during.Finish(f);
    }
    RestoreBus();
    {
        // A round of its own: SIGINT while the bus hangs.
        RunningFieldrec running(core, build, peer);
        systembus::HungBus bus;
        const std::string failed = bus.Hang();
        if (!failed.empty())
            throw std::runtime_error("system bus: " + failed);
        harness::WaitUntil([&] { return systembus::WaitsForRoomInAQueue(peer.pid); }, std::chrono::seconds(30));
        const auto asked = Clock::now();
        running.program().Signal(SIGINT);
        if (running.program().Wait(kStall))
            f.sigint_s = std::chrono::duration<double>(Clock::now() - asked).count();
        bus.Go();
    }
    RestoreBus();
    return f;
}

void PrintStalls(const std::vector<Build>& builds, const std::vector<StallFigures>& mdns,
                 const std::vector<StallFigures>& bus, bool gpsd)
{
    std::printf("%-52s", "neighbours that stall");
    for (const Build& b : builds)
        std::printf(" %14s", b.name.c_str());
    std::printf("\n");
    auto row = [&](const std::vector<StallFigures>& f, const char* what, auto text) {
        std::printf("%-52s", what);
        for (const StallFigures& x : f)
            std::printf(" %14s", text(x).c_str());
        std::printf("\n");
    };
    auto number = [](double value, int decimals) {
        char text[32];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        return std::string(text);
    };
    auto times = [](const Latencies& l, double p) {
        if (l.ms.empty())
            return std::string("-");
        char text[32];
        std::snprintf(text, sizeof text, "%.1f",
                      p > 1 ? *std::max_element(l.ms.begin(), l.ms.end()) : Percentile(l.ms, p));
        return std::string(text);
    };
    auto common = [&](const std::vector<StallFigures>& f) {
        row(f, "  sonic frames written at 20/s", [&](const StallFigures& x) { return number(x.frames_written, 0); });
        row(f, "    out as DATASONIC lines at a client (%)", [&](const StallFigures& x) {
            return number(x.frames_written ? 100.0 * x.frames_out / x.frames_written : 0, 1);
        });
        row(f, "  status query every 100 ms, p50 (ms)", [&](const StallFigures& x) { return times(x.daemon, 0.5); });
        row(f, "    p99 (ms)", [&](const StallFigures& x) { return times(x.daemon, 0.99); });
        row(f, "    max (ms)", [&](const StallFigures& x) { return times(x.daemon, 2); });
        row(f, "    asked", [&](const StallFigures& x) { return number(x.daemon.asked, 0); });
        row(f, "    not answered within 5 s", [&](const StallFigures& x) { return number(x.daemon.unanswered, 0); });
        if (!gpsd)
            return;
        row(f, "  gpsd's ?POLL; meanwhile, p50 (ms)", [&](const StallFigures& x) { return times(x.gpsd, 0.5); });
        row(f, "    p99 (ms)", [&](const StallFigures& x) { return times(x.gpsd, 0.99); });
        row(f, "    max (ms)", [&](const StallFigures& x) { return times(x.gpsd, 2); });
        row(f, "    not answered within 5 s", [&](const StallFigures& x) { return number(x.gpsd.unanswered, 0); });
        row(f, "    ratio of the p99s (daemon / gpsd)", [&](const StallFigures& x) {
            const double g = x.gpsd.ms.empty() ? 0 : Percentile(x.gpsd.ms, 0.99);
            return g > 0 && !x.daemon.ms.empty() ? number(Percentile(x.daemon.ms, 0.99) / g, 1) : std::string("-");
        });
    };
    auto back = [&](double within, double StallFigures::*figure) {
        return [=](const StallFigures& x) {
            char text[32];
            if (x.came_back)
                std::snprintf(text, sizeof text, "%.2f", x.*figure);
            else
                std::snprintf(text, sizeof text, "> %.0f", within);
            return std::string(text);
        };
    };
    std::printf("avahi-daemon stopped 20 s; the head's connection dropped 2 s in, the head back 10 s in:\n");
    common(mdns);
    std::printf("  the head's first DATACH4 line after the drop, at a client:\n");
    row(mdns, "    from avahi's SIGCONT (s; negative: before it)", back(60, &StallFigures::back_s));
    row(mdns, "    from the head's return, 10 s in (s)", back(70, &StallFigures::after_return_s));
    std::printf("system bus restarted with a queue of 8, stopped and its queue filled; 20 s from when\n"
                "the daemon waits for room in it:\n");
    row(bus, "  the daemon seen waiting in connect() (30 s)",
        [](const StallFigures& x) { return std::string(x.waited_in_queue ? "yes" : "no"); });
    common(bus);
    row(bus, "  SIGCONT to \"connected again\" in its output (s)", back(30, &StallFigures::back_s));
    row(bus, "  a round of its own: SIGINT to its end (s)", [&](const StallFigures& x) {
        return x.sigint_s < 0 ? std::string("> 20") : number(x.sigint_s, 3);
    });
}

}  // namespace

// Caught, so that what a failed part holds (a stopped neighbour above all)
// is let go on the way out.
int main(int argc, char** argv)
try {
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> all_parts = {"side-by-side", "common-path", "busy-readers", "storm",
                                                "never-reading", "crowd", "stalls"};
    std::string core = "2";
    std::vector<std::string> parts;
    std::vector<Build> builds = {{"fieldrec", STATION_BINARY_DIR "/fieldrec/fieldrec"}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            builds.push_back({arg.substr(0, equals), arg.substr(equals + 1)});
            // Under /tmp and /home the sandbox shows only its own checkout and build.
            if (access(builds.back().path.c_str(), X_OK) != 0) {
                std::fprintf(stderr, "%s: %s is not there inside the sandbox\n", argv[0], builds.back().path.c_str());
                return 2;
            }
        } else if (i == 1 && arg.find_first_not_of("0123456789") == std::string::npos) {
            core = arg;
        } else if (std::find(all_parts.begin(), all_parts.end(), arg) != all_parts.end()) {
            parts.push_back(arg);
        } else {
            std::fprintf(stderr, "usage: %s [CORE] [PART...] [NAME=PATH...]\n", argv[0]);
            return 2;
        }
    }
    if (parts.empty())
        parts = all_parts;
    auto wanted = [&](const char* part) { return std::find(parts.begin(), parts.end(), part) != parts.end(); };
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
    Peer fieldrec{"fieldrec", "127.0.0.1", 50111, "DATACH4H", "", "", "", "",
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
    auto start_gpsd = [&] {
        auto daemon = StartPinned(core, "/usr/sbin/gpsd", {"-N", "-n", "-b", "-S", "2947", gps.slave_path()});
        if (!harness::WaitForListen(gpsd.port))
            throw std::runtime_error("gpsd did not start:\n" + daemon->Output());
        gpsd.pid = daemon->pid();
        // A fix, so that its poll answers with one.
        for (uint32_t i = 0; i < 3; ++i) {
            gps.Write(Nmea("GPRMC,120000.00,A,4712.3456,N,00812.3456,E,0.0,0.0,150624,,,A"));
            gpsd.write_frame(i);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return daemon;
    };

    if (wanted("side-by-side")) {
        // Both daemons run at once, pinned to the same core: the status
        // queries go to each in turn; the other figures are taken one daemon
        // at a time.
        RunningFieldrec running(core, builds[0], fieldrec);
        auto gpsd_daemon = start_gpsd();
        Peer* peers[2] = {&fieldrec, &gpsd};
        Figures results[2];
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

        const Figures& f = results[0];
        const Figures& g = results[1];
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
        std::printf("both daemons pinned to core %s; ratio = %s / gpsd; CPU per status query: median of %d "
                    "alternating rounds\n",
                    core.c_str(), builds[0].name.c_str(), kQueryRounds);
        std::printf("%-44s %12s %12s %8s\n", "figure", builds[0].name.c_str(), "gpsd", "ratio");
        std::printf("%-44s %12.1f %12.1f %8.2f\n", "CPU per status query, 1 client (us)", f.cpu_1, g.cpu_1,
                    ratio(f.cpu_1, g.cpu_1));
        std::printf("%-44s %12s %12s\n", "  range of the rounds", Range(rounds[0].one).c_str(),
                    Range(rounds[1].one).c_str());
        std::printf("%-44s %12.1f %12.1f %8.2f\n", "CPU per status query, 50 clients (us)", f.cpu_50, g.cpu_50,
                    ratio(f.cpu_50, g.cpu_50));
        std::printf("%-44s %12s %12s\n", "  range of the rounds", Range(rounds[0].fifty).c_str(),
                    Range(rounds[1].fifty).c_str());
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
        std::fflush(stdout);
    }
    if (wanted("common-path")) {
        auto gpsd_daemon = start_gpsd();
        std::vector<CommonPathFigures> figures;
        CommonPathFigures gpsd_figures;
        MeasureCommonPath(core, builds, fieldrec, gpsd, figures, gpsd_figures);
        gpsd_daemon->Signal(SIGTERM);
        gpsd_daemon->Wait();
        PrintCommonPath(builds, figures, gpsd_figures);
        std::fflush(stdout);
    }
    if (wanted("busy-readers")) {
        for (int outstanding : {4, 1}) {
            std::vector<BusyFigures> figures;
            for (const Build& build : builds) {
                RunningFieldrec running(core, build, fieldrec);
                Progress(fieldrec, "fresh clients beside clients that read large replies");
                figures.push_back(BesideBusyReaders(fieldrec, 200, outstanding, 50));
            }
            PrintBusy(builds, figures, outstanding);
            std::fflush(stdout);
        }
    }
    if (wanted("storm")) {
        for (const Build& build : builds) {
            RunningFieldrec running(core, build, fieldrec);
            Progress(fieldrec, "change storm");
            const StormFigures quiet_storm = ChangeStorm(fieldrec, 0, 0, true, 5);
            const StormFigures heavy_storm = ChangeStorm(fieldrec, 4, 16, true, 10);
            const StormFigures stalled_storm = ChangeStorm(fieldrec, 4, 16, false, 10);
            PrintStorm(("change storm, " + build.name).c_str(), quiet_storm);
            PrintStorm(("change storm, " + build.name + ", subscribers reading").c_str(), heavy_storm);
            PrintStorm(("change storm, " + build.name + ", subscribers never reading").c_str(), stalled_storm);
            std::fflush(stdout);
        }
    }
    if (wanted("crowd")) {
        AddLanHosts(17);
        std::vector<CrowdFigures> figures(builds.size());
        for (size_t b = 0; b < builds.size(); ++b)
            MeasureCrowds(core, builds[b], fieldrec, figures[b]);
        PrintCrowds(builds, figures);
        std::fflush(stdout);
    }
    if (wanted("stalls")) {
        setenv("AVAHI_COMPAT_NOWARN", "1", 1);
        auto gpsd_daemon = start_gpsd();
        // A frame the port does not take within 50 ms is lost, as at a port
        // that overflows: the anemometer never waits for a daemon that stalls.
        auto frame_or_lost = [&](uint32_t) {
            try {
                sonic.Write(frame, std::chrono::milliseconds(50));
            } catch (const std::exception&) {
                // Counted as not out.
            }
        };
        std::vector<StallFigures> mdns, bus;
        for (size_t b = 0; b < builds.size(); ++b) {
            std::fprintf(stderr, "%s: avahi-daemon stalled\n", builds[b].name.c_str());
            sonic.Flush();
            mdns.push_back(MdnsStall(core, builds[b], fieldrec, &gpsd, frame_or_lost, static_cast<int>(b)));
            std::fprintf(stderr, "%s: system bus stalled with its queue full\n", builds[b].name.c_str());
            sonic.Flush();
            bus.push_back(BusStall(core, builds[b], fieldrec, &gpsd, frame_or_lost));
        }
        gpsd_daemon->Signal(SIGTERM);
        gpsd_daemon->Wait();
        PrintStalls(builds, mdns, bus, true);
        std::fflush(stdout);
    }
    if (wanted("never-reading")) {
        // Last, as it may take long with a daemon that stalls.
        for (const Build& build : builds) {
            RunningFieldrec running(core, build, fieldrec);
            const long idle = ResidentKiB(fieldrec.pid);
            PrintNeverReading(build.name, MeasureNeverReading(fieldrec), idle);
            std::fflush(stdout);
        }
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
}
