// The loop's time source in a test program linked with --wrap=gettimeofday:
// time stands still until the test moves `g_fake_now`. Include it in one
// source of the program.
#ifndef COMMON_TESTS_FAKECLOCK_H
#define COMMON_TESTS_FAKECLOCK_H

#include <sys/time.h>

inline struct timeval g_fake_now = {1700000000, 0};

extern "C" int __wrap_gettimeofday(struct timeval* tv, void*)
{
    *tv = g_fake_now;
    return 0;
}

#endif
