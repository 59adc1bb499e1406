// A message repeated without end costs a line, then a count at most once a
// minute. The loop runs on a test-only time source: this program is linked
// with --wrap=gettimeofday, so minutes pass at once.
#include "repeatedmessage.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <sstream>
#include <string>

#include "../support/fakeclock.h"

namespace {

// Lets the loop's clock move on in steps it takes as they are, firing the
// timers that fall due on the way.
void Pass(int seconds)
{
    for (int step = 0; step < seconds; ++step) {
        g_fake_now.tv_sec += 1;
        PollProcessor::Instance()->Poll(0);
    }
}

class RepeatedMessageTest : public testing::Test {
protected:
    // What was printed since the last call.
    std::string Printed()
    {
        std::string text = out.str();
        out.str("");
        return text;
    }

    std::ostringstream out;
};

}  // namespace

TEST_F(RepeatedMessageTest, FloodGivesOneLineThenACountAMinute)
{
    RepeatedMessage message(out);
    message.Report("pulse dropped: 1");
    EXPECT_EQ("pulse dropped: 1\n", Printed());
    for (int i = 2; i <= 1000; ++i)
        message.Report("pulse dropped: " + std::to_string(i));
    EXPECT_EQ("", Printed());
    EXPECT_EQ(999u, message.Held());

    Pass(59);
    EXPECT_EQ("", Printed());
    Pass(1);
    EXPECT_EQ("pulse dropped: 1000 (repeated 999 more times)\n", Printed());

    // Still going on: the next minute's count, no sooner.
    message.Report("pulse dropped: 1001");
    Pass(30);
    message.Report("pulse dropped: 1002");
    Pass(29);
    EXPECT_EQ("", Printed());
    Pass(1);
    EXPECT_EQ("pulse dropped: 1002 (repeated 2 more times)\n", Printed());

    // A quiet minute: nothing to say, and the next one is printed at once.
    Pass(60);
    EXPECT_EQ("", Printed());
    EXPECT_FALSE(message.IsArmed());
    message.Report("pulse dropped: 2000");
    EXPECT_EQ("pulse dropped: 2000\n", Printed());
    message.Report("pulse dropped: 2001");
    EXPECT_EQ("", Printed());
    Pass(60);
    EXPECT_EQ("pulse dropped: 2001 (repeated 1 more time)\n", Printed());
}

TEST_F(RepeatedMessageTest, ClearPrintsTheCountAndTheNextOneAtOnce)
{
    RepeatedMessage message(out);
    message.Clear();
    EXPECT_EQ("", Printed());
    message.Report("clock not set");
    message.Report("clock not set");
    message.Report("clock still not set");
    message.Clear();
    EXPECT_EQ("clock not set\nclock still not set (repeated 2 more times)\n", Printed());
    message.Report("clock not set");
    EXPECT_EQ("clock not set\n", Printed());
    Pass(60);
    EXPECT_EQ("", Printed());
}

TEST_F(RepeatedMessageTest, WhatIsHeldBackIsPrintedAtTheEnd)
{
    {
        RepeatedMessage message(out);
        message.Report("line too long");
        message.Report("line too long");
    }
    EXPECT_EQ("line too long\nline too long (repeated 1 more time)\n", Printed());
    {
        RepeatedMessage message(out);
        message.Report("line too long");
    }
    EXPECT_EQ("line too long\n", Printed());
}

// Two messages that tell the states of one thing: their counts come out in
// the order of the states, with the present one last, at a minute's end, at
// a line of the other state and at the end of the program.
TEST_F(RepeatedMessageTest, StatesOfOneThingEndOnThePresentOne)
{
    {
        RepeatedMessage lost(out);
        RepeatedMessage back(out);
        lost.SharesStateWith(back);
        back.SharesStateWith(lost);   // joined once only

        lost.Report("bus: disconnected; connecting again in 1 s");
        Pass(30);
        back.Report("bus: connected again");
        Pass(10);
        lost.Report("bus: disconnected; connecting again in 2 s");
        Pass(5);
        back.Report("bus: connected again");
        EXPECT_EQ("bus: disconnected; connecting again in 1 s\nbus: connected again\n", Printed());
        // The first line's minute ends while the bus is connected.
        Pass(15);
        EXPECT_EQ("bus: disconnected; connecting again in 2 s (repeated 1 more time)\n"
                  "bus: connected again (repeated 1 more time)\n",
                  Printed());

        // The minute of "connected" ends with nothing held; a loss within
        // the next minute of "disconnected" is held, and its count comes out
        // before the next "connected" line.
        Pass(40);
        lost.Report("bus: disconnected; connecting again in 1 s");
        Pass(1);
        back.Report("bus: connected again");
        EXPECT_EQ("bus: disconnected; connecting again in 1 s (repeated 1 more time)\nbus: connected again\n",
                  Printed());

        // Both held at the end: the present state last.
        lost.Report("bus: disconnected; connecting again in 2 s");
        Pass(2);
        back.Report("bus: connected again");
        lost.Report("bus: disconnected; connecting again in 4 s");
        EXPECT_EQ("", Printed());
    }
    EXPECT_EQ("bus: connected again (repeated 1 more time)\n"
              "bus: disconnected; connecting again in 4 s (repeated 2 more times)\n",
              Printed());
}
