// The real daemon in the station sandbox against clients that end first,
// come and go in storms, or send large lines: the service to everyone else,
// the daemon's descriptors and its memory are checked from outside, as a
// station's operator would see them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lineclient.h"
#include "support/daemontest.h"

namespace {

using harness::LineClient;

const std::string kAck = "<nivar><fieldrec><ack>true</ack></fieldrec></nivar>";
const std::string kGpsTypeRequest = "<nivar><fieldrec><cfg><gpstype>&query_item;</gpstype></cfg></fieldrec></nivar>";

size_t OpenDescriptors(pid_t pid)
{
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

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
// limit: half close at once, half send a request, shut their sending side and
// read the reply to its end. None may be left half-open in the daemon.
TEST_F(HostileClients, ClientsThatEndTheirSideFirstAreClosed)
{
    Start();
    rlimit limit{256, 256};
    ASSERT_EQ(0, prlimit(daemon->pid(), RLIMIT_NOFILE, &limit, nullptr));
    auto watcher = Connect();
    ASSERT_TRUE(Answers(*watcher));
    const size_t idle = OpenDescriptors(daemon->pid());

    for (int i = 0; i < 320; ++i) {
        LineClient client("::1", kPort);
        if (i % 2 == 0)
            continue;   // closed at once, greeting unread
        client.SendLine(kGpsTypeRequest);
        ASSERT_EQ(0, shutdown(client.fd(), SHUT_WR));
        ASSERT_TRUE(client.ReadLineStartingWith("DATACH4H").has_value()) << "cycle " << i;
        EXPECT_EQ("Garmin", client.ReadLine().value_or("<none>")) << "cycle " << i;
        EXPECT_EQ(kAck, client.ReadLine().value_or("<none>")) << "cycle " << i;
        ASSERT_TRUE(client.WaitForClose()) << "cycle " << i;
    }

    EXPECT_TRUE(harness::WaitUntil([&] { return OpenDescriptors(daemon->pid()) == idle; }))
        << OpenDescriptors(daemon->pid()) << " descriptors open, " << idle << " at idle";
    auto late = Connect();
    EXPECT_TRUE(Answers(*late));
    EXPECT_TRUE(Answers(*watcher));
    EXPECT_EQ(std::string::npos, daemon->Output().find("accept error")) << daemon->Output();
}
