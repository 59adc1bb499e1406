// A small document holding the clock and network branches, as the "cfg"
// element of the analyzer's and the daemon's documents holds them.
#ifndef INSTRUMENTS_TESTS_CFGTESTDOC_H
#define INSTRUMENTS_TESTS_CFGTESTDOC_H

#include <gtest/gtest.h>
#include <initializer_list>
#include <sstream>
#include <string>

#include "../../../common-c++/tests/unit/test_system.h"
#include "cfgclock.h"
#include "cfgnetwork.h"
#include "xml_writer.h"

struct Doc : ConfigurableComposite {
    Doc() : ConfigurableComposite("cfg", nullptr)
    {
        add_child(&clock);
        add_child(&network);
        set_changed(false);
    }
    ConfigCfgClock clock;
    ConfigCfgNetwork network;
};

// The reply to one request, on one line.
inline std::string Request(Configurable& root, const std::string& request)
{
    std::istringstream in(request);
    std::ostringstream reply;
    reply << xml_indent(false);
    root.process_request(in, reply);
    return reply.str();
}

struct RequestCase {
    const char* request;
    const char* reply;
};

// Each request on a fresh document.
inline void ExpectReplies(std::initializer_list<RequestCase> cases)
{
    for (const RequestCase& c : cases) {
        Doc doc;
        EXPECT_EQ(c.reply, Request(doc, c.request)) << c.request;
    }
}

// The zone list is process-wide: every test starts from the list a first
// zone element makes. Local time follows a fixed rule, not the machine's zone.
class CfgTestDocFixture : public ::testing::Test {
protected:
    void SetUp() override { ConfigTimezone::zone_list().assign(1, "UTC"); }

    ScopedTZ zone_rule_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

#endif
