// The real daemon in the station sandbox against clients that end first,
// come and go in storms, or send large lines: the service to everyone else,
// the daemon's descriptors and its memory are checked from outside, as a
// station's operator would see them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lineclient.h"
#include "records.h"
#include "support/daemonside.h"
#include "support/daemontest.h"

namespace {

using harness::LineClient;

const std::string kAck = "<nivar><fieldrec><ack>true</ack></fieldrec></nivar>";
const std::string kFullQuery = "<nivar><fieldrec>&query;</fieldrec></nivar>";
const std::string kGpsTypeRequest = "<nivar><fieldrec><cfg><gpstype>&query_item;</gpstype></cfg></fieldrec></nivar>";

using daemonside::DaemonSideOf;
using daemonside::ResidentKiB;
using daemonside::Descriptors;

class HostileClients : public DaemonTest {
protected:
    void SetUp() override
    {
        for (const char* path : {"/etc/fieldrec.conf", "/etc/factory.conf", "/run/fieldrec.pid"})
            unlink(path);
    }

    // A query answered as usual: its value, then the ack.
    bool Answers(LineClient& client)
    {
        client.SendLine(kGpsTypeRequest);
        return client.ReadLineStartingWith("Garmin").has_value() && client.ReadLine() == kAck;
    }
};

}  // namespace

// A storm of clients that end their side first, under a low descriptor
// limit: some close at once, some send a request, shut their sending side and
// read the reply to its end, some leave with replies still queued for them.
// None may be left half-open in the daemon, and none of this is an error
// worth a message.
TEST_F(HostileClients, ClientsThatEndTheirSideFirstAreClosed)
{
    Start();
    rlimit limit{256, 256};
    ASSERT_EQ(0, prlimit(daemon->pid(), RLIMIT_NOFILE, &limit, nullptr));
    auto watcher = Connect();
    ASSERT_TRUE(Answers(*watcher));
    const size_t idle = Descriptors(daemon->pid());

    std::string flood;
    for (int n = 0; n < 100; ++n)
        flood += kFullQuery + "\n";
    for (int i = 0; i < 330; ++i) {
        LineClient client("::1", kPort);
        if (i % 10 == 9) {
            // Asks for much more than it reads, then leaves.
            client.SetReceiveBuffer(4096);
            client.Send(flood);
            ASSERT_TRUE(client.ReadLineStartingWith("<nivar>").has_value()) << "cycle " << i;
        } else if (i % 2 == 1) {
            client.SendLine(kGpsTypeRequest);
            ASSERT_EQ(0, shutdown(client.fd(), SHUT_WR));
            ASSERT_TRUE(client.ReadLineStartingWith("DATACH4H").has_value()) << "cycle " << i;
            EXPECT_EQ("Garmin", client.ReadLine().value_or("<none>")) << "cycle " << i;
            EXPECT_EQ(kAck, client.ReadLine().value_or("<none>")) << "cycle " << i;
            ASSERT_TRUE(client.WaitForClose()) << "cycle " << i;
        }
        // else: closed at once, greeting unread
    }

    EXPECT_TRUE(harness::WaitUntil([&] { return Descriptors(daemon->pid()) == idle; }))
        << Descriptors(daemon->pid()) << " descriptors open, " << idle << " at idle";
    auto late = Connect();
    EXPECT_TRUE(Answers(*late));
    EXPECT_TRUE(Answers(*watcher));
    EXPECT_EQ(std::string::npos, daemon->Output().find("accept error")) << daemon->Output();
    EXPECT_EQ(std::string::npos, daemon->Output().find("SocketClient::")) << daemon->Output();
}

// Data lines and replies are small writes that must not wait for the
// acknowledgement of the one before.
TEST_F(HostileClients, ClientConnectionsSendWithoutDelay)
{
    Start();
    auto client = Connect();
    int fd = DaemonSideOf(daemon->pid(), *client);
    ASSERT_GE(fd, 0);
    int on = 0;
    socklen_t length = sizeof(on);
    EXPECT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length));
    EXPECT_EQ(1, on);
    close(fd);
}

// Rounds of 100 clients that each send one 1 MiB line at the same time, end
// their side and read to the end: once they are gone the daemon is back to
// about its idle size, round after round.
TEST_F(HostileClients, MemoryReturnsAfterClientsSendLargeLines)
{
    Start();
    auto watcher = Connect();
    ASSERT_TRUE(Answers(*watcher));
    const size_t idle_descriptors = Descriptors(daemon->pid());
    const long idle = ResidentKiB(daemon->pid());
    const std::string line = std::string(1024 * 1024 - 1, 'x') + "\n";
    const size_t piece = 64 * 1024;
    for (int round = 1; round <= 3; ++round) {
        std::vector<std::unique_ptr<LineClient>> clients;
        for (int i = 0; i < 100; ++i)
            clients.push_back(std::make_unique<LineClient>("::1", kPort));
        for (size_t at = 0; at < line.size(); at += piece)
            for (auto& client : clients)
                client->Send(line.substr(at, piece));
        for (auto& client : clients)
            ASSERT_EQ(0, shutdown(client->fd(), SHUT_WR));
        for (auto& client : clients)
            ASSERT_TRUE(client->WaitForClose()) << "round " << round;
        clients.clear();
        ASSERT_TRUE(harness::WaitUntil([&] { return Descriptors(daemon->pid()) == idle_descriptors; }));
        ASSERT_TRUE(Answers(*watcher));
        // Memory goes back to the system at most once a second.
        long now = 0;
        harness::WaitUntil([&] { return (now = ResidentKiB(daemon->pid())) - idle <= 2048; });
        std::cout << "round " << round << ": " << now << " KiB resident, " << idle << " KiB at idle" << std::endl;
        EXPECT_LE(now - idle, 2048) << "round " << round;
    }
}

// Clients that reset their connection (SO_LINGER 0) while the daemon is busy
// and another client changes the configuration, so that the change event to
// them is written before their reset is looked at; some reset right behind a
// request of their own. A peer leaving is no error of the connection: the
// daemon prints nothing about it, and keeps serving the others.
TEST_F(HostileClients, ClientsThatResetLeaveNoErrorLine)
{
    Start();
    auto changer = Connect();
    auto busy = Connect();
    const size_t idle = Descriptors(daemon->pid());

    std::string flood;
    for (int n = 0; n < 50; ++n)
        flood += kFullQuery + "\n";
    for (int round = 0; round < 20; ++round) {
        std::vector<std::unique_ptr<LineClient>> storm;
        for (int i = 0; i < 10; ++i)
            storm.push_back(Connect());
        busy->Send(flood);
        for (size_t i = 0; i < storm.size(); ++i) {
            if (i % 2 == 1)
                storm[i]->SendLine(kGpsTypeRequest);
            linger hard{1, 0};
            ASSERT_EQ(0, setsockopt(storm[i]->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)));
            storm[i]->Close();
        }
        const char* status = round % 2 == 0 ? "true" : "false";
        changer->SendLine(std::string("<nivar><fieldrec><output><status>") + status +
                          "</status></output></fieldrec></nivar>");
        ASSERT_TRUE(changer->ReadLineStartingWith(kAck).has_value()) << "round " << round;
        for (int n = 0; n < 50; ++n)
            ASSERT_TRUE(busy->ReadLineStartingWith(kAck).has_value()) << "round " << round;
    }

    EXPECT_TRUE(harness::WaitUntil([&] { return Descriptors(daemon->pid()) == idle; }))
        << Descriptors(daemon->pid()) << " descriptors open, " << idle << " at idle";
    auto late = Connect();
    EXPECT_TRUE(Answers(*late));
    EXPECT_TRUE(Answers(*busy));
    EXPECT_EQ(std::string::npos, daemon->Output().find("SocketClient::")) << daemon->Output();
}

// 200 clients with small receive buffers that keep sending requests for the
// whole document 400 times over and never read. A fresh client is still
// answered, try after try; the daemon stays within its bound on all clients'
// unsent output, and is back to its idle descriptors once they are gone.
TEST_F(HostileClients, ClientsThatNeverReadDoNotStallTheOthers)
{
    Start();
    auto watcher = Connect();
    ASSERT_TRUE(Answers(*watcher));
    const size_t idle_descriptors = Descriptors(daemon->pid());
    const long idle = ResidentKiB(daemon->pid());

    std::string heavy = "<nivar><fieldrec>";
    for (int n = 0; n < 400; ++n)
        heavy += "&query;";
    heavy += "</fieldrec></nivar>\n";
    std::vector<std::unique_ptr<LineClient>> greedy;
    for (int i = 0; i < 200; ++i) {
        greedy.push_back(std::make_unique<LineClient>("::1", kPort));
        greedy.back()->SetReceiveBuffer(4096);
    }
    // As many requests as each connection takes without waiting.
    auto push = [&] {
        for (auto& client : greedy)
            for (int n = 0; n < 16; ++n)
                if (send(client->fd(), heavy.data(), heavy.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                    != static_cast<ssize_t>(heavy.size()))
                    break;
    };

    long most = 0;
    for (int round = 1; round <= 6; ++round) {
        push();
        LineClient fresh("::1", kPort);
        ASSERT_TRUE(fresh.ReadLineStartingWith("DATACH4H").has_value()) << "round " << round;
        EXPECT_TRUE(Answers(fresh)) << "round " << round;
        most = std::max(most, ResidentKiB(daemon->pid()));
    }
    EXPECT_TRUE(Answers(*watcher));
    std::cout << most << " KiB resident at most, " << idle << " KiB at idle" << std::endl;
    EXPECT_LE(most - idle, 32 * 1024);

    greedy.clear();
    EXPECT_TRUE(harness::WaitUntil([&] { return Descriptors(daemon->pid()) == idle_descriptors; }))
        << Descriptors(daemon->pid()) << " descriptors open, " << idle_descriptors << " at idle";
    EXPECT_TRUE(Answers(*watcher));
}
