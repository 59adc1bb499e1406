// Another process on the system bus: sends one signal with string arguments
// through DBusEventSignaller and says as which effective user it went on.
// With --hold it stays connected until its standard input ends, as a
// long-lived sender does. With --watch it is a watcher instead: it hears
// MEMBER signals to PATH on INTERFACE through DBusEventWatcher in a loop of
// its own, saying each with the effective user it runs as then, until its
// standard input ends; the watcher's own reports go to standard output too.
//   dbus_peer [--hold] PATH INTERFACE MEMBER [ARGUMENT...]
//   dbus_peer --watch PATH INTERFACE MEMBER
#include "dbusevent.h"
#include "pollprocessor.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

// A process whose effective user changed cannot read its own /proc entries,
// which a sanitizer build's leak check needs; the in-process tests keep it.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}

namespace {

class Printer : public DBusEventWatcher::SignalListener {
public:
    void GotSignal(const std::string&, const std::vector<boost::any>& arguments) override
    {
        std::cout << "signal";
        for (const boost::any& argument : arguments) {
            if (const auto* text = boost::any_cast<std::string>(&argument))
                std::cout << " " << *text;
        }
        std::cout << "; effective user " << geteuid() << std::endl;
    }
};

class InputEnd : public PollItem {
public:
    InputEnd() : PollItem(POLLIN, true) {}
    int GetFd() override { return 0; }
    void HandleRead() override
    {
        char buffer[64];
        if (read(0, buffer, sizeof buffer) <= 0)
            ended = true;
    }
    void HandleHangUp() override { ended = true; }
    bool ended = false;
};

int Watch(const std::string& path, const std::string& interface, const std::string& member)
{
    DBusEventWatcher watcher(1);
    watcher.AddMatch("type='signal',interface='" + interface + "',member='" + member + "'");
    Printer printer;
    watcher.AddSignalListener(&printer, path, interface);
    InputEnd input;
    while (!input.ended && watcher.GetUniqueName().empty())
        PollProcessor::Instance()->Poll(1000);
    std::cout << "connected; effective user " << geteuid() << std::endl;
    while (!input.ended)
        PollProcessor::Instance()->Poll(1000);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool hold = argc > 1 && std::strcmp(argv[1], "--hold") == 0;
    const bool watch = argc > 1 && std::strcmp(argv[1], "--watch") == 0;
    if (hold || watch) {
        --argc;
        ++argv;
    }
    if (argc < 4 || (watch && argc != 4)) {
        std::cerr << "usage: dbus_peer [--hold] PATH INTERFACE MEMBER [ARGUMENT...]\n"
                     "       dbus_peer --watch PATH INTERFACE MEMBER"
                  << std::endl;
        return 2;
    }
    try {
        if (watch)
            return Watch(argv[1], argv[2], argv[3]);
        DBusEventSignaller signaller(1);
        std::cout << "connected; effective user " << geteuid() << std::endl;
        signaller.Send(argv[1], argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
        if (hold) {
            char byte;
            while (read(0, &byte, 1) > 0) {
            }
        }
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
