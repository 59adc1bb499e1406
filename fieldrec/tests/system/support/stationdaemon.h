// The daemon as the whole-program tests meet it: started on the board's
// files as the sandbox made them, with the requests, files and replies the
// tests share.
#ifndef FIELDREC_TESTS_SYSTEM_STATIONDAEMON_H
#define FIELDREC_TESTS_SYSTEM_STATIONDAEMON_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemontest.h"
#include "lineclient.h"
#include "program.h"

namespace stationdaemon {

const std::string kDaemon = STATION_BINARY_DIR "/fieldrec/fieldrec";
const std::string kAck = "<nivar><fieldrec><ack>true</ack></fieldrec></nivar>";
const std::string kChanged = "DATAEVENT\tCONFIGCHANGED";
const std::string kWants = "/etc/systemd/system/multi-user.target.wants/";

inline std::string Request(const std::string& inside)
{
    return "<nivar><fieldrec>" + inside + "</fieldrec></nivar>";
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

inline bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// The daemon on the board's files as the sandbox made them, with the reply
// helpers the whole-program tests share.
class StationDaemonTest : public DaemonTest {
protected:
    // Every test starts the daemon on the board's files as the sandbox made
    // them, less what earlier tests wrote.
    void SetUp() override
    {
        for (const char* path : {"/etc/fieldrec.conf", "/etc/factory.conf", "/etc/serialnumber",
                                 "/etc/sysconfig/network-static", "/run/fieldrec.pid"})
            unlink(path);
        unlink((kWants + "network.service").c_str());
        unlink((kWants + "network-static.service").c_str());
        WriteFile("/etc/hostname", "stn-sandbox\n");
        WriteFile("/etc/timezone", "UTC\n");
    }

    // The daemon started with this limit on its descriptors, as a service
    // manager starts it (prlimit execs it: the process stays the same).
    void StartWithDescriptors(int soft, int hard)
    {
        daemon = std::make_unique<harness::Program>(
            "prlimit", std::vector<std::string>{"--nofile=" + std::to_string(soft) + ":" + std::to_string(hard),
                                                "--", kDaemon});
        ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon->Output();
        ASSERT_TRUE(daemonside::WaitUntilStarted()) << daemon->Output();
    }

    // SIGINT: the daemon says goodbye and ends with 0.
    void Stop()
    {
        daemon->Signal(SIGINT);
        auto status = daemon->Wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->Success()) << status->ToString() << "\n" << daemon->Output();
        EXPECT_NE(std::string::npos, daemon->Output().find("Exiting..."));
    }

    // The lines of one reply: up to the ack line, or the error line.
    std::vector<std::string> Exchange(harness::LineClient& client, const std::string& request)
    {
        client.SendLine(request);
        std::vector<std::string> lines;
        while (auto line = client.ReadLine()) {
            lines.push_back(*line);
            if (*line == kAck || line->find("<error>") != std::string::npos)
                break;
        }
        return lines;
    }

    // The reply's lines, as Exchange, with the change events that arrive
    // meanwhile left out.
    std::vector<std::string> Reply(harness::LineClient& client, const std::string& request)
    {
        std::vector<std::string> lines = Exchange(client, request);
        lines.erase(std::remove(lines.begin(), lines.end(), kChanged), lines.end());
        return lines;
    }

    // The value an element answers to its query item.
    std::string Value(harness::LineClient& client, const std::string& inside)
    {
        auto lines = Exchange(client, Request(inside));
        return lines.size() == 2 && lines[1] == kAck ? lines[0] : "<no answer>";
    }
};

}  // namespace stationdaemon

#endif
