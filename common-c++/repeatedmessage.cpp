#include "repeatedmessage.h"

#include <algorithm>
#include <vector>

namespace {
// Reports so far, to tell which of a group was reported last.
unsigned long long g_reports = 0;
}  // namespace

RepeatedMessage::RepeatedMessage(std::ostream& out)
    : PollTimer(-1, true), _out(out), _held(0), _reported(0), _next(this)
{
}

RepeatedMessage::~RepeatedMessage()
{
    PrintGroupHeld();
    RepeatedMessage* before = this;
    while (before->_next != this)
        before = before->_next;
    before->_next = _next;
}

void RepeatedMessage::SharesStateWith(RepeatedMessage& other)
{
    for (RepeatedMessage* member = _next; member != this; member = member->_next) {
        if (member == &other)
            return;
    }
    // Splices the two rings into one.
    std::swap(_next, other._next);
}

void RepeatedMessage::Report(const std::string& text)
{
    _reported = ++g_reports;
    // The timer runs while a line of this kind is less than a minute old.
    if (IsArmed()) {
        _last = text;
        ++_held;
        return;
    }
    PrintGroupHeld();
    _out << text << std::endl;
    Start(kPeriodMs);
}

void RepeatedMessage::Clear()
{
    PrintGroupHeld();
    StartAt(nullptr);
}

void RepeatedMessage::HandleTimeout()
{
    if (_held == 0)
        return;   // a quiet minute: the next one is printed at once
    PrintGroupHeld();
    Start(kPeriodMs);
}

void RepeatedMessage::PrintHeld()
{
    if (_held == 0)
        return;
    _out << _last << " (repeated " << _held << (_held == 1 ? " more time)" : " more times)") << std::endl;
    _held = 0;
    _last.clear();
}

void RepeatedMessage::PrintGroupHeld()
{
    if (_next == this) {
        PrintHeld();
        return;
    }
    std::vector<RepeatedMessage*> held;
    RepeatedMessage* member = this;
    do {
        if (member->_held != 0)
            held.push_back(member);
        member = member->_next;
    } while (member != this);
    std::sort(held.begin(), held.end(),
              [](const RepeatedMessage* a, const RepeatedMessage* b) { return a->_reported < b->_reported; });
    for (RepeatedMessage* message : held)
        message->PrintHeld();
}
