// Taking back by itself what the program lost (a device, a bus connection):
// the owner closes what failed and calls Lost; it is opened again 1 s later.
// The wait doubles, up to 30 s, after every failed try and after every time
// it failed again soon after it came back: only once it delivered what it is
// for (a valid record) or stayed up 30 s does the next loss start at 1 s
// again, so a port that opens and fails at once is not opened every second
// for ever, while one that works and hangs up now and then is back at once.
// What happens is reported as repeated messages, so that a thing that keeps
// failing cannot flood the log; the last line says the state it is in.
#ifndef COMMON_RECOVERY_H
#define COMMON_RECOVERY_H

#include <functional>
#include <string>

#include "pollprocessor.h"
#include "repeatedmessage.h"

class Recovery : public PollTimer {
public:
    static constexpr int kFirstDelayMs = 1000;
    static constexpr int kLongestDelayMs = 30000;
    static constexpr int kStayedUpMs = 30000;

    // name: what was lost, in the reports ("GPSDevice: /dev/ttyO2"). reopen
    // opens and sets it up again, and throws when that fails. again: the
    // loss report's words before the wait ("closed, opened again in"); back:
    // the report when it is back ("open again").
    Recovery(const std::string& name, std::function<void()> reopen, const std::string& again,
             const std::string& back);

    // The owner has closed it for the reason given.
    void Lost(const std::string& why);
    // It delivered what it is for: it works, and the next loss waits 1 s.
    // Cheap enough for every record.
    void Delivered()
    {
        if (_up)
            StartAfresh();
    }

    // For a try that ends later (an answer awaited from a peer): reopen calls
    // Pending before it returns, and the owner then calls Back or Failed.
    void Pending() { _pending = true; }
    void Back();
    void Failed(const std::string& why);
    // A try is due.
    bool Waiting() const { return IsArmed() && !_up; }
    // A due try is made at once: the owner saw it come back.
    void TryNow()
    {
        if (Waiting())
            Start(0);
    }
    // The last wait: 0 before the first loss and once it worked again.
    int Delay() const { return _delay; }

    // A try falls due, or it has stayed up long enough.
    void HandleTimeout() override;

private:
    void StartAfresh();

    std::string _name;
    std::function<void()> _reopen;
    std::string _again;
    std::string _back_text;
    int _delay;
    bool _up;        // back, and watched until it stayed up
    bool _pending;   // the try goes on
    RepeatedMessage _lost;
    RepeatedMessage _failed;
    RepeatedMessage _back;
};

#endif
