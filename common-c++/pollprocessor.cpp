#include "pollprocessor.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <vector>

#include "errors.h"

namespace {

const size_t kNoSlot = static_cast<size_t>(-1);

// The clock's state beside the instance: the seconds of the previous reading
// and how many seconds of jumps have been taken out of the clock so far.
// Both are plain integers so that they are set before any constructor runs.
uint32_t g_previous_seconds = 0;
uint32_t g_offset_seconds = 0;

// The clock is a signed 32-bit count that wraps; all arithmetic on it is done
// modulo 2^32 in unsigned and only the result is read as signed.
int ToClock(uint32_t value)
{
    return static_cast<int32_t>(value);
}

void LowerLimit(int& limit, int remaining)
{
    if (limit < 0 || limit > remaining)
        limit = remaining;
}

// Removes the null entries a pass left behind, keeping the order.
template <typename T>
void Compact(std::vector<T>& list)
{
    list.erase(std::remove(list.begin(), list.end(), T{}), list.end());
}

// Nulls every occurrence during a pass (indices must stay valid), erases them
// otherwise.
template <typename T, typename Match>
void RemoveEntries(std::vector<T>& list, Match matches, bool in_pass, bool& holes)
{
    if (!in_pass) {
        list.erase(std::remove_if(list.begin(), list.end(), matches), list.end());
        return;
    }
    for (T& entry : list) {
        if (matches(entry)) {
            entry = T{};
            holes = true;
        }
    }
}

} // namespace

void NormalizeTimeval(struct timeval& tv)
{
    if (tv.tv_usec >= 1000000) {
        tv.tv_sec += tv.tv_usec / 1000000;
        tv.tv_usec %= 1000000;
    }
}

// Entries of the lists are only nulled while a pass runs and erased when the
// outermost Poll() ends, so a handler may unregister or delete any object,
// itself included, without the pass touching freed memory.
struct PollProcessor::State {
    struct ItemSlot {
        PollItem* item;
        bool polled;   // was in the pollfd set handed to the last poll()
        bool operator==(const ItemSlot& other) const { return item == other.item; }
    };

    std::vector<struct pollfd> fds;
    // For each entry of fds, the slot of the item that gets its readiness:
    // the first polled item with that descriptor when the set was built.
    std::vector<size_t> targets;
    // Scratch for Rebuild, by descriptor; kNoSlot between rebuilds.
    std::vector<size_t> first_slot;
    std::vector<ItemSlot> items;
    std::vector<PollTimer*> timers;
    std::vector<PollIdleHandler*> idle_handlers;
    bool rebuild = true;
    bool idle_phase = false;
    bool all_idle_done = false;

    int pass_depth = 0;
    bool holes = false;

    bool InPass() const { return pass_depth > 0; }

    bool ItemStillThere(size_t index, const PollItem* item) const
    {
        return index < items.size() && items[index].item == item;
    }

    void EventSeen()
    {
        idle_phase = false;
        all_idle_done = false;
    }

    // Marks the extent of one Poll(); the outermost one drops the nulled
    // entries, also when a handler's exception leaves Poll().
    class PassGuard {
    public:
        explicit PassGuard(State& state) : state_(state) { ++state_.pass_depth; }
        ~PassGuard()
        {
            if (--state_.pass_depth == 0 && state_.holes) {
                state_.holes = false;
                // The poll set's targets are slots: closing gaps moves them.
                size_t before = state_.items.size();
                Compact(state_.items);
                if (state_.items.size() != before)
                    state_.rebuild = true;
                Compact(state_.timers);
                Compact(state_.idle_handlers);
            }
        }
        PassGuard(const PassGuard&) = delete;
        PassGuard& operator=(const PassGuard&) = delete;

    private:
        State& state_;
    };
};

PollProcessor* PollProcessor::Instance()
{
    // Deliberately never deleted: objects destroyed during static destruction
    // still unregister themselves through it.
    static PollProcessor* const instance = new PollProcessor();
    return instance;
}

PollProcessor::PollProcessor() : state_(new State())
{
}

int PollProcessor::ClockAdd(int clock, int delay_ms)
{
    return ToClock(static_cast<uint32_t>(clock) + static_cast<uint32_t>(delay_ms));
}

int PollProcessor::ClockDiff(int expiry, int now)
{
    return ToClock(static_cast<uint32_t>(expiry) - static_cast<uint32_t>(now));
}

int PollProcessor::Now(const struct timeval* tv)
{
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        int error_number = errno;
        throw ErrnoError("PollProcessor: error calling gettimeofday()", error_number);
    }
    // A step of more than 10 s forward, or any step back, counts as one
    // second, so that setting the system time neither fires nor stalls timers.
    uint32_t seconds = static_cast<uint32_t>(now.tv_sec);
    uint32_t step = seconds - g_previous_seconds;
    if (step > 10)
        g_offset_seconds += step - 1;
    g_previous_seconds = seconds;

    const struct timeval& when = tv ? *tv : now;
    uint32_t clock = (static_cast<uint32_t>(when.tv_sec) - g_offset_seconds) * 1000u
        + static_cast<uint32_t>(when.tv_usec / 1000);
    return ToClock(clock);
}

void PollProcessor::Poll(int timeout_ms)
{
    State::PassGuard pass(*state_);
    int limit = TimerPass(timeout_ms);
    if (state_->rebuild)
        Rebuild();
    // Not waiting after an event only gives idle handlers their turn when
    // nothing is ready; with none registered it would cost a poll() that
    // scans every descriptor for nothing.
    const std::vector<PollIdleHandler*>& idle = state_->idle_handlers;
    bool wait = state_->all_idle_done
        || std::none_of(idle.begin(), idle.end(), [](const PollIdleHandler* h) { return h != nullptr; });
    int ready = ::poll(state_->fds.data(), state_->fds.size(), wait ? limit : 0);
    if (ready < 0) {
        int error_number = errno;
        // A signal arrived: the caller looks at its signal flags.
        if (error_number == EINTR)
            return;
        throw ErrnoError("PollProcessor: error calling poll()", error_number);
    }
    if (ready == 0)
        IdlePass();
    else
        Dispatch();
}

int PollProcessor::TimerPass(int timeout_ms)
{
    int now = Now();
    int limit = timeout_ms;
    bool fired = false;
    std::vector<PollTimer*>& timers = state_->timers;
    // Indexed, with the size read each time: timers registered by a handler
    // are appended and visited by this same pass.
    for (size_t i = 0; i < timers.size(); ++i) {
        PollTimer* timer = timers[i];
        if (timer == nullptr || !timer->armed_)
            continue;
        int remaining = ClockDiff(timer->expiry_, now);
        if (remaining > 0) {
            LowerLimit(limit, remaining);
            continue;
        }
        timer->armed_ = false;
        timer->HandleTimeout();
        fired = true;
        state_->EventSeen();
    }
    if (!fired)
        return limit;
    // Handlers take time and may arm any timer, their own or one met before
    // them: the wait is taken after them, so that work left for the next
    // turn is done without sleeping first and no timer is missed.
    now = Now();
    limit = timeout_ms;
    for (PollTimer* timer : timers)
        if (timer != nullptr && timer->armed_)
            LowerLimit(limit, std::max(0, ClockDiff(timer->expiry_, now)));
    return limit;
}

void PollProcessor::Rebuild()
{
    state_->fds.clear();
    state_->targets.clear();
    std::vector<State::ItemSlot>& items = state_->items;
    std::vector<size_t>& first_slot = state_->first_slot;
    for (size_t index = 0; index < items.size(); ++index) {
        State::ItemSlot& slot = items[index];
        if (slot.item == nullptr)
            continue;
        int fd = slot.item->GetFd();
        uint16_t events = slot.item->GetEvents();
        slot.polled = events != 0 && fd >= 0;
        if (!slot.polled)
            continue;
        size_t at = static_cast<size_t>(fd);
        if (at >= first_slot.size())
            first_slot.resize(at + 1, kNoSlot);
        if (first_slot[at] == kNoSlot)
            first_slot[at] = index;
        state_->fds.push_back({fd, static_cast<short>(events), 0});
        state_->targets.push_back(first_slot[at]);
    }
    for (const struct pollfd& entry : state_->fds)
        first_slot[static_cast<size_t>(entry.fd)] = kNoSlot;
    state_->rebuild = false;
}

// The slot of the item that gets the readiness of fds[entry].
size_t PollProcessor::FindTarget(size_t entry)
{
    const std::vector<State::ItemSlot>& items = state_->items;
    const int fd = state_->fds[entry].fd;
    const size_t target = state_->targets[entry];
    if (items[target].item != nullptr && items[target].item->GetFd() == fd)
        return target;
    // That item has gone or changed its descriptor since the set was built:
    // the first other item polled with the descriptor gets it. Only items
    // that were in the set given to poll() may: one registered since then
    // may hold a reused descriptor.
    size_t index = 0;
    while (index < items.size()
           && !(items[index].item != nullptr && items[index].polled && items[index].item->GetFd() == fd))
        ++index;
    return index;
}

void PollProcessor::Dispatch()
{
    std::vector<struct pollfd>& fds = state_->fds;
    std::vector<State::ItemSlot>& items = state_->items;
    for (size_t i = 0; i < fds.size(); ++i) {
        short revents = fds[i].revents;
        if (revents == 0)
            continue;
        fds[i].revents = 0;

        size_t index = FindTarget(i);
        if (index == items.size())
            continue;

        PollItem* item = items[index].item;
        static const struct {
            short bit;
            void (PollItem::*handler)();
        } kOrder[] = {
            {POLLPRI, &PollItem::HandlePriority},
            {POLLIN, &PollItem::HandleRead},
            {POLLOUT, &PollItem::HandleWrite},
            {POLLERR, &PollItem::HandleError},
            {POLLHUP, &PollItem::HandleHangUp},
            {POLLNVAL, &PollItem::HandleInvalid},
        };
        for (const auto& step : kOrder) {
            if ((revents & step.bit) && state_->ItemStillThere(index, item))
                (item->*step.handler)();
        }
        state_->EventSeen();
    }
}

void PollProcessor::IdlePass()
{
    bool first_since_event = !state_->idle_phase;
    state_->idle_phase = true;
    bool any_again = false;
    std::vector<PollIdleHandler*>& handlers = state_->idle_handlers;
    for (size_t i = 0; i < handlers.size(); ++i) {
        PollIdleHandler* handler = handlers[i];
        if (handler == nullptr)
            continue;
        if (first_since_event)
            handler->done_ = false;
        else if (handler->done_)
            continue;
        bool again = handler->HandleIdle();
        if (handlers[i] != handler)   // gone: its answer no longer matters
            continue;
        if (again)
            any_again = true;
        else
            handler->done_ = true;
    }
    state_->all_idle_done = !any_again;
}

void PollProcessor::AddItem(PollItem* item)
{
    state_->items.push_back({item, false});
    state_->rebuild = true;
}

void PollProcessor::RemoveItem(PollItem* item)
{
    RemoveEntries(state_->items, [item](const State::ItemSlot& slot) { return slot.item == item; },
                  state_->InPass(), state_->holes);
    state_->rebuild = true;
}

void PollProcessor::AddTimer(PollTimer* timer)
{
    state_->timers.push_back(timer);
}

void PollProcessor::RemoveTimer(PollTimer* timer)
{
    RemoveEntries(state_->timers, [timer](PollTimer* entry) { return entry == timer; },
                  state_->InPass(), state_->holes);
}

void PollProcessor::AddIdleHandler(PollIdleHandler* handler)
{
    state_->idle_handlers.push_back(handler);
    state_->all_idle_done = false;
}

void PollProcessor::RemoveIdleHandler(PollIdleHandler* handler)
{
    RemoveEntries(state_->idle_handlers, [handler](PollIdleHandler* entry) { return entry == handler; },
                  state_->InPass(), state_->holes);
}

void PollProcessor::MarkDirty()
{
    state_->rebuild = true;
}

// ---------------------------------------------------------------------------

PollItem::PollItem(uint16_t events, bool do_register) : events_(events), registered_(false)
{
    if (do_register)
        Register();
}

PollItem::~PollItem()
{
    Unregister();
}

void PollItem::Register()
{
    if (registered_)
        return;
    PollProcessor::Instance()->AddItem(this);
    registered_ = true;
}

void PollItem::Unregister()
{
    if (!registered_)
        return;
    PollProcessor::Instance()->RemoveItem(this);
    registered_ = false;
}

void PollItem::SetEvents(uint16_t events)
{
    if (events == events_)
        return;
    events_ = events;
    PollProcessor::Instance()->MarkDirty();
}

// ---------------------------------------------------------------------------

PollTimer::PollTimer(int delay_ms, bool do_register) : expiry_(0), registered_(false), armed_(false)
{
    if (do_register)
        Register();
    try {
        Start(delay_ms);
    } catch (...) {
        Unregister();   // the list must not keep a timer that was never built
        throw;
    }
}

PollTimer::~PollTimer()
{
    Unregister();
}

void PollTimer::Register()
{
    if (registered_)
        return;
    armed_ = false;
    PollProcessor::Instance()->AddTimer(this);
    registered_ = true;
}

void PollTimer::Unregister()
{
    if (!registered_)
        return;
    armed_ = false;
    PollProcessor::Instance()->RemoveTimer(this);
    registered_ = false;
}

void PollTimer::Start(int delay_ms)
{
    if (delay_ms < 0) {
        armed_ = false;
        return;
    }
    if (!registered_)
        return;
    expiry_ = PollProcessor::ClockAdd(PollProcessor::Now(), delay_ms);
    armed_ = true;
}

void PollTimer::Continue(int delay_ms)
{
    if (delay_ms < 0) {
        armed_ = false;
        return;
    }
    if (!registered_)
        return;
    expiry_ = PollProcessor::ClockAdd(expiry_, delay_ms);
    armed_ = true;
}

void PollTimer::StartAt(const struct timeval* when)
{
    if (when == nullptr) {
        armed_ = false;
        return;
    }
    if (!registered_)
        return;
    expiry_ = PollProcessor::Now(when);
    armed_ = true;
}

// ---------------------------------------------------------------------------

PollIdleHandler::PollIdleHandler(bool do_register) : registered_(false), done_(false)
{
    if (do_register)
        Register();
}

PollIdleHandler::~PollIdleHandler()
{
    Unregister();
}

void PollIdleHandler::Register()
{
    if (registered_)
        return;
    PollProcessor::Instance()->AddIdleHandler(this);
    done_ = false;
    registered_ = true;
}

void PollIdleHandler::Unregister()
{
    if (!registered_)
        return;
    PollProcessor::Instance()->RemoveIdleHandler(this);
    registered_ = false;
}
