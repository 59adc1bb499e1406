// A message that a device or a peer can make the program repeat without end
// (garbage on a port, a clock that cannot be set, a port that keeps failing):
// the first one is printed, the ones after it are only counted, and the count
// is printed at most once a minute while they go on. A flood so costs a few
// lines of log, and the count says how much was held back.
#ifndef COMMON_REPEATEDMESSAGE_H
#define COMMON_REPEATEDMESSAGE_H

#include <ostream>
#include <string>

#include "pollprocessor.h"

class RepeatedMessage : public PollTimer {
public:
    static constexpr int kPeriodMs = 60000;

    // Lines go to `out`, which must outlive this object.
    explicit RepeatedMessage(std::ostream& out);
    // Prints the count of what is still held back.
    ~RepeatedMessage() override;

    // Joins the messages that tell states of one thing (lost, back again):
    // whatever the group prints, its held counts come in the order the
    // messages were last reported, and before a line of another message of
    // the group, so that the last line always tells the present state. Both
    // print to the same stream.
    void SharesStateWith(RepeatedMessage& other);

    // Prints the text, or only counts it when a line of this kind was printed
    // within the last minute.
    void Report(const std::string& text);
    // The trouble is over: the count held back is printed now, and the next
    // Report prints at once.
    void Clear();
    // Messages counted since the last line.
    unsigned long Held() const { return _held; }

    // The minute is up: the count goes out, if any.
    void HandleTimeout() override;

private:
    void PrintHeld();
    // The held counts of the group, the oldest report first.
    void PrintGroupHeld();

    std::ostream& _out;
    std::string _last;
    unsigned long _held;
    unsigned long long _reported;   // when it was last reported, in reports of the process
    RepeatedMessage* _next;         // the next of its group, a ring; itself when alone
};

#endif
