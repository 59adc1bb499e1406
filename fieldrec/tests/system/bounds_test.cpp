// The real daemon in the station sandbox at the edges of what it keeps for
// its clients: the values it stores, the files it writes and reads back, the
// stored subscriptions and the output it holds for clients that do not read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lineclient.h"
#include "program.h"
#include "support/stationdaemon.h"

namespace {

using harness::LineClient;
using harness::ReadFile;
using namespace std::chrono_literals;
using namespace stationdaemon;

class BoundsTest : public DaemonTest {
protected:
    // The reply's lines, as Exchange, with the change events that arrive
    // meanwhile left out.
    std::vector<std::string> Reply(LineClient& client, const std::string& request)
    {
        std::vector<std::string> lines = Exchange(client, request);
        lines.erase(std::remove(lines.begin(), lines.end(), kChanged), lines.end());
        return lines;
    }
};

// A daemon killed while it replaced a settings file leaves the hidden
// temporary behind; the next start removes those, and only those.
TEST_F(BoundsTest, TemporariesOfAKilledDaemonAreRemovedAtStart)
{
    mkdir("/etc/sysconfig", 0755);
    const std::vector<std::string> left = {"/etc/.fieldrec.conf.station-tmp.k1ll3d",
                                           "/etc/.hostname.station-tmp.AAAAAA",
                                           "/etc/sysconfig/.network-static.station-tmp.Zz9Zz9"};
    const std::vector<std::string> foreign = {"/etc/.fieldrec.conf.swp", "/etc/.hostname.Ab12Cd",
                                              "/etc/sysconfig/.network-static.station-tmp.short"};
    for (const std::string& path : left)
        WriteFile(path, "<nivar><fieldrec><cfg><head>Ha");
    for (const std::string& path : foreign)
        WriteFile(path, "someone else's");
    Start();
    auto client = Connect();
    for (const std::string& path : left)
        EXPECT_FALSE(Exists(path)) << path;
    for (const std::string& path : foreign) {
        EXPECT_TRUE(Exists(path)) << path;
        unlink(path.c_str());
    }
    EXPECT_TRUE(daemon->WaitForOutput("fieldrec: removed 2 unfinished settings file(s) in /etc\n"));
    EXPECT_TRUE(daemon->WaitForOutput("fieldrec: removed 1 unfinished settings file(s) in /etc/sysconfig\n"));
}

}  // namespace
