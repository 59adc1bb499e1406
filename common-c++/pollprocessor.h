// The process-wide poll() event loop with its three kinds of client object:
// descriptors (PollItem), one-shot millisecond timers (PollTimer) and idle work
// (PollIdleHandler). One thread only; handlers run to completion.
#ifndef COMMON_POLLPROCESSOR_H
#define COMMON_POLLPROCESSOR_H

#include <cstddef>
#include <cstdint>
#include <sys/time.h>

class PollItem;
class PollTimer;
class PollIdleHandler;

// Carries whole seconds into tv_sec when tv_usec is 1,000,000 or more.
void NormalizeTimeval(struct timeval& tv);

class PollProcessor {
public:
    // The one instance, created on first use and never destroyed.
    static PollProcessor* Instance();

    // One iteration: timers, poll() with at most timeout_ms (-1: no limit of
    // the caller's own), then dispatch or the idle pass.
    void Poll(int timeout_ms);

    // The loop's millisecond clock; with a time value, that time on the clock.
    static int Now(const struct timeval* tv = nullptr);
    // Arithmetic on that clock, which wraps: a time some milliseconds later
    // (or earlier), and the milliseconds from now until expiry, correct
    // across the wrap for any distance below 2^31 ms.
    static int ClockAdd(int clock, int delay_ms);
    static int ClockDiff(int expiry, int now);

    void AddItem(PollItem* item);
    void RemoveItem(PollItem* item);
    void AddTimer(PollTimer* timer);
    void RemoveTimer(PollTimer* timer);
    void AddIdleHandler(PollIdleHandler* handler);
    void RemoveIdleHandler(PollIdleHandler* handler);
    void MarkDirty();

    PollProcessor(const PollProcessor&) = delete;
    PollProcessor& operator=(const PollProcessor&) = delete;

private:
    PollProcessor();
    ~PollProcessor() = delete;   // lives until the process ends

    struct State;
    int TimerPass(int timeout_ms);
    void Rebuild();
    size_t FindTarget(size_t entry);
    void Dispatch();
    void IdlePass();

    State* state_;
};

class PollItem {
public:
    PollItem(uint16_t events, bool do_register);
    virtual ~PollItem();

    virtual int GetFd() = 0;
    virtual void HandleRead() {}
    virtual void HandlePriority() { HandleRead(); }
    virtual void HandleWrite() {}
    virtual void HandleError() {}
    virtual void HandleInvalid() {}
    virtual void HandleHangUp() {}
    virtual const char* GetName() { return "PollItem"; }

    void Register();
    void Unregister();
    bool IsRegistered() const { return registered_; }
    void SetEvents(uint16_t events);
    uint16_t GetEvents() const { return events_; }

    PollItem(const PollItem&) = delete;
    PollItem& operator=(const PollItem&) = delete;

private:
    uint16_t events_;
    bool registered_;
};

class PollTimer {
public:
    // delay_ms -1: not armed.
    PollTimer(int delay_ms, bool do_register);
    virtual ~PollTimer();

    virtual void HandleTimeout() = 0;

    void Register();
    void Unregister();
    bool IsRegistered() const { return registered_; }
    bool IsArmed() const { return armed_; }
    int GetExpiry() const { return expiry_; }

    void Start(int delay_ms);                 // from now
    void Continue(int delay_ms);              // from the previous expiry
    void StartAt(const struct timeval* when); // absolute; null disarms

    PollTimer(const PollTimer&) = delete;
    PollTimer& operator=(const PollTimer&) = delete;

private:
    friend class PollProcessor;
    int expiry_;
    bool registered_;
    bool armed_;
};

class PollIdleHandler {
public:
    explicit PollIdleHandler(bool do_register);
    virtual ~PollIdleHandler();

    // true asks to be called again; false means done until the next event.
    virtual bool HandleIdle() = 0;

    void Register();
    void Unregister();
    bool IsRegistered() const { return registered_; }

    PollIdleHandler(const PollIdleHandler&) = delete;
    PollIdleHandler& operator=(const PollIdleHandler&) = delete;

private:
    friend class PollProcessor;
    bool registered_;
    bool done_;
};

#endif
