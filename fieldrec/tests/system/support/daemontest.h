// The real daemon started for one test in the station sandbox, and clients on
// its port 50111 as the station's users connect. The daemon must end cleanly
// on SIGINT after every test that left it running.
#ifndef FIELDREC_TESTS_SYSTEM_DAEMONTEST_H
#define FIELDREC_TESTS_SYSTEM_DAEMONTEST_H

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "daemonside.h"
#include "lineclient.h"
#include "program.h"

class DaemonTest : public ::testing::Test {
protected:
    static constexpr uint16_t kPort = 50111;

    void TearDown() override
    {
        if (daemon && daemon->Running()) {
            daemon->Signal(SIGINT);
            auto status = daemon->Wait();
            ASSERT_TRUE(status.has_value());
            EXPECT_TRUE(status->Success()) << status->ToString() << "\n" << daemon->Output();
            EXPECT_NE(std::string::npos, daemon->Output().find("Exiting..."));
        }
    }

    void Start()
    {
        daemon = std::make_unique<harness::Program>(STATION_BINARY_DIR "/fieldrec/fieldrec",
                                                    std::vector<std::string>{});
        ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon->Output();
        ASSERT_TRUE(daemonside::WaitUntilStarted()) << daemon->Output();
    }

    // A connected client whose greeting has been read.
    std::unique_ptr<harness::LineClient> Connect()
    {
        auto client = std::make_unique<harness::LineClient>("::1", kPort);
        EXPECT_TRUE(client->ReadLineStartingWith("DATACH4H").has_value());
        return client;
    }

    std::unique_ptr<harness::Program> daemon;
};

#endif
