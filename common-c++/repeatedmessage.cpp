#include "repeatedmessage.h"

RepeatedMessage::RepeatedMessage(std::ostream& out)
    : PollTimer(-1, true), _out(out), _held(0)
{
}

RepeatedMessage::~RepeatedMessage()
{
    PrintHeld();
}

void RepeatedMessage::Report(const std::string& text)
{
    // The timer runs while a line of this kind is less than a minute old.
    if (IsArmed()) {
        _last = text;
        ++_held;
        return;
    }
    _out << text << std::endl;
    Start(kPeriodMs);
}

void RepeatedMessage::Clear()
{
    PrintHeld();
    StartAt(nullptr);
}

void RepeatedMessage::HandleTimeout()
{
    if (_held == 0)
        return;   // a quiet minute: the next one is printed at once
    PrintHeld();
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
