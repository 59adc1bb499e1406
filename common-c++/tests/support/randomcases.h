// How many cases a random test runs. The tests run again under
// AddressSanitizer and UBSan in an unoptimised build, many times slower: there
// a test takes a tenth of its cases, the first ones of the same seeded
// sequence, so that it lasts a few seconds there too and a case that fails
// under the sanitizer fails in the plain build as well.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define STATION_TESTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STATION_TESTS_SANITIZED 1
#endif
#endif

constexpr int RandomCases(int plain)
{
#ifdef STATION_TESTS_SANITIZED
    return plain / 10 > 0 ? plain / 10 : 1;
#else
    return plain;
#endif
}
