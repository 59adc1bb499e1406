// Measures the daemon inside the station sandbox and prints the figures:
//   sandbox/station-sandbox --shim -- build/fieldrec/fieldrec_bench
// XML requests per second from 1 and 50 clients (a query, and a change), the
// time from one client's change to "DATAEVENT\tCONFIGCHANGED" at 100 clients,
// and the daemon's resident memory with 0 and 100 clients. Every loop is
// bounded in count and time; traffic stays on the loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness_util.h"
#include "lineclient.h"
#include "program.h"

namespace {

using Clock = std::chrono::steady_clock;

// Compared against a whole received line including its '\n'. A line with extra content before the
// ack, or a partial ack, does not count.
const std::string kAck = "<nivar><fieldrec><ack>true</ack></fieldrec></nivar>\n";
const std::string kChanged = "DATAEVENT\tCONFIGCHANGED\n";
constexpr uint16_t kPort = 50111;

// One connection driven by the poll loop below.
struct Connection {
    int fd = -1;
    std::string in;
    size_t acks = 0;
    size_t changes = 0;
    // Cleared only by an exact kAck line, so a client whose answer never matches sends no further
    // requests.
    bool waiting = false;   // a request is out, its ack not yet in
    // Time of the most recent change line, which is overwritten by each new one.
    Clock::time_point changed_at;
};

int Connect()
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(kPort);
    address.sin6_addr = in6addr_loopback;
    // A socket that failed to open is reported the same way as a connection that failed.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        throw std::runtime_error("connect failed");
    return fd;
}

void SendAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL together with the SIGPIPE ignore in main turns a closed peer into an error
        // return. A short send is resumed from where it stopped.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        done += static_cast<size_t>(n);
    }
}

// Reads what is there and counts the whole lines of interest.
void Take(Connection& c)
{
    char chunk[65536];
    // Non-blocking, so Take returns at once when poll woke for a connection with nothing to read.
    // End of stream is not recorded.
    ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0)
        return;
    c.in.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = c.in.find('\n', start)) != std::string::npos; start = end + 1) {
        if (c.in.compare(start, end + 1 - start, kAck) == 0) {
            ++c.acks;
            c.waiting = false;
        } else if (c.in.compare(start, end + 1 - start, kChanged) == 0) {
            ++c.changes;
            c.changed_at = Clock::now();
        }
    }
    // Keeps only the unfinished tail. For example, with in = "A\nB" the loop ends with start 2,
    // and "B" waits for the rest of its line.
    c.in.erase(0, start);
}

// Turns every readable connection once; waits at most `ms`.
void Turn(std::vector<Connection>& all, int ms)
{
    std::vector<pollfd> fds;
    for (Connection& c : all)
        fds.push_back({c.fd, POLLIN, 0});
    // On a time-out or an error, no connection is read this turn.
    if (poll(fds.data(), fds.size(), ms) <= 0)
        return;
    for (size_t i = 0; i < all.size(); ++i)
        if (fds[i].revents)
            Take(all[i]);
}

std::vector<Connection> Open(size_t count)
{
    std::vector<Connection> all(count);
    for (Connection& c : all)
        c.fd = Connect();
    // The greeting ends with the methane header line.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    for (Connection& c : all)
        while (c.in.find("DATACH4H") == std::string::npos || c.in.back() != '\n') {
            // One 30-second deadline covers the greetings of all connections, not 30 seconds each.
            if (Clock::now() > deadline)
                throw std::runtime_error("no greeting");
            char chunk[4096];
            ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                throw std::runtime_error("greeting read failed");
            c.in.append(chunk, static_cast<size_t>(n));
        }
    for (Connection& c : all)
        c.in.clear();
    return all;
}

void Close(std::vector<Connection>& all)
{
    for (Connection& c : all)
        close(c.fd);
    all.clear();
}

// Every client sends its next request as soon as its last one was answered.
double RequestsPerSecond(size_t clients, bool change, double seconds)
{
    std::vector<Connection> all = Open(clients);
    size_t sent = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        for (Connection& c : all)
            if (!c.waiting) {
                // Changes alternate between the values H0 and H1 by the running send count, so
                // consecutive changes set different heads.
                std::string request =
                    change ? "<nivar><fieldrec><cfg><head>H" + std::to_string(sent % 2) + "</head></cfg></fieldrec></nivar>\n"
                           : "<nivar><fieldrec><output><status>&query_item;</status></output></fieldrec></nivar>\n";
                SendAll(c.fd, request);
                c.waiting = true;
                ++sent;
            }
        // Waits at most 50 ms for answers before the next round of sends.
        Turn(all, 50);
    }
    // Only answers that arrived before the loop ended are counted. Requests still outstanding at
    // that point are dropped when the connections close.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    size_t answered = 0;
    for (const Connection& c : all)
        answered += c.acks;
    Close(all);
    return answered / elapsed;
}

long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    // Nearest rank by truncation. With 50 values, p = 0.5 gives index 25 and p = 0.99 gives index
    // 49 (from 49.5), clamped to the last value.
    return values.empty() ? 0 : values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

}  // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    for (const char* path : {"/etc/fieldrec.conf", "/etc/factory.conf", "/run/fieldrec.pid"})
        unlink(path);
    harness::Program daemon(STATION_BINARY_DIR "/fieldrec/fieldrec", {});
    if (!harness::WaitForListen(kPort)) {
        std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.Output().c_str());
        return 1;
    }

    // Measured after the daemon is listening and before any client connects.
    std::printf("resident memory, 0 clients: %ld KiB\n", ResidentKiB(daemon.pid()));
    for (size_t clients : {1, 50}) {
        // Each run opens its own clients, waits for their greetings and closes them afterwards, so
        // every run starts with no clients.
        std::printf("%3zu client(s): %8.0f queries/s\n", clients, RequestsPerSecond(clients, false, 3.0));
        std::printf("%3zu client(s): %8.0f changes/s\n", clients, RequestsPerSecond(clients, true, 3.0));
    }

    // One client changes a value; how long until every one of 100 hears of it.
    std::vector<Connection> all = Open(100);
    std::printf("resident memory, 100 clients: %ld KiB\n", ResidentKiB(daemon.pid()));
    std::vector<double> first_ms, last_ms;
    for (int round = 0; round < 50; ++round) {
        for (Connection& c : all)
            c.changes = 0;
        auto sent = Clock::now();
        // The value R plus the round number differs from the previous round's value, so every
        // round makes a real change.
        SendAll(all[0].fd, "<nivar><fieldrec><cfg><head>R" + std::to_string(round) + "</head></cfg></fieldrec></nivar>\n");
        auto deadline = sent + std::chrono::seconds(10);
        // Includes all[0], the client that sent the change.
        auto everyone = [&] {
            for (const Connection& c : all)
                if (c.changes == 0)
                    return false;
            return true;
        };
        while (!everyone() && Clock::now() < deadline)
            Turn(all, 50);
        if (!everyone()) {
            std::fprintf(stderr, "a client missed the change event\n");
            return 1;
        }
        // first and last are the earliest and latest times at which any of the 100 clients saw the
        // change, both measured from the send below.
        auto first = all[0].changed_at, last = all[0].changed_at;
        for (const Connection& c : all) {
            first = std::min(first, c.changed_at);
            last = std::max(last, c.changed_at);
        }
        first_ms.push_back(std::chrono::duration<double, std::milli>(first - sent).count());
        last_ms.push_back(std::chrono::duration<double, std::milli>(last - sent).count());
        // Let the ack arrive before the next round.
        while (all[0].acks <= static_cast<size_t>(round) && Clock::now() < deadline)
            Turn(all, 50);
    }
    std::printf("change to CONFIGCHANGED at 100 clients: first client p50 %.2f ms, last client p50 %.2f ms, "
                "p99 %.2f ms\n",
                Percentile(first_ms, 0.5), Percentile(last_ms, 0.5), Percentile(last_ms, 0.99));
    Close(all);

    daemon.Signal(SIGINT);
    auto status = daemon.Wait();
    // The exit code is 0 only when Wait returned a status and that status reports success.
    return status && status->Success() ? 0 : 1;
}
