#include "turnscheduler.h"

#include <algorithm>

TurnScheduler::TurnScheduler(size_t turn_budget, size_t share)
    : turn_budget_(std::max<size_t>(turn_budget, 1)), share_(std::max<size_t>(share, 1))
{
}

void TurnScheduler::Add(Client* client)
{
    if (client->queued_)
        return;
    // What it went past was owed to clients that waited meanwhile; with
    // nobody waiting since, nobody is owed it.
    if (client->left_in_ != run_)
        client->balance_ = 0;
    client->queued_ = true;
    client->in_round_ = false;
    queue_.push_back(client);
}

void TurnScheduler::Remove(Client* client)
{
    if (!client->queued_)
        return;
    queue_.erase(std::find(queue_.begin(), queue_.end(), client));
    Leave(client);
}

void TurnScheduler::Leave(Client* client)
{
    client->queued_ = false;
    client->in_round_ = false;
    // No credit is saved up for later; an excess stays while others wait.
    client->balance_ = std::min<int64_t>(client->balance_, 0);
    client->left_in_ = run_;
    if (queue_.empty())
        ++run_;
}

size_t TurnScheduler::Turn()
{
    size_t spent = 0;
    while (!queue_.empty() && spent < turn_budget_) {
        Client* client = queue_.front();
        if (!client->in_round_) {
            client->balance_ += static_cast<int64_t>(share_);
            client->in_round_ = true;
        }
        bool work = client->HasTurnWork();
        while (work && client->balance_ > 0 && spent < turn_budget_) {
            const size_t cost = std::max<size_t>(client->HandOnOne(), 1);
            client->balance_ -= static_cast<int64_t>(cost);
            spent += cost;
            // A record may close its client, or others: those left the queue.
            work = client->queued_ && client->HasTurnWork();
        }
        if (!client->queued_)
            continue;
        if (!work) {
            queue_.pop_front();
            Leave(client);
        } else if (client->balance_ <= 0) {
            // Its share is used: the others come first.
            client->in_round_ = false;
            queue_.pop_front();
            queue_.push_back(client);
        } else {
            break;   // the turn's budget ran out: it goes on first next turn
        }
    }
    return spent;
}
