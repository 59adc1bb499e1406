// Another process on the system bus: sends one signal with string arguments
// through DBusEventSignaller and says as which effective user it went on.
// With --hold it stays connected until its standard input ends, as a
// long-lived sender does.
//   dbus_peer [--hold] PATH INTERFACE MEMBER [ARGUMENT...]
#include "dbusevent.h"

#include <unistd.h>

#include <cstring>
#include <iostream>

// A process whose effective user changed cannot read its own /proc entries,
// which a sanitizer build's leak check needs; the in-process tests keep it.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}

int main(int argc, char** argv)
{
    bool hold = argc > 1 && std::strcmp(argv[1], "--hold") == 0;
    if (hold) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::cerr << "usage: dbus_peer [--hold] PATH INTERFACE MEMBER [ARGUMENT...]" << std::endl;
        return 2;
    }
    try {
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
