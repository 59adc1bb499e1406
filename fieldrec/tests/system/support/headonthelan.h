// A methane head on the sandbox LAN for the daemon's system tests: a fake head
// announced through the real avahi-daemon as _nivar-nv5630._tcp and named in
// "/etc/fieldrec.conf", with the loop turns that wait on the daemon's side.
#ifndef FIELDREC_TESTS_SYSTEM_HEADONTHELAN_H
#define FIELDREC_TESTS_SYSTEM_HEADONTHELAN_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "bonjourclient.h"
#include "ch4device.h"
#include "lineclient.h"

#include "../../../../instruments/tests/support/fakehead.h"

class HeadOnTheLan : public testing::Test {
protected:
    // A name that an earlier test of the same sandbox announced with another
    // port may still resolve to that port for a while: each test names its own.
    explicit HeadOnTheLan(const std::string& name = "NV5630 Field") : head(true), announcer(&quiet)
    {
        setenv("AVAHI_COMPAT_NOWARN", "1", 1);
        announcer.Register(name, Head::kServiceType, "local", head.port, {{"model", "nv5630"}});
        std::ofstream("/etc/fieldrec.conf")
            << "<nivar><fieldrec><cfg><head>" << name << "</head></cfg></fieldrec></nivar>\n";
        std::ofstream("/etc/factory.conf")
            << "<nivar><fieldrec><factory><serialnumber>FR-0815</serialnumber></factory></fieldrec></nivar>\n";
    }

    // Turns this process's loop (for the head and any browse) until the
    // daemon's client has a line starting with the prefix.
    std::optional<std::string> LineStartingWith(harness::LineClient& client, const std::string& prefix)
    {
        std::optional<std::string> line;
        fakehead::Turn([&] {
            line = client.ReadLineStartingWith(prefix, std::chrono::milliseconds(20));
            return line.has_value();
        });
        return line;
    }

    // Reading the configuration connects once for the changed head setting
    // and once more at its end: the newest connection is the one that stays.
    bool RequestOnNewestConnection()
    {
        return fakehead::Turn([&] {
            head.Accept();
            return head.Received() == CH4Device::kOutputRequest;
        });
    }

    fakehead::FakeHead head;
    BonjourResolver quiet;
    BonjourClient announcer;
};

#endif
