// The loop under a test-only time source and, where a case needs exact
// readiness, a scripted poll(): this program is linked with
// --wrap=gettimeofday and --wrap=poll, so the library's calls land here.
#include "pollprocessor.h"

#include "errors.h"
#include "test_support.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <pthread.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

struct FakeWorld {
    struct timeval time = {1700000000, 250000};
    int clock_errno = 0;               // non-zero: gettimeofday() fails with it
    bool scripted = false;             // poll() answered from `ready`, no wait
    std::map<int, short> ready;        // descriptor -> returned events
    std::vector<int> last_fds;         // descriptors of the last poll() call
    int last_timeout = INT_MIN;
};
FakeWorld world;

} // namespace

extern "C" int __real_poll(struct pollfd* fds, nfds_t count, int timeout);

extern "C" int __wrap_gettimeofday(struct timeval* tv, void*)
{
    if (world.clock_errno != 0) {
        errno = world.clock_errno;
        return -1;
    }
    *tv = world.time;
    return 0;
}

extern "C" int __wrap_poll(struct pollfd* fds, nfds_t count, int timeout)
{
    world.last_fds.clear();
    for (nfds_t i = 0; i < count; ++i)
        world.last_fds.push_back(fds[i].fd);
    world.last_timeout = timeout;
    if (!world.scripted)
        return __real_poll(fds, count, timeout);
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        auto found = world.ready.find(fds[i].fd);
        short always = POLLERR | POLLHUP | POLLNVAL;
        fds[i].revents = found == world.ready.end() ? 0 : (found->second & (fds[i].events | always));
        ready += fds[i].revents != 0;
    }
    return ready;
}

namespace {

PollProcessor* Loop()
{
    return PollProcessor::Instance();
}

void AdvanceMs(long ms)
{
    long usec = world.time.tv_usec + ms % 1000 * 1000;
    world.time.tv_sec += ms / 1000 + (usec < 0 ? -1 : usec / 1000000);
    world.time.tv_usec = (usec % 1000000 + 1000000) % 1000000;
}

int ClockDiff(int later, int earlier)
{
    return static_cast<int>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

std::vector<std::string> journal;

// Records each handler call as "<name>.<event>" and then runs the hook, which
// is where a case unregisters or deletes things.
class TestItem : public PollItem {
public:
    TestItem(std::string name, int fd, uint16_t events = POLLIN, bool do_register = true)
        : PollItem(events, do_register), name_(std::move(name)), fd_(fd)
    {
    }
    std::function<void(const std::string& event)> hook;

    int GetFd() override { return fd_; }
    void HandleRead() override { Note("read"); }
    void HandlePriority() override { Note("priority"); }
    void HandleWrite() override { Note("write"); }
    void HandleError() override { Note("error"); }
    void HandleInvalid() override { Note("invalid"); }
    void HandleHangUp() override { Note("hangup"); }

private:
    void Note(const std::string& event)
    {
        journal.push_back(name_ + "." + event);
        if (hook)
            hook(event);
    }
    std::string name_;
    int fd_;
};

class TestTimer : public PollTimer {
public:
    TestTimer(std::string name, int delay_ms, bool do_register = true)
        : PollTimer(delay_ms, do_register), name_(std::move(name))
    {
    }
    std::function<void()> hook;
    bool armed_in_handler = true;

    void HandleTimeout() override
    {
        armed_in_handler = IsArmed();
        journal.push_back(name_ + ".timeout");
        if (hook)
            hook();
    }

private:
    std::string name_;
};

class TestIdle : public PollIdleHandler {
public:
    explicit TestIdle(std::string name, bool do_register = true)
        : PollIdleHandler(do_register), name_(std::move(name))
    {
    }
    int again_answers = 0;   // how many more calls answer true
    std::function<void()> hook;

    bool HandleIdle() override
    {
        bool again = again_answers > 0;   // decided first: the hook may delete us
        if (again)
            --again_answers;
        journal.push_back(name_ + ".idle");
        if (hook)
            hook();
        return again;
    }

private:
    std::string name_;
};

// Each case starts from a quiet loop: nothing registered, the idle phase over,
// poll() scripted with nothing ready.
class LoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        world.clock_errno = 0;
        world.scripted = true;
        world.ready.clear();
        Loop()->Poll(0);
        Loop()->Poll(0);
        journal.clear();
    }
    void TearDown() override
    {
        world.scripted = false;
        world.ready.clear();
    }
};

// ---------------------------------------------------------------------------
// Dispatch

TEST_F(LoopTest, HandlersRunInFixedOrderForEachReadyDescriptor)
{
    struct Case {
        short revents;
        std::vector<std::string> calls;
    } cases[] = {
        {POLLIN | POLLOUT | POLLHUP, {"a.read", "a.write", "a.hangup"}},
        {POLLNVAL | POLLHUP | POLLERR | POLLOUT | POLLIN | POLLPRI,
         {"a.priority", "a.read", "a.write", "a.error", "a.hangup", "a.invalid"}},
    };
    TestItem item("a", 5, POLLIN | POLLPRI | POLLOUT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.revents);
        journal.clear();
        world.ready = {{5, c.revents}};
        Loop()->Poll(0);
        EXPECT_EQ(c.calls, journal);
    }
    item.SetEvents(POLLIN);   // writing no longer asked for: poll() does not report it
    world.ready = {{5, POLLIN | POLLOUT | POLLHUP}};
    journal.clear();
    Loop()->Poll(0);
    EXPECT_THAT(journal, ElementsAre("a.read", "a.hangup"));
}

TEST_F(LoopTest, PriorityFallsBackToReadByDefault)
{
    struct ReadOnly : PollItem {
        ReadOnly() : PollItem(POLLPRI, true) {}
        int GetFd() override { return 6; }
        void HandleRead() override { journal.push_back("read"); }
    } item;
    world.ready = {{6, POLLPRI}};
    Loop()->Poll(0);
    EXPECT_THAT(journal, ElementsAre("read"));
}

TEST_F(LoopTest, UnregisteringInReadStopsTheOtherHandlers)
{
    TestItem item("a", 5, POLLIN | POLLOUT);
    item.hook = [&](const std::string&) { item.Unregister(); };
    world.ready = {{5, POLLIN | POLLOUT | POLLHUP}};
    Loop()->Poll(0);
    EXPECT_THAT(journal, ElementsAre("a.read"));
    journal.clear();
    Loop()->Poll(0);
    EXPECT_THAT(journal, IsEmpty());
}

TEST_F(LoopTest, ItemMayDeleteItselfOrAnItemReadyLaterInThePass)
{
    auto* self = new TestItem("self", 5, POLLIN | POLLOUT);
    TestItem killer("killer", 6);
    auto* victim = new TestItem("victim", 7);
    self->hook = [&](const std::string&) { delete self; };
    killer.hook = [&](const std::string&) {
        delete victim;
        victim = nullptr;
    };
    world.ready = {{5, POLLIN | POLLOUT}, {6, POLLIN}, {7, POLLIN}};
    Loop()->Poll(0);   // under the sanitizer build any touch of freed memory fails here
    EXPECT_THAT(journal, ElementsAre("self.read", "killer.read"));
    journal.clear();
    Loop()->Poll(0);
    EXPECT_THAT(world.last_fds, ElementsAre(6));
    EXPECT_THAT(journal, ElementsAre("killer.read"));
}

TEST_F(LoopTest, ReadinessIsNotDeliveredToAnItemThatWasNotPolled)
{
    // A handler closes one item and opens another that gets the same
    // descriptor number: the old readiness must not reach the newcomer.
    std::unique_ptr<TestItem> newcomer;
    TestItem opener("opener", 6);
    auto* old_item = new TestItem("old", 7);
    opener.hook = [&](const std::string&) {
        if (newcomer)
            return;
        delete old_item;
        newcomer = std::make_unique<TestItem>("new", 7);
    };
    world.ready = {{6, POLLIN}, {7, POLLIN}};
    Loop()->Poll(0);
    EXPECT_THAT(journal, ElementsAre("opener.read"));
    journal.clear();
    Loop()->Poll(0);
    EXPECT_THAT(journal, ElementsAre("opener.read", "new.read"));
}

TEST_F(LoopTest, PollSetHoldsRegisteredItemsWithMaskAndDescriptorInOrder)
{
    TestItem b("b", 9);
    TestItem a("a", 4, POLLIN | POLLOUT);
    TestItem no_mask("no-mask", 5, 0);
    TestItem no_fd("no-fd", -1);
    TestItem unregistered("unregistered", 8, POLLIN, false);
    world.ready = {{4, POLLIN}, {5, POLLIN}, {8, POLLIN}, {9, POLLIN}};
    Loop()->Poll(0);
    EXPECT_THAT(world.last_fds, ElementsAre(9, 4));
    EXPECT_THAT(journal, ElementsAre("b.read", "a.read"));

    b.SetEvents(0);
    no_mask.SetEvents(POLLIN);
    journal.clear();
    Loop()->Poll(0);
    EXPECT_THAT(world.last_fds, ElementsAre(4, 5));
    EXPECT_THAT(journal, ElementsAre("a.read", "no-mask.read"));
}

TEST_F(LoopTest, ReadinessOfASharedDescriptorGoesToTheFirstItem)
{
    world.scripted = false;   // a real pipe through the real poll()
    int ends[2];
    ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
    {
        TestItem first("first", ends[0]);
        TestItem second("second", ends[0]);
        ASSERT_EQ(1, write(ends[1], "x", 1));
        Loop()->Poll(0);
        // Both entries were polled and both report to the item registered first.
        EXPECT_THAT(journal, ElementsAre("first.read", "first.read"));

        first.Unregister();
        journal.clear();
        Loop()->Poll(0);
        EXPECT_THAT(journal, ElementsAre("second.read"));
    }
    close(ends[0]);
    close(ends[1]);
}

// The item of a ready descriptor is found without searching the items: the
// work of a turn grows with what is ready, not with how many are registered.
TEST_F(LoopTest, DispatchDoesNotSearchTheRegisteredItems)
{
    static int asked;
    struct Counted : TestItem {
        using TestItem::TestItem;
        int GetFd() override
        {
            ++asked;
            return TestItem::GetFd();
        }
    };
    std::vector<std::unique_ptr<Counted>> items;
    for (int fd = 100; fd < 1100; ++fd)
        items.push_back(std::make_unique<Counted>("item" + std::to_string(fd), fd));
    world.ready = {{1099, POLLIN}, {100, POLLIN}, {600, POLLIN}};
    Loop()->Poll(0);   // builds the poll set
    EXPECT_THAT(journal, ElementsAre("item100.read", "item600.read", "item1099.read"));
    asked = 0;
    journal.clear();
    Loop()->Poll(0);
    EXPECT_THAT(journal, ElementsAre("item100.read", "item600.read", "item1099.read"));
    EXPECT_LE(asked, 6);
}

// Items dropped by a timer before the poll set is built leave gaps that are
// closed after the turn; the readiness of a shared descriptor still goes to
// the item registered first, then and in later turns.
TEST_F(LoopTest, ItemsRemovedBeforeTheSetIsBuiltDoNotMisdirectLaterTurns)
{
    auto* gone = new TestItem("gone", 5);
    TestItem first("first", 6);
    TestItem second("second", 6);
    TestTimer remover("remover", 0);
    remover.hook = [&] { delete gone; };
    world.ready = {{6, POLLIN}};
    for (int turn = 0; turn < 3; ++turn)
        Loop()->Poll(0);
    EXPECT_THAT(journal, ElementsAre("remover.timeout", "first.read", "first.read", "first.read",
                                     "first.read", "first.read", "first.read"));
}

TEST_F(LoopTest, HandlerExceptionLeavesPollAndTheNextIterationGoesOn)
{
    TestItem thrower("thrower", 5);
    auto* later = new TestItem("later", 6);
    bool throw_once = true;
    thrower.hook = [&](const std::string&) {
        if (throw_once) {
            throw_once = false;
            delete later;   // removed during the pass that the exception ends
            throw std::runtime_error("boom");
        }
    };
    TestItem last("last", 7);
    world.ready = {{5, POLLIN}, {6, POLLIN}, {7, POLLIN}};
    EXPECT_THROW(Loop()->Poll(0), std::runtime_error);
    EXPECT_THAT(journal, ElementsAre("thrower.read"));
    journal.clear();
    Loop()->Poll(0);
    EXPECT_THAT(world.last_fds, ElementsAre(5, 7));
    EXPECT_THAT(journal, ElementsAre("thrower.read", "last.read"));
}

// ---------------------------------------------------------------------------
// Signals

volatile sig_atomic_t signals_seen = 0;
void CountSignal(int)
{
    signals_seen = signals_seen + 1;
}

TEST_F(LoopTest, SignalEndsABlockedPollQuietly)
{
    world.scripted = false;
    struct sigaction action = {}, previous = {};
    action.sa_handler = CountSignal;
    action.sa_flags = SA_RESTART;   // poll() is never restarted, whatever this says
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));
    signals_seen = 0;

    // Nothing registered and the idle phase over: Poll(-1) blocks in poll()
    // until a signal comes. The signal is repeated so that one landing just
    // before poll() cannot leave the test hanging.
    pthread_t loop_thread = pthread_self();
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        while (!returned) {
            pthread_kill(loop_thread, SIGUSR1);
            usleep(20000);
        }
    });
    EXPECT_NO_THROW(Loop()->Poll(-1));
    returned = true;
    sender.join();
    EXPECT_EQ(-1, world.last_timeout);
    EXPECT_GE(signals_seen, 1);
    EXPECT_THAT(journal, IsEmpty());
    sigaction(SIGUSR1, &previous, nullptr);
}

// ---------------------------------------------------------------------------
// Timers

TEST_F(LoopTest, TimerWaitsItsDelayThenFiresOnceDisarmed)
{
    TestTimer timer("t", 500);
    EXPECT_TRUE(timer.IsArmed());
    Loop()->Poll(-1);
    EXPECT_EQ(500, world.last_timeout);
    Loop()->Poll(100);
    EXPECT_EQ(100, world.last_timeout);   // the caller's limit is smaller

    AdvanceMs(499);
    Loop()->Poll(-1);
    EXPECT_EQ(1, world.last_timeout);
    EXPECT_THAT(journal, IsEmpty());

    AdvanceMs(1);
    Loop()->Poll(-1);
    EXPECT_THAT(journal, ElementsAre("t.timeout"));
    EXPECT_FALSE(timer.armed_in_handler);
    EXPECT_FALSE(timer.IsArmed());
    EXPECT_EQ(-1, world.last_timeout);   // no idle handler to run: waits at once

    AdvanceMs(10000);
    Loop()->Poll(-1);
    Loop()->Poll(-1);
    EXPECT_EQ(-1, world.last_timeout);
    EXPECT_THAT(journal, ElementsAre("t.timeout"));
}

TEST_F(LoopTest, ZeroDelayFiresInTheNextTimerPass)
{
    TestTimer timer("t", -1);
    EXPECT_FALSE(timer.IsArmed());
    timer.Start(0);
    Loop()->Poll(-1);
    EXPECT_THAT(journal, ElementsAre("t.timeout"));
}

// A timer armed by a timer handler that took its time waits its own delay from
// when it was armed, not from when the pass began, wherever it stands in the
// list: work left for the next turn does not make the loop sleep.
TEST_F(LoopTest, TimerArmedByATimerHandlerWaitsOnlyItsOwnDelay)
{
    TestTimer early("early", -1);
    TestTimer again("again", 0);
    TestTimer later("later", -1);
    const struct {
        const char* what;
        std::function<void()> hook;
        int wait;
    } cases[] = {
        {"itself again at once, after 5 ms of work", [&] { AdvanceMs(5); again.Start(0); }, 0},
        {"itself in 10 ms, after 5 ms of work", [&] { AdvanceMs(5); again.Start(10); }, 10},
        {"a timer before it in the list", [&] { AdvanceMs(5); early.Start(20); }, 20},
        {"a timer after it in the list", [&] { AdvanceMs(5); later.Start(0); }, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        again.Start(0);
        again.hook = test.hook;
        Loop()->Poll(-1);
        EXPECT_EQ(test.wait, world.last_timeout);
        for (TestTimer* timer : {&early, &again, &later})
            timer->Start(-1);
    }
}

TEST_F(LoopTest, UnregisteredTimerIgnoresArmingUntilRegistered)
{
    TestTimer timer("t", 500, false);
    EXPECT_FALSE(timer.IsArmed());
    timer.Start(500);
    timer.Continue(500);
    struct timeval soon = world.time;
    timer.StartAt(&soon);
    EXPECT_FALSE(timer.IsArmed());

    timer.Register();
    timer.Start(500);
    EXPECT_TRUE(timer.IsArmed());
    timer.Start(-1);
    EXPECT_FALSE(timer.IsArmed());
    timer.Start(500);
    timer.Unregister();
    EXPECT_FALSE(timer.IsArmed());
}

TEST_F(LoopTest, ContinueKeepsTheStartedPeriodWhenHandlersRunLate)
{
    TestTimer timer("t", 100);
    const int first_expiry = timer.GetExpiry();
    timer.hook = [&] { timer.Continue(100); };

    struct Step {
        int advance_ms;
        int fired_total;
        int expiry_after;   // relative to the first expiry
        int wait;           // the time-out that poll() got
    } steps[] = {
        {130, 1, 100, 70},   // 30 ms late: the next expiry still keeps the grid
        {0, 1, 100, 70},
        {40, 1, 100, 30},
        {30, 2, 200, 100},
        {0, 2, 200, 100},
        {280, 3, 300, 0},   // far behind: once per pass, and no wait until caught up
        {0, 4, 400, 20},
        {0, 4, 400, 20},
    };
    for (const Step& step : steps) {
        AdvanceMs(step.advance_ms);
        Loop()->Poll(-1);
        EXPECT_EQ(step.fired_total, static_cast<int>(journal.size())) << step.expiry_after;
        EXPECT_EQ(step.expiry_after, ClockDiff(timer.GetExpiry(), first_expiry));
        EXPECT_EQ(step.wait, world.last_timeout) << step.expiry_after;
    }
}

TEST_F(LoopTest, TimerHandlerMayDeleteItselfOrAnotherDueTimer)
{
    auto* self = new TestTimer("self", 0);
    TestTimer killer("killer", 0);
    auto* victim = new TestTimer("victim", 0);
    self->hook = [&] { delete self; };
    killer.hook = [&] { delete victim; };
    Loop()->Poll(-1);
    EXPECT_THAT(journal, ElementsAre("self.timeout", "killer.timeout"));
}

TEST_F(LoopTest, TimerRegisteredByAHandlerIsVisitedInTheSamePass)
{
    std::unique_ptr<TestTimer> added;
    TestTimer first("first", 0);
    first.hook = [&] { added = std::make_unique<TestTimer>("added", 0); };
    Loop()->Poll(-1);
    EXPECT_THAT(journal, ElementsAre("first.timeout", "added.timeout"));
}

TEST_F(LoopTest, StartAtArmsForAnAbsoluteTime)
{
    TestTimer timer("t", -1);
    struct timeval when = world.time;
    when.tv_usec += 1500000;   // as callers may build it; the clock reads it as 1.5 s on
    timer.StartAt(&when);
    Loop()->Poll(-1);
    EXPECT_EQ(1500, world.last_timeout);
    timer.StartAt(nullptr);
    EXPECT_FALSE(timer.IsArmed());
}

TEST_F(LoopTest, ClockFailureIsAnErrnoError)
{
    world.clock_errno = EPERM;
    const std::string expected = std::string("PollProcessor: error calling gettimeofday(): ") + std::strerror(EPERM);
    ExpectError<ErrnoError>(expected, [] { Loop()->Poll(0); });
    EXPECT_THROW(PollProcessor::Now(), ErrnoError);
    EXPECT_THROW(TestTimer("t", 10), ErrnoError);
    world.clock_errno = 0;
    Loop()->Poll(0);   // the constructor that failed left nothing registered
}

// ---------------------------------------------------------------------------
// Idle handlers

TEST_F(LoopTest, IdleHandlersKeepPollFromWaitingUntilAllAreDone)
{
    TestIdle busy("busy");
    TestIdle once("once");
    busy.again_answers = 2;

    std::vector<int> waits;
    for (int i = 0; i < 5; ++i) {
        Loop()->Poll(-1);
        waits.push_back(world.last_timeout);
    }
    EXPECT_THAT(waits, ElementsAre(0, 0, 0, -1, -1));
    EXPECT_THAT(journal, ElementsAre("busy.idle", "once.idle", "busy.idle", "busy.idle"));

    // Any event starts a new idle phase in which every handler runs again.
    TestTimer timer("t", 0);
    journal.clear();
    Loop()->Poll(-1);
    Loop()->Poll(-1);
    Loop()->Poll(-1);
    EXPECT_THAT(journal, ElementsAre("t.timeout", "busy.idle", "once.idle"));
    EXPECT_EQ(-1, world.last_timeout);
}

TEST_F(LoopTest, PollWaitsRightAfterAnEventOnlyWhileNoIdleHandlerIsRegistered)
{
    TestItem item("a", 5);
    TestTimer timer("t", 300);
    auto idle = std::make_unique<TestIdle>("idle");
    Loop()->Poll(-1);   // its first idle pass: done
    struct Step {
        bool keep_idle_handler;
        int wait;   // the time-out of the poll() right after a dispatched event
    } steps[] = {{true, 0}, {false, 300}, {false, 300}};
    for (const Step& step : steps) {
        if (!step.keep_idle_handler)
            idle.reset();
        world.ready = {{5, POLLIN}};
        Loop()->Poll(-1);
        world.ready.clear();
        Loop()->Poll(-1);
        EXPECT_EQ(step.wait, world.last_timeout) << step.keep_idle_handler;
    }
    EXPECT_THAT(journal, ElementsAre("idle.idle", "a.read", "idle.idle", "a.read", "a.read"));
}

TEST_F(LoopTest, RegisteringAnIdleHandlerStopsTheNextWait)
{
    Loop()->Poll(-1);
    EXPECT_EQ(-1, world.last_timeout);
    TestIdle late("late");
    Loop()->Poll(-1);
    EXPECT_EQ(0, world.last_timeout);
    EXPECT_THAT(journal, ElementsAre("late.idle"));
}

TEST_F(LoopTest, IdleHandlerMayDeleteHandlersAndAddOnes)
{
    auto* self = new TestIdle("self");
    TestIdle killer("killer");
    auto* victim = new TestIdle("victim");
    std::unique_ptr<TestIdle> added;
    self->again_answers = 5;   // gone before it answers: does not keep the loop busy
    self->hook = [&] { delete self; };
    killer.hook = [&] {
        delete victim;
        victim = nullptr;
        if (!added)
            added = std::make_unique<TestIdle>("added");
    };
    Loop()->Poll(-1);
    EXPECT_THAT(journal, ElementsAre("self.idle", "killer.idle", "added.idle"));
    Loop()->Poll(-1);
    EXPECT_EQ(-1, world.last_timeout);
}

// ---------------------------------------------------------------------------
// The clock

TEST(PollClock, CountsSmallStepsInFullAndAnyJumpAsOneSecond)
{
    struct Case {
        long step_ms;
        int advance_ms;
    } cases[] = {
        {0, 0},
        {1, 1},
        {999, 999},
        {10000, 10000},
        {10499, 10499},   // the seconds moved by 10
        {11000, 1000},
        {3600 * 1000L, 1000},
        {-1000, 1000},
        {-86400 * 1000L, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step_ms);
        world.time = {1700000000, 500000};
        PollProcessor::Now();
        int before = PollProcessor::Now();
        AdvanceMs(c.step_ms);
        int after = PollProcessor::Now();
        EXPECT_EQ(c.advance_ms, ClockDiff(after, before));
    }
}

TEST(PollClock, SecondsOfTheSystemTimeMayPassTwoToThe32)
{
    world.time = {0x100000000L - 3, 0};
    PollProcessor::Now();
    int before = PollProcessor::Now();
    AdvanceMs(5000);
    EXPECT_EQ(5000, ClockDiff(PollProcessor::Now(), before));
}

TEST(PollClock, ConvertsATimeValueAfterReadingTheClock)
{
    world.time = {1700000000, 0};
    int now = PollProcessor::Now();
    struct timeval later = {1700000002, 500999};
    EXPECT_EQ(2500, ClockDiff(PollProcessor::Now(&later), now));
    // The reading that comes with a conversion still takes a jump out.
    world.time.tv_sec += 3600;
    later.tv_sec += 3600;
    EXPECT_EQ(3500, ClockDiff(PollProcessor::Now(&later), now));
}

TEST(PollClock, FirstReadingIsOneSecondPlusTheMilliseconds)
{
    // A fresh process: the clock's state is whatever no earlier reading left.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        struct timeval time;
        int expected;
    } cases[] = {
        {{1700000123, 456789}, 1456},
        {{0x100000000L + 99, 1000}, 1001},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                world.time = c.time;
                std::fprintf(stderr, "first reading %d\n", PollProcessor::Now());
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "first reading " + std::to_string(c.expected) + "\n");
    }
}

TEST_F(LoopTest, TimerKeepsTimeAcrossTheWrapOfTheClock)
{
    // Walk the clock in 10 s steps (each counts in full) to just below its
    // largest value, then arm a timer that falls due after the wrap.
    int now = PollProcessor::Now();
    while (now < 0 || now < INT_MAX - 10000) {
        AdvanceMs(10000);
        now = PollProcessor::Now();
    }
    TestTimer timer("t", 30000);
    EXPECT_LT(timer.GetExpiry(), 0);
    for (int waited = 0; waited < 30000; waited += 5000) {
        Loop()->Poll(-1);
        EXPECT_EQ(30000 - waited, world.last_timeout);
        AdvanceMs(5000);
    }
    EXPECT_THAT(journal, IsEmpty());
    Loop()->Poll(-1);
    EXPECT_THAT(journal, ElementsAre("t.timeout"));
}

TEST(NormalizeTimeval, CarriesWholeSecondsOutOfTheMicroseconds)
{
    struct Case {
        struct timeval in, out;
    } cases[] = {
        {{0, 0}, {0, 0}},
        {{0, 1}, {0, 1}},
        {{1, 0}, {1, 0}},
        {{0, 999999}, {0, 999999}},
        {{0, 1000000}, {1, 0}},
        {{1, 1000000}, {2, 0}},
        {{0, 1000001}, {1, 1}},
        {{0, 1000002}, {1, 2}},
        {{100, 1000001}, {101, 1}},
        {{100, 1000002}, {101, 2}},
        {{100, 10000001}, {110, 1}},
        {{100, 10000002}, {110, 2}},
        {{101, 999999}, {101, 999999}},
        {{5, -3}, {5, -3}},
    };
    for (const Case& c : cases) {
        struct timeval tv = c.in;
        NormalizeTimeval(tv);
        EXPECT_EQ(c.out.tv_sec, tv.tv_sec) << c.in.tv_sec << "/" << c.in.tv_usec;
        EXPECT_EQ(c.out.tv_usec, tv.tv_usec) << c.in.tv_sec << "/" << c.in.tv_usec;
    }
}

} // namespace
