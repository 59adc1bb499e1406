/*
 * Reopens a lost device on a timer. The delay starts at kFirstDelayMs, doubles after each failed
 * reopen up to kLongestDelayMs, and returns to the first delay after every loss and every success.
 * Losses, failed tries and returns each go to their own report on standard output.
 */
#include "devicerecovery.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <utility>

DeviceRecovery::DeviceRecovery(const std::string& name, std::function<void()> reopen)
    : PollTimer(-1, true),
      _name(name),
      _reopen(std::move(reopen)),
      _delay(kFirstDelayMs),
      _lost(std::cout),
      _failed(std::cout),
      _back(std::cout)
{
}

void DeviceRecovery::Lost(const std::string& why)
{
    // Every new loss starts over from the first delay, however long the previous one had grown.
    _delay = kFirstDelayMs;
    _lost.Report(_name + ": " + why + "; closed, opened again in " + std::to_string(_delay / 1000) + " s");
    Start(_delay);
}

void DeviceRecovery::HandleTimeout()
{
    try {
        _reopen();
    } catch (const std::exception& e) {
        // Only failures that throw std::exception are caught here and retried.
        _delay = std::min(2 * _delay, kLongestDelayMs);
        _failed.Report(_name + ": " + e.what() + "; next try in " + std::to_string(_delay / 1000) + " s");
        Start(_delay);
        return;
    }
    // After a success the timer is not started again until the next Lost.
    _delay = kFirstDelayMs;
    _failed.Clear();
    _back.Report(_name + ": open again");
}
