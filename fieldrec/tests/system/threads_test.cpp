// The daemon's threads against the sandbox's real system bus and mDNS
// daemon: at its start, the DNS-SD worker checks the bus for a stall while
// the loop looks at the bus's socket and the bus's opening thread joins it,
// all through libdbus; at its stop, the loop finishes while they may still
// run. In the ThreadSanitizer build (scripts/test-all) this program runs on
// the instrumented daemon, which must report nothing; in any build the
// daemon starts, serves and stops cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "lineclient.h"
#include "program.h"
#include "support/daemonside.h"

#include "../../../common-c++/tests/support/systembus.h"

namespace {

constexpr uint16_t kPort = 50111;
const std::string kAck = "<nivar><fieldrec><ack>true</ack></fieldrec></nivar>";

// Every start and stop of the daemon, with its own threads and the DNS-SD
// library's, under way as a board starts it.
TEST(DaemonThreads, StartServeAndStopWithoutARace)
{
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        harness::ProgramOptions options;
        // Every report, not only the first, and the daemon's own status kept.
        options.env = {"TSAN_OPTIONS=halt_on_error=0 exitcode=0 second_deadlock_stack=1 suppressions=" STATION_TEST_DIR
                       "/system/threads.supp"};
        harness::Program daemon(STATION_BINARY_DIR "/fieldrec/fieldrec", {}, options);
        ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Errors();
        // Up in full: announced through the mDNS daemon, and on the bus.
        ASSERT_TRUE(daemonside::WaitUntilStarted()) << daemon.Errors();
        ASSERT_TRUE(systembus::WaitUntilHeld(daemon.pid())) << daemon.Errors();

        harness::LineClient client("::1", kPort);
        ASSERT_TRUE(client.ReadLineStartingWith("DATACH4H").has_value());
        client.SendLine("<nivar><fieldrec><cfg><gpstype>&query_item;</gpstype></cfg></fieldrec></nivar>");
        EXPECT_EQ("Garmin", client.ReadLine().value_or("(none)"));
        EXPECT_EQ(kAck, client.ReadLine().value_or("(none)"));

        daemon.Signal(SIGINT);
        const auto status = daemon.Wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->Success()) << status->ToString() << "\n" << daemon.Output() << daemon.Errors();
        EXPECT_NE(std::string::npos, daemon.Output().find("Exiting..."));
        EXPECT_EQ(std::string::npos, daemon.Errors().find("ThreadSanitizer")) << daemon.Errors();
        EXPECT_EQ(std::string::npos, daemon.Output().find("ThreadSanitizer")) << daemon.Output();
    }
}

}  // namespace
