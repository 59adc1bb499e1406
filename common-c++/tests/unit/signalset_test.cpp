/*
 * Checks the process-wide SignalSet: Catch installs a handler that leaves one mark per signal,
 * TestAndClear reads and resets that mark, Ignore drops both handler and mark, and Wait blocks
 * until a signal is pending. The instance is shared by every test in the process, so each test
 * calls Catch before it raises anything. Tests that turn the poll loop or block in Wait run in a
 * child with a limit, so a lost wake-up ends as a killed child rather than a hung suite.
 */
#include "signalset.h"

#include "errors.h"
#include "pollprocessor.h"

#include "../support/child.h"

#include <csignal>
#include <cstring>

TEST(SignalSet, SignalsBeforeTheLoopLooksLeaveOneMark)
{
    SignalSet* signals = SignalSet::Instance();
    signals->Catch(SIGUSR2);
    signals->Catch(SIGUSR1);
    // Two raises before anyone looks leave a single mark: the first TestAndClear answers true and
    // the second false.
    raise(SIGUSR2);
    raise(SIGUSR2);
    EXPECT_FALSE(signals->TestAndClear(SIGUSR1)) << "each signal has a mark of its own";
    EXPECT_TRUE(signals->TestAndClear(SIGUSR2));
    EXPECT_FALSE(signals->TestAndClear(SIGUSR2));
}

TEST(SignalSet, InstallingClearsAnOldMark)
{
    SignalSet* signals = SignalSet::Instance();
    signals->Catch(SIGUSR1);
    raise(SIGUSR1);
    // Catching again while a mark is set clears it, so the raise just before does not show.
    signals->Catch(SIGUSR1);
    EXPECT_FALSE(signals->TestAndClear(SIGUSR1));

    raise(SIGUSR1);
    // Ignore also clears the mark left by the raise above.
    signals->Ignore(SIGUSR1);
    EXPECT_FALSE(signals->TestAndClear(SIGUSR1));
    raise(SIGUSR1);   // ignored: no mark, and the test goes on
    EXPECT_FALSE(signals->TestAndClear(SIGUSR1));
}

TEST(SignalSet, OnlyTheAlarmInterruptsSystemCalls)
{
    SignalSet* signals = SignalSet::Instance();
    signals->Catch(SIGALRM);
    signals->Catch(SIGUSR1);
    struct sigaction alarm_action, usr1_action;
    sigaction(SIGALRM, nullptr, &alarm_action);
    sigaction(SIGUSR1, nullptr, &usr1_action);
    // SIGALRM is installed without SA_RESTART, so an alarm makes a blocking call fail with EINTR;
    // SIGUSR1 keeps restarting calls.
    EXPECT_FALSE(alarm_action.sa_flags & SA_RESTART);
    EXPECT_TRUE(usr1_action.sa_flags & SA_RESTART);
    // Leaves SIGALRM ignored for the rest of the process, so a later alarm neither marks nor
    // interrupts.
    signals->Ignore(SIGALRM);
}

TEST(SignalSet, BadSignalNumbers)
{
    SignalSet* signals = SignalSet::Instance();
    // None of 0, -1, NSIG or 100000 is a signal number: TestAndClear answers false and Catch
    // throws with the EINVAL text.
    for (int sig : {0, -1, NSIG, 100000}) {
        EXPECT_FALSE(signals->TestAndClear(sig));
        try {
            signals->Catch(sig);
            ADD_FAILURE() << sig;
        } catch (const ErrnoError& e) {
            EXPECT_EQ(std::string("Unable to install signal handler: ") + std::strerror(EINVAL), e.what());
        }
    }
    // SIGKILL cannot be caught, so installing a handler fails and Catch throws.
    EXPECT_THROW(signals->Catch(SIGKILL), ErrnoError);
}

// A signal that lands after the main loop tested its mark but before poll()
// blocks must still end the wait. The loop waits without a time-out; a lost
// wake-up shows as a child killed at the limit.
TEST(SignalSet, SignalJustBeforePollEndsTheWait)
{
    ChildResult r = RunInChild([] {
        SignalSet* signals = SignalSet::Instance();
        signals->Catch(SIGUSR1);
        EXPECT_FALSE(signals->TestAndClear(SIGUSR1));
        // Poll(0) makes a pass that does not block.
        PollProcessor::Instance()->Poll(0);   // the idle pass: from now on poll() blocks
        // Raised after the mark was tested and before the blocking poll; Poll(-1) without a
        // time-out must still return.
        raise(SIGUSR1);
        PollProcessor::Instance()->Poll(-1);
        EXPECT_TRUE(signals->TestAndClear(SIGUSR1));

        // From another process, whenever it lands relative to poll().
        pid_t self = getpid();
        pid_t sender = fork();
        if (sender == 0) {
            kill(self, SIGUSR1);
            _exit(0);
        }
        // Poll may return for other reasons before the mark shows, so the loop polls again until
        // it does.
        while (!signals->TestAndClear(SIGUSR1))
            PollProcessor::Instance()->Poll(-1);
        waitpid(sender, nullptr, 0);
    }, 30000);
    EXPECT_CHILD_PASSED(r);
}

TEST(SignalSet, WaitReturnsForAPendingOrArrivingSignal)
{
    ChildResult r = RunInChild([] {
        SignalSet* signals = SignalSet::Instance();
        signals->Catch(SIGUSR1);
        signals->Catch(SIGUSR2);
        raise(SIGUSR1);
        // SIGUSR1 is already pending, so Wait returns without blocking.
        signals->Wait(SIGUSR1);   // already pending: returns at once
        EXPECT_TRUE(signals->TestAndClear(SIGUSR1));

        pid_t self = getpid();
        pid_t sender = fork();
        if (sender == 0) {
            kill(self, SIGUSR2);
            _exit(0);
        }
        while (!signals->TestAndClear(SIGUSR2))
            signals->Wait(SIGUSR2);
        waitpid(sender, nullptr, 0);

        sigset_t mask;
        // After Wait, the blocked mask holds neither signal, so any blocking Wait does is undone.
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        EXPECT_FALSE(sigismember(&mask, SIGUSR1)) << "the mask is restored";
        EXPECT_FALSE(sigismember(&mask, SIGUSR2));
    }, 30000);
    EXPECT_CHILD_PASSED(r);
}
