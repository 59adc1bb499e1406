// The scheduler of the server's turns with stand-in clients whose records
// cost what the test says.
#include "turnscheduler.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Hands on the costs it was given, in order, and notes each in the journal.
class Fake : public TurnScheduler::Client {
public:
    Fake(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {}

    void Give(size_t cost, size_t count = 1)
    {
        for (size_t i = 0; i < count; ++i)
            waiting.push_back(cost);
    }
    bool HasTurnWork() override { return !held && !waiting.empty(); }
    size_t HandOnOne() override
    {
        const size_t cost = waiting.front();
        waiting.pop_front();
        journal_.push_back(name_);
        built += cost;
        ++handed;
        if (after)
            after();
        return cost;
    }

    std::deque<size_t> waiting;
    bool held = false;
    size_t built = 0;
    size_t handed = 0;
    std::function<void()> after;

private:
    std::string name_;
    std::vector<std::string>& journal_;
};

const size_t kBudget = 64 * 1024;
const size_t kShare = 4 * 1024;

class TurnSchedulerTest : public ::testing::Test {
protected:
    Fake& Make(const std::string& name)
    {
        fakes_.push_back(std::make_unique<Fake>(name, journal_));
        return *fakes_.back();
    }
    // One turn; what it handed on, in order.
    std::vector<std::string> Turn()
    {
        journal_.clear();
        scheduler_.Turn();
        return journal_;
    }

    TurnScheduler scheduler_{kBudget, kShare};
    std::vector<std::string> journal_;
    std::vector<std::unique_ptr<Fake>> fakes_;
};

using Names = std::vector<std::string>;

// One turn never builds more than the budget plus the one record that went
// past it, however the work is spread.
TEST_F(TurnSchedulerTest, ATurnBuildsItsBudgetPlusOneRecordAtMost)
{
    const struct {
        const char* what;
        size_t clients, records, cost;
    } cases[] = {
        {"one client, many small records", 1, 10000, 100},
        {"one client, records just under a share", 1, 100, kShare - 1},
        {"64 clients, one large record each", 64, 1, 16 * 1024},
        {"200 clients, four records of nearly 16 KiB each", 200, 4, 16000},
        {"records larger than the whole budget", 3, 2, 2 * kBudget},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        TurnScheduler scheduler(kBudget, kShare);
        std::vector<std::string> journal;
        std::vector<std::unique_ptr<Fake>> fakes;
        for (size_t i = 0; i < test.clients; ++i) {
            fakes.push_back(std::make_unique<Fake>(std::to_string(i), journal));
            fakes.back()->Give(test.cost, test.records);
            scheduler.Add(fakes.back().get());
        }
        size_t total = 0;
        for (int turn = 0; scheduler.Waiting() && turn < 100000; ++turn) {
            const size_t built = scheduler.Turn();
            EXPECT_GE(built, 1u);
            EXPECT_LT(built, kBudget + test.cost) << "turn " << turn;
            total += built;
        }
        EXPECT_FALSE(scheduler.Waiting());
        EXPECT_EQ(test.clients * test.records * test.cost, total);
    }
}

// Clients with work take turns in order, each within its share per round.
TEST_F(TurnSchedulerTest, ClientsTakeTheirSharesRoundRobin)
{
    Fake& a = Make("a");
    Fake& b = Make("b");
    Fake& c = Make("c");
    for (Fake* f : {&a, &b, &c}) {
        f->Give(kShare / 2, 100);
        scheduler_.Add(f);
    }
    const Names turn = Turn();
    ASSERT_GE(turn.size(), 9u);
    EXPECT_EQ((Names{"a", "a", "b", "b", "c", "c", "a", "a", "b"}), Names(turn.begin(), turn.begin() + 9));
    EXPECT_EQ(kBudget / (kShare / 2), turn.size());
}

// A record past the share is paid for in the rounds after: a client of large
// records gets as many bytes built as one of small records, not a record per
// round each.
TEST_F(TurnSchedulerTest, AClientOfLargeRecordsGetsNoMoreThanOneOfSmallOnes)
{
    Fake& large = Make("large");
    Fake& small = Make("small");
    large.Give(16000, 1000);
    small.Give(240, 100000);
    scheduler_.Add(&large);
    scheduler_.Add(&small);
    for (int turn = 0; turn < 200; ++turn)
        scheduler_.Turn();
    const double ratio = static_cast<double>(large.built) / static_cast<double>(small.built);
    EXPECT_GT(ratio, 0.9);
    EXPECT_LT(ratio, 1.1);
}

// The client at which the turn's budget ran out goes on first in the next
// turn, with what is left of its share; then the others.
TEST_F(TurnSchedulerTest, TheClientTheBudgetRanOutAtGoesOnFirst)
{
    TurnScheduler scheduler(10, 6);
    std::vector<std::string> journal;
    Fake a("a", journal), b("b", journal), c("c", journal);
    for (Fake* f : {&a, &b, &c}) {
        f->Give(2, 10);
        scheduler.Add(f);
    }
    scheduler.Turn();
    EXPECT_EQ((Names{"a", "a", "a", "b", "b"}), journal);
    journal.clear();
    scheduler.Turn();
    EXPECT_EQ((Names{"b", "c", "c", "c", "a"}), journal);
}

// A new client waits behind those already waiting, with a share like
// theirs: no more, no less.
TEST_F(TurnSchedulerTest, ANewClientIsNoDifferent)
{
    TurnScheduler scheduler(10, 4);
    std::vector<std::string> journal;
    Fake a("a", journal), b("b", journal), fresh("new", journal);
    for (Fake* f : {&a, &b}) {
        f->Give(2, 10);
        scheduler.Add(f);
    }
    scheduler.Turn();
    EXPECT_EQ((Names{"a", "a", "b", "b", "a"}), journal);
    fresh.Give(2, 10);
    scheduler.Add(&fresh);
    journal.clear();
    scheduler.Turn();
    scheduler.Turn();
    EXPECT_EQ((Names{"a", "b", "b", "new", "new", "a", "a", "b", "b", "new"}), journal);
}

// However many others keep sending large records, a client with records
// waiting is served within a bounded number of turns: a round of the others
// takes each one share and one record at most, and its own records take the
// rounds their size pays for.
TEST_F(TurnSchedulerTest, AWaitingClientIsServedWithinBoundedTurnsWhateverTheOthersDo)
{
    const size_t cost = 16384;
    for (size_t others : {1, 15, 17, 40, 200}) {
        SCOPED_TRACE(std::to_string(others) + " others");
        TurnScheduler scheduler(kBudget, kShare);
        std::vector<std::string> journal;
        std::vector<std::unique_ptr<Fake>> busy;
        for (size_t i = 0; i < others; ++i) {
            busy.push_back(std::make_unique<Fake>("busy", journal));
            Fake& f = *busy.back();
            f.Give(cost);
            // It always has another one by the time it could hand it on.
            f.after = [&f, &scheduler] {
                f.Give(cost);
                scheduler.Add(&f);
            };
            scheduler.Add(&f);
        }
        for (int turn = 0; turn < 10; ++turn)
            scheduler.Turn();
        Fake patient("patient", journal);
        patient.Give(cost, 3);
        scheduler.Add(&patient);
        const size_t rounds = 3 * (cost / kShare + 1);
        const size_t turns_per_round = others * (kShare + cost) / kBudget + 1;
        size_t turns = 0;
        while (patient.handed < 3 && turns <= rounds * turns_per_round) {
            scheduler.Turn();
            ++turns;
        }
        EXPECT_EQ(3u, patient.handed);
        EXPECT_LE(turns, rounds * turns_per_round);
    }
}

// What a client went past its share is owed to those that waited meanwhile;
// once nobody waits, it is forgotten: a client alone is never made to wait.
TEST_F(TurnSchedulerTest, AnExcessIsForgottenOnceNobodyWaits)
{
    Fake& alone = Make("alone");
    alone.Give(10 * kShare);
    scheduler_.Add(&alone);
    EXPECT_EQ(Names{"alone"}, Turn());
    EXPECT_FALSE(scheduler_.Waiting());
    alone.Give(10);
    scheduler_.Add(&alone);
    EXPECT_EQ(Names{"alone"}, Turn());

    // With another one waiting, it pays: the other has its shares first.
    Fake& other = Make("other");
    alone.Give(2 * kShare);
    alone.Give(10);
    other.Give(kShare, 3);
    scheduler_.Add(&alone);
    scheduler_.Add(&other);
    EXPECT_EQ((Names{"alone", "other", "other", "alone", "other"}), Turn());
}

// A client that has nothing to hand on now (held, or closed) leaves the
// queue; removed while the turn runs, by its own record or another's, it is
// not called again; added again later, it waits at the back.
TEST_F(TurnSchedulerTest, ClientsLeaveWhenTheyHaveNothingOrAreRemoved)
{
    Fake& a = Make("a");
    Fake& b = Make("b");
    Fake& c = Make("c");
    for (Fake* f : {&a, &b, &c}) {
        f->Give(1, 3);
        scheduler_.Add(f);
    }
    a.held = true;
    b.after = [&] { scheduler_.Remove(&b); };
    c.after = [&] {
        if (c.handed == 1)
            scheduler_.Remove(&a);
    };
    EXPECT_EQ((Names{"b", "c", "c", "c"}), Turn());
    EXPECT_FALSE(scheduler_.Waiting());
    a.held = false;
    b.after = nullptr;
    scheduler_.Add(&b);
    scheduler_.Add(&a);
    scheduler_.Add(&b);   // already waiting: stays where it is
    EXPECT_EQ((Names{"b", "b", "a", "a", "a"}), Turn());
}

}  // namespace
