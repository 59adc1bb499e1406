// The sample configuration shipped beside the program: it reads without a
// complaint, lists the station's and the head's services, and each button
// works for its unit and runs the command it shows.
#include <sstream>

#include <gtest/gtest.h>

#include "configdoc.h"
#include "servicerecord.h"

namespace {

// Path of the sample configuration, built on the STATION_SOURCE_DIR macro.
const char kSample[] = STATION_SOURCE_DIR "/unitbrowser/unitbrowser.xml";

// Builds a record the way a resolved unit would have it: a fixed host, one address on the given
// port, and TXT keys company, model and ver. The type is set last, with the final dot that DNS-SD
// reports.
ServiceRecord Unit(const std::string& name, const std::string& type, uint16_t port, const std::string& model)
{
    ServiceRecord record;
    record.name = name;
    record.host = "stn-sandbox.local.";
    SocketAddress address("192.0.2.10");
    address.SetPort(port);
    record.addresses = {address};
    record.txt = {{"company", "NIVAR Instruments"}, {"model", model}, {"ver", "1.0.0"}};
    // The type as DNS-SD reports it, with its final dot.
    record.type = type;
    return record;
}

TEST(SampleConfig, ListsTheStationAndTheHeadAndRunsTheirCommands)
{
    ConfigDoc doc;
    std::ostringstream replies;
    ASSERT_TRUE(doc.ReadFile(kSample, replies));
    // An empty replies stream means the file raised no complaint.
    EXPECT_EQ(replies.str(), "");
    EXPECT_EQ(doc.Title(), "NIVAR Unit Browser");
    std::list<std::string> services;
    doc.GetServices(services);
    EXPECT_EQ(services, (std::list<std::string>{"_nivar-fieldrec._tcp", "_nivar-nv5630._tcp"}));

    // Each case pairs a unit with the caption and description its button must show, and the
    // argument list its command must split into.
    struct Case {
        ServiceRecord unit;
        const char* caption;
        const char* description;
        std::vector<std::string> arguments;
    } cases[] = {
        {Unit("stn-sandbox", "_nivar-fieldrec._tcp.", 50111, "FieldRec"), "Station lines for 3 s",
         "stn-sandbox: 3 s of its lines on port 50111",
         {"timeout", "3", "socat", "-u", "TCP:192.0.2.10:50111", "STDOUT"}},
        {Unit("ch4-sandbox", "_nivar-nv5630._tcp.", 5630, "nv5630"), "Head lines for 3 s",
         "ch4-sandbox: 3 s of its lines on port 5630",
         {"timeout", "3", "socat", "-u", "TCP:192.0.2.10:5630", "STDOUT"}},
    };
    std::list<std::shared_ptr<ButtonConfig>> buttons;
    doc.GetButtons(buttons);
    // Buttons are matched to cases by position, so the file must list them in this order.
    ASSERT_EQ(buttons.size(), std::size(cases));
    auto button = buttons.begin();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption);
        ButtonConfig expanded = **button++;
        // Each button must be enabled for its own unit's type only. Every unit is checked as
        // selected, at version 1.0.0.
        for (const Case& other : cases) {
            bool enabled = ButtonEnabled(expanded.Standalone(), expanded.Service(), expanded.Version(), true,
                                         other.unit.type, "1.0.0");
            EXPECT_EQ(enabled, &other == &c) << other.unit.name;
        }
        // Defines for this unit, with "/opt/unitbrowser/" as the program directory and an empty
        // password. Expand then fills in the caption, the description and the command.
        CommandDefines defines = ServiceDefines(doc, c.unit, "/opt/unitbrowser/", "");
        expanded.Expand(defines);
        EXPECT_EQ(expanded.Caption(), c.caption);
        ASSERT_EQ(expanded.GetCommands().size(), 1u);
        const CmdConfig& command = *expanded.GetCommands().front();
        EXPECT_EQ(command.Description(), c.description);
        // The line ends with the command's own timeout, which is no failure.
        EXPECT_TRUE(command.NoFail());
        std::vector<std::string> arguments;
        std::string refused;
        // The expanded line must split without a refusal, with the unit's address and port taken
        // from its record.
        EXPECT_TRUE(SplitCommandLine(command.CommandLine(), arguments, refused)) << refused;
        EXPECT_EQ(arguments, c.arguments);
    }
}

}  // namespace
