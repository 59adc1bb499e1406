// Shares the loop's turns among the clients that have records waiting: they
// take their turns in order, round-robin, each handing on records within a
// share of bytes built, all of them together within the turn's budget.
//
// What a record costs is known only once it was handed on, so a client may go
// past its share by one record; what it went past is taken from its next
// shares, so that a client of large records gets no more than one of small
// ones. A client at which the turn's budget ran out goes on first in the next
// turn; a new client joins at the back like any other. Only while others wait
// does a client's excess count: once nobody waits, it is forgotten.
#ifndef COMMON_TURNSCHEDULER_H
#define COMMON_TURNSCHEDULER_H

#include <cstddef>
#include <cstdint>
#include <deque>

class TurnScheduler {
public:
    class Client {
    public:
        virtual ~Client() = default;
        // A record can be handed on now.
        virtual bool HasTurnWork() = 0;
        // Hands on one record; the bytes that cost to build.
        virtual size_t HandOnOne() = 0;

    private:
        friend class TurnScheduler;
        bool queued_ = false;
        bool in_round_ = false;     // its share of this round was given
        int64_t balance_ = 0;       // bytes left of its share; below 0 what it went past
        uint64_t left_in_ = 0;      // the queue's run it left in
    };

    TurnScheduler(size_t turn_budget, size_t share);

    // The client has work: it joins the back unless it waits already.
    void Add(Client* client);
    // Gone (closed): out of the queue.
    void Remove(Client* client);
    // One turn; the bytes it built.
    size_t Turn();
    bool Waiting() const { return !queue_.empty(); }
    size_t TurnBudget() const { return turn_budget_; }
    size_t Share() const { return share_; }

private:
    void Leave(Client* client);

    std::deque<Client*> queue_;
    size_t turn_budget_;
    size_t share_;
    uint64_t run_ = 0;   // counts the times the queue ran empty
};

#endif
