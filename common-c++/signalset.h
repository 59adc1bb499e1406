// The process-wide set of caught signals. The catching handler only records
// the signal (and wakes the event loop); main loops take the marks between
// PollProcessor::Poll() turns.
#ifndef COMMON_SIGNALSET_H
#define COMMON_SIGNALSET_H

class PollItem;

class SignalSet {
public:
    static SignalSet* Instance();   // never destroyed

    void Catch(int sig);
    void Ignore(int sig);
    void Default(int sig);
    bool TestAndClear(int sig);
    void Wait(int sig);

    SignalSet(const SignalSet&) = delete;
    SignalSet& operator=(const SignalSet&) = delete;

private:
    SignalSet();
    ~SignalSet() = delete;

    // Read end of the self-pipe the catching handler writes to, watched by the
    // event loop so that a signal caught just before poll() still ends the wait.
    PollItem* wake_item_;
};

#endif
