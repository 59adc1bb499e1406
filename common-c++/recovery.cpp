/*
 * Runs the reopen cycle on this object's own timer. Lost and Failed lengthen the wait and arm the
 * timer. HandleTimeout then either makes a try through the reopen callback or, once the thing is
 * back and has stayed up, resets the wait. A try that reopen marks Pending stays open until the
 * owner calls Back or Failed.
 */
#include "recovery.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <utility>

namespace {

int Longer(int delay)
{
    // Doubles the wait starting from 1 s: 0 gives 1000, then 2000, 4000, 8000 and 16000, and 32000
    // is capped to 30000.
    return delay == 0 ? Recovery::kFirstDelayMs : std::min(2 * delay, Recovery::kLongestDelayMs);
}

}  // namespace

Recovery::Recovery(const std::string& name, std::function<void()> reopen, const std::string& again,
                   const std::string& back)
    : PollTimer(-1, true),
      _name(name),
      _reopen(std::move(reopen)),
      _again(again),
      _back_text(back),
      _delay(0),
      _up(false),
      _pending(false),
      _lost(std::cout),
      _failed(std::cout),
      _back(std::cout)
{
    _lost.SharesStateWith(_failed);
    _lost.SharesStateWith(_back);
}

void Recovery::Lost(const std::string& why)
{
    // Lost again before it delivered or stayed up: it is not back for good,
    // so the wait goes on growing.
    _up = false;
    _delay = Longer(_delay);
    _lost.Report(_name + ": " + why + "; " + _again + " " + std::to_string(_delay / 1000) + " s");
    Start(_delay);
}

void Recovery::HandleTimeout()
{
    if (_up) {
        StartAfresh();
        return;
    }
    _pending = false;
    try {
        _reopen();
    } catch (const std::exception& e) {
        Failed(e.what());
        return;
    }
    // Pending set inside reopen means the result comes later, through Back or Failed.
    if (!_pending)
        Back();
}

void Recovery::Back()
{
    _pending = false;
    _back.Report(_name + ": " + _back_text);
    _up = true;
    Start(kStayedUpMs);
}

void Recovery::Failed(const std::string& why)
{
    _pending = false;
    _delay = Longer(_delay);
    _failed.Report(_name + ": " + why + "; next try in " + std::to_string(_delay / 1000) + " s");
    Start(_delay);
}

void Recovery::StartAfresh()
{
    _up = false;
    _delay = 0;
    StartAt(nullptr);
}
