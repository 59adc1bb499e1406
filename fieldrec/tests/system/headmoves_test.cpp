// The daemon's head restarts its service, as an operator meets it: its
// announcement withdrawn through the sandbox's avahi-daemon (avahi-publish
// ending) and made again by the same name at another port, at once or after
// a gap, with a real head listening there; and a head whose announcement
// for one address family goes while the other stands. The daemon reaches the
// head where it is now, reads its lines by the new head's own headers, and
// tells a failed connect once. And the sandbox's avahi-daemon stalls
// (stopped) while the head drops and comes back: the daemon's loop goes on
// meanwhile, and its stop does not wait on the stalled daemon.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ch4device.h"
#include "devices.h"
#include "harness_util.h"
#include "lineclient.h"
#include "program.h"

#include "../../../common-c++/tests/support/mdnslan.h"
#include "../../../instruments/tests/support/fakehead.h"

namespace {

const char kProgram[] = STATION_BINARY_DIR "/fieldrec/fieldrec";
constexpr uint16_t kPort = 50111;

// The head before it restarts: CH4D, CH4, TEMP, PRESSURE; BADTEMP is bit 1.
const char kFirstHeadLines[] =
    "DATAH\tSECONDS\tNANOSECONDS\tDIAG\tCH4D\tCH4\tTEMP\tPRESSURE\tRSSI\tDROPRATE\tCHK\n"
    "DATADIAGH\tBADTEMP\tNOSIGNAL\n"
    "DATA\t1699963200\t0\t1\t1.5\t2.5\t20.5\t1001.5\t-40\t0.25\t075\n";
const char kFirstHeadRecord[] =
    "DATACH4\t1699963200\t0\t32\t1.5\t2.5\t20.5\t1001.5\t-40\t0.25\t-999.9\t-999.9\t-999.9\t-999.9\t094";
// After it restarted, with another firmware: CH4 before CH4D, PRESSURE
// before TEMP; BADTEMP is bit 2.
const char kRestartedHeadLines[] =
    "DATAH\tSECONDS\tNANOSECONDS\tDIAG\tCH4\tCH4D\tPRESSURE\tTEMP\tRSSI\tDROPRATE\tCHK\n"
    "DATADIAGH\tNOSIGNAL\tBADTEMP\n"
    "DATA\t1699963201\t0\t2\t2.6\t1.6\t990.5\t21.5\t-41\t0.5\t255\n";
const char kRestartedHeadRecord[] =
    "DATACH4\t1699963201\t0\t32\t1.6\t2.6\t21.5\t990.5\t-41\t0.5\t-999.9\t-999.9\t-999.9\t-999.9\t017";

harness::ProgramOptions Unshimmed()
{
    harness::ProgramOptions options;
    options.shim = harness::Shim::kOff;
    return options;
}

// The head's announcement, made by a responder of its own as a head makes
// it; withdrawn with a goodbye when that ends.
class Announcement {
public:
    Announcement(const std::string& name, uint16_t port)
        : publisher_("avahi-publish",
                     {"-s", name, Head::kServiceType, std::to_string(port), "model=nv5630"}, Unshimmed())
    {
    }
    bool Established()
    {
        return harness::WaitUntil([&] {
            return (publisher_.Output() + publisher_.Errors()).find("Established under name") != std::string::npos;
        });
    }
    void Withdraw()
    {
        publisher_.Signal(SIGTERM);
        publisher_.Wait();
    }

private:
    harness::Program publisher_;
};

class HeadThatRestarts : public testing::Test {
protected:
    HeadThatRestarts()
    {
        setenv("AVAHI_COMPAT_NOWARN", "1", 1);
        std::ofstream("/etc/factory.conf")
            << "<nivar><fieldrec><factory><serialnumber>FR-0815</serialnumber></factory></fieldrec></nivar>\n";
    }

    static void NameTheHead(const std::string& name)
    {
        std::ofstream("/etc/fieldrec.conf")
            << "<nivar><fieldrec><cfg><head>" << name << "</head></cfg></fieldrec></nivar>\n";
    }

    static std::unique_ptr<harness::Program> StartDaemon()
    {
        harness::ProgramOptions options;
        options.env = {"AVAHI_COMPAT_NOWARN=1"};
        return std::make_unique<harness::Program>(kProgram, std::vector<std::string>{}, options);
    }

    // The daemon's connection to the head that stays (reading the
    // configuration may connect twice): the newest, asked for data lines.
    static bool Asked(fakehead::FakeHead& head)
    {
        return fakehead::Turn([&] { return head.Accept() > 0 && head.Received() == CH4Device::kOutputRequest; });
    }

    static std::optional<std::string> LineStartingWith(harness::LineClient& client, const std::string& prefix)
    {
        std::optional<std::string> line;
        fakehead::Turn([&] {
            line = client.ReadLineStartingWith(prefix, std::chrono::milliseconds(20));
            return line.has_value();
        });
        return line;
    }

    // The failure lines of the head that are not counts of lines held back.
    static int FailureLines(const std::string& output)
    {
        int count = 0;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            count += line.rfind("Head: unable to connect to ", 0) == 0 && line.find("(repeated") == std::string::npos;
        return count;
    }

    static void Stop(harness::Program& daemon)
    {
        daemon.Signal(SIGINT);
        const auto status = daemon.Wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->Success()) << status->ToString() << daemon.Output();
    }
};

// Withdrawn and announced again at once, 1 s or 5 s later: the data lines
// of the restarted head come within seconds of its announcement.
TEST_F(HeadThatRestarts, ItsNewPortIsReachedWhateverTheGap)
{
    for (int gap : {0, 1, 5}) {
        SCOPED_TRACE("gap " + std::to_string(gap) + " s");
        // A name of its own for each gap: the mDNS daemon remembers the last.
        const std::string name = gap == 0 ? "NV5630 Field" : "NV5630 Field " + std::to_string(gap);
        NameTheHead(name);
        auto first = std::make_unique<fakehead::FakeHead>(true);
        auto announcement = std::make_unique<Announcement>(name, first->port);
        ASSERT_TRUE(announcement->Established());
        auto daemon = StartDaemon();
        ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon->Output();
        ASSERT_TRUE(Asked(*first)) << daemon->Output();
        harness::LineClient client("::1", kPort);
        ASSERT_TRUE(client.ReadLineStartingWith("DATACH4H"));
        ASSERT_TRUE(first->Send(kFirstHeadLines));
        EXPECT_EQ(kFirstHeadRecord, LineStartingWith(client, "DATACH4\t").value_or("(none)"));

        // The head's service restarts at another port.
        announcement->Withdraw();
        first->Close();
        std::this_thread::sleep_for(std::chrono::seconds(gap));
        fakehead::FakeHead restarted(true);
        const auto announced = std::chrono::steady_clock::now();
        announcement = std::make_unique<Announcement>(name, restarted.port);
        ASSERT_TRUE(Asked(restarted)) << daemon->Output();
        ASSERT_TRUE(restarted.Send(kRestartedHeadLines));
        EXPECT_EQ(kRestartedHeadRecord, LineStartingWith(client, "DATACH4\t").value_or("(none)"));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - announced;
        std::cout << "gap " << gap << " s: DATACH4 " << took.count() << " s after the new announcement" << std::endl;

        EXPECT_LE(FailureLines(daemon->Output()), 1) << daemon->Output();
        Stop(*daemon);
        announcement->Withdraw();
    }
}

// br0 loses its IPv6 addresses: the head's announcement over IPv6 goes,
// over IPv4 it stands. When the head's service restarts at the same port,
// the daemon reaches it over IPv4.
TEST_F(HeadThatRestarts, AHeadStillAnnouncedOverIPv4IsReachedAgain)
{
    const std::string name = "NV5630 Field v4";
    NameTheHead(name);
    fakehead::FakeHead head(true);
    Announcement announcement(name, head.port);
    ASSERT_TRUE(announcement.Established());
    auto daemon = StartDaemon();
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon->Output();
    ASSERT_TRUE(Asked(head)) << daemon->Output();

    struct IPv6Back {
        ~IPv6Back() { mdnslan::Shell("sysctl -qw net.ipv6.conf.br0.disable_ipv6=0"); }
    } ipv6_back;
    mdnslan::Shell("sysctl -qw net.ipv6.conf.br0.disable_ipv6=1");
    // The mDNS daemon withdraws the IPv6 announcement from its browsers: a
    // browser of our own finds the head over IPv4 alone.
    ASSERT_TRUE(harness::WaitUntil([] {
        std::string found;
        harness::Run("avahi-browse", {"-p", "-t", Head::kServiceType}, &found, Unshimmed());
        return found.find(";IPv4;") != std::string::npos && found.find(";IPv6;") == std::string::npos;
    }));
    for (int fd : head.connections)
        close(fd);
    head.connections.clear();

    ASSERT_TRUE(Asked(head)) << daemon->Output();
    EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&head.peers.back().sin6_addr));
    harness::LineClient client("::1", kPort);
    ASSERT_TRUE(client.ReadLineStartingWith("DATACH4H"));
    ASSERT_TRUE(head.Send(kFirstHeadLines));
    EXPECT_EQ(kFirstHeadRecord, LineStartingWith(client, "DATACH4\t").value_or("(none)"));
    Stop(*daemon);
}

// The head's host answers at another address while its service stays
// announced: its old responder ended, a new one answers. The old address is
// another unit's now, and the daemon's connection there still streams: the
// daemon reaches the head at its new address as soon as that is announced,
// and reads its lines from there.
TEST_F(HeadThatRestarts, AHeadAnsweredAtANewAddressIsReachedThere)
{
    const std::string name = "NV5630 Moving";
    NameTheHead(name);
    mdnslan::BridgeAddress old_place("192.0.2.30"), new_place("192.0.2.40");
    fakehead::FakeHead head(true);
    auto address = std::make_unique<mdnslan::Publisher>(std::vector<std::string>{"-a", "-R", "unit-a.local", "192.0.2.30"});
    mdnslan::Publisher service({"-s", "-H", "unit-a.local", name, Head::kServiceType, std::to_string(head.port)});
    ASSERT_TRUE(address->Established()) << address->Said();
    ASSERT_TRUE(service.Established()) << service.Said();
    auto daemon = StartDaemon();
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon->Output();
    ASSERT_TRUE(Asked(head)) << daemon->Output();
    EXPECT_EQ("::ffff:192.0.2.30", head.ReachedAt(0));
    harness::LineClient client("::1", kPort);
    ASSERT_TRUE(client.ReadLineStartingWith("DATACH4H"));
    ASSERT_TRUE(head.Send(kFirstHeadLines));
    EXPECT_EQ(kFirstHeadRecord, LineStartingWith(client, "DATACH4\t").value_or("(none)"));

    address.reset();
    address = std::make_unique<mdnslan::Publisher>(std::vector<std::string>{"-a", "-R", "unit-a.local", "192.0.2.40"});
    ASSERT_TRUE(address->Established()) << address->Said();
    // The old connection goes on streaming meanwhile, as it would from the
    // unit now there.
    const std::string line = "DATA\t1699963200\t0\t1\t1.5\t2.5\t20.5\t1001.5\t-40\t0.25\t075\n";
    auto streamed = std::chrono::steady_clock::now();
    ASSERT_TRUE(fakehead::Turn([&] {
        if (std::chrono::steady_clock::now() - streamed > std::chrono::seconds(1)) {
            send(head.connections.at(0), line.data(), line.size(), MSG_NOSIGNAL);
            streamed = std::chrono::steady_clock::now();
        }
        return head.Accept() >= 2 && head.ReachedAt(head.connections.size() - 1) == "::ffff:192.0.2.40" &&
               head.Received() == CH4Device::kOutputRequest;
    })) << daemon->Output();
    // (After the records of what the old connection streamed.)
    ASSERT_TRUE(head.Send(kRestartedHeadLines));
    std::optional<std::string> record;
    fakehead::Turn([&] {
        record = client.ReadLineStartingWith("DATACH4\t", std::chrono::milliseconds(20));
        return record == std::optional<std::string>(kRestartedHeadRecord);
    });
    EXPECT_EQ(kRestartedHeadRecord, record.value_or("(none)"));
    Stop(*daemon);
}

// A frame of the sonic anemometer on "/dev/ttyO4".
const std::string kSonicFrame = "\x02Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00,\x03" "11\r\n";
const std::string kStatusQuery = "<nivar><fieldrec><cfg><gpstype>&query_item;</gpstype></cfg></fieldrec></nivar>";
const std::string kAck = "<nivar><fieldrec><ack>true</ack></fieldrec></nivar>";
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration span)
{
    return std::chrono::duration<double>(span).count();
}

// Reads every line that comes for a client on a thread of its own: the sonic
// data lines counted, and when the first head record came after a moment.
class DataLines {
public:
    explicit DataLines(harness::LineClient& client) : client_(client), reader_([this] { Read(); }) {}
    ~DataLines()
    {
        stop_ = true;
        reader_.join();
    }
    int Sonic() const { return sonic_; }
    // The first head record that came after `since`, if one did.
    std::optional<Clock::time_point> HeadRecordAfter(Clock::time_point since) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Clock::time_point at : head_records_)
            if (at >= since)
                return at;
        return std::nullopt;
    }

private:
    void Read()
    {
        while (!stop_) {
            auto line = client_.ReadLine(std::chrono::milliseconds(100));
            if (!line)
                continue;
            if (line->rfind("DATASONIC\t", 0) == 0)
                ++sonic_;
            if (line->rfind("DATACH4\t", 0) == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                head_records_.push_back(Clock::now());
            }
        }
    }

    harness::LineClient& client_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sonic_{0};
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> head_records_;
    std::thread reader_;
};

// The daemon, started on the head's name, connected to the head announced.
struct ConnectedHead {
    std::unique_ptr<fakehead::FakeHead> head;
    std::unique_ptr<Announcement> announcement;
    std::unique_ptr<harness::Program> daemon;
};

class HeadWhileMdnsStalls : public HeadThatRestarts {
protected:
    static void Connect(const std::string& name, ConnectedHead& connected)
    {
        NameTheHead(name);
        connected.head = std::make_unique<fakehead::FakeHead>(true);
        connected.announcement = std::make_unique<Announcement>(name, connected.head->port);
        ASSERT_TRUE(connected.announcement->Established());
        connected.daemon = StartDaemon();
        ASSERT_TRUE(harness::WaitForListen(kPort)) << connected.daemon->Output();
        ASSERT_TRUE(Asked(*connected.head)) << connected.daemon->Output();
    }
};

// avahi-daemon stopped for 40 s, across a drop of the head's connection and
// its return: the sonic frames still come out as data lines, status queries
// are answered at once, and the head's lines are back soon after avahi.
TEST_F(HeadWhileMdnsStalls, NeitherDataNorQueriesWait)
{
    harness::PtyMaster sonic = harness::PtyMaster::Attach("/dev/ttyO4");
    sonic.Flush();
    ConnectedHead connected;
    ASSERT_NO_FATAL_FAILURE(Connect("NV5630 Stall", connected));
    auto& head = connected.head;
    auto& daemon = connected.daemon;
    harness::LineClient data_client("::1", kPort);
    harness::LineClient query_client("::1", kPort);
    ASSERT_TRUE(data_client.ReadLineStartingWith("DATACH4H"));
    ASSERT_TRUE(query_client.ReadLineStartingWith("DATACH4H"));
    DataLines lines(data_client);
    ASSERT_TRUE(head->Send(kFirstHeadLines));
    ASSERT_TRUE(harness::WaitUntil([&] { return lines.HeadRecordAfter(Clock::time_point()).has_value(); }));

    // The anemometer sends its frames throughout, 20 a second.
    struct Anemometer {
        explicit Anemometer(harness::PtyMaster& port)
            : sender([this, &port] {
                  auto next = Clock::now();
                  while (sending) {
                      ++sent;
                      try {
                          port.Write(kSonicFrame, std::chrono::milliseconds(50));
                      } catch (const std::exception&) {
                          // Not taken: lost, as a frame the port could not hold.
                      }
                      next += std::chrono::milliseconds(50);
                      std::this_thread::sleep_until(next);
                  }
              })
        {
        }
        ~Anemometer() { Stop(); }
        void Stop()
        {
            sending = false;
            if (sender.joinable())
                sender.join();
        }
        std::atomic<bool> sending{true};
        std::atomic<int> sent{0};
        std::thread sender;
    } anemometer(sonic);

    mdnslan::StalledAvahi avahi;
    ASSERT_TRUE(avahi.Stalled());
    const auto stalled = Clock::now();
    double worst_query = 0;
    int queries = 0;
    bool dropped = false, returned = false;
    while (Clock::now() - stalled < std::chrono::seconds(40)) {
        const auto into = Clock::now() - stalled;
        // The head's connection drops 2 s into the stall, and the head takes
        // no connection until it is back, 10 s in.
        if (!dropped && into >= std::chrono::seconds(2)) {
            for (int fd : head->connections)
                close(fd);
            head->connections.clear();
            dropped = true;
        }
        returned = returned || into >= std::chrono::seconds(10);
        if (returned)
            head->Accept();
        // A status query, timed to its last line.
        const auto asked = Clock::now();
        query_client.SendLine(kStatusQuery);
        bool answered = false;
        while (auto line = query_client.ReadLine(std::chrono::seconds(60))) {
            if (*line == kAck) {
                answered = true;
                break;
            }
        }
        ASSERT_TRUE(answered) << daemon->Output();
        worst_query = std::max(worst_query, Seconds(Clock::now() - asked));
        ++queries;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }

    // avahi comes back; the head sends a line of data.
    avahi.Resume();
    const auto resumed = Clock::now();
    ASSERT_TRUE(fakehead::Turn([&] { return head->Accept() > 0 && head->Received() == CH4Device::kOutputRequest; }, 60))
        << daemon->Output();
    ASSERT_TRUE(head->Send(kFirstHeadLines));
    ASSERT_TRUE(harness::WaitUntil([&] { return lines.HeadRecordAfter(resumed).has_value(); },
                                   std::chrono::seconds(60)));
    const double head_back = Seconds(*lines.HeadRecordAfter(resumed) - resumed);

    anemometer.Stop();
    const int sent = anemometer.sent;
    // Every frame the daemon read is out once the lines stop growing.
    int out = -1;
    harness::WaitUntil(
        [&] {
            const int now = lines.Sonic();
            const bool settled = now == out || now >= sent;
            out = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return settled;
        },
        std::chrono::seconds(30));
    out = lines.Sonic();
    std::cout << "avahi stalled 40 s: " << out << " of " << sent << " sonic frames out as DATASONIC lines; "
              << queries << " status queries, the slowest answered in " << worst_query * 1000
              << " ms; the head's lines back " << head_back << " s after avahi resumed" << std::endl;
    // Budgets are generous multiples of what the work takes: a quiet
    // machine answers in milliseconds.
    EXPECT_GE(out * 100, sent * 99);
    EXPECT_LT(worst_query, 2.0);
    EXPECT_LT(head_back, 30.0);
    Stop(*daemon);
}

// Stopped while avahi-daemon is stalled and the DNS-SD client has calls in
// hand (the head just dropped): the daemon ends at once, its files finished.
TEST_F(HeadWhileMdnsStalls, AStopDoesNotWait)
{
    ConnectedHead connected;
    ASSERT_NO_FATAL_FAILURE(Connect("NV5630 Stop", connected));
    auto& head = connected.head;
    auto& daemon = connected.daemon;

    mdnslan::StalledAvahi avahi;
    ASSERT_TRUE(avahi.Stalled());
    head.reset();
    // The daemon has seen the drop and looked the head up afresh.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto asked = Clock::now();
    daemon->Signal(SIGINT);
    const auto status = daemon->Wait(std::chrono::seconds(60));
    const double took = Seconds(Clock::now() - asked);
    std::cout << "stopped " << took << " s after SIGINT with avahi stalled" << std::endl;
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString() << daemon->Output();
    EXPECT_NE(std::string::npos, daemon->Output().find("Exiting..."));
    // Under a second on a quiet machine; the bus's own wait is 25 s.
    EXPECT_LT(took, 15.0);
}

}  // namespace
