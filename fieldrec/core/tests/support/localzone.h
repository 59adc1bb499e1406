// Sets the process's local time zone (a POSIX TZ text such as "UTC0", which
// needs no zone files) for the life of the object.
#ifndef FIELDREC_CORE_TESTS_LOCALZONE_H
#define FIELDREC_CORE_TESTS_LOCALZONE_H

#include <cstdlib>
#include <ctime>
#include <string>

class LocalZone {
public:
    explicit LocalZone(const char* tz)
    {
        const char* old = std::getenv("TZ");
        _had = old != nullptr;
        if (_had)
            _old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalZone()
    {
        if (_had)
            setenv("TZ", _old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    bool _had;
    std::string _old;
};

#endif
