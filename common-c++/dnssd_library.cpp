#include "dnssd_library.h"

#ifdef STATION_DNSSD_AVAHI

#include <avahi-common/malloc.h>

#include <chrono>
#include <cstdlib>

#include "dbusevent.h"

namespace {

// The Avahi compatibility library sets only its own operation's callback in
// a new reference and leaves the others as the allocator returned them; when
// the mDNS daemon goes away it calls the first of them that is not null. A
// resolve, query or registration made from reused memory then calls whatever
// bytes were there before. With every block it takes zeroed, the callbacks it
// does not set are null.
void* ZeroedMalloc(size_t size)
{
    return std::calloc(1, size);
}

// The library keeps a pointer to it: never destroyed.
const AvahiAllocator kZeroingAllocator = {ZeroedMalloc, std::free, std::realloc, std::calloc};

}  // namespace

void PrepareDnsSdLibrary()
{
    // Every block is the C library's, whichever allocator took it, so the
    // allocator may change at any time; it is set before the library starts
    // threads of its own. Those threads, and the worker's look at the bus
    // (DnsSdLibraryWouldWait), use libdbus beside the program's own thread.
    static const bool prepared = (avahi_set_allocator(&kZeroingAllocator), PrepareDBusForThreads(), true);
    (void)prepared;
}

// The library reaches the mDNS daemon over the system bus with blocking calls
// that have no end: a bus that takes connections and answers none (stopped,
// hung) would hold the thread that calls it for good. The bus is greeted first,
// briefly; one that did not answer is not greeted again for a second, and
// one that did is taken at its word for the rest of a burst of operations
// (the lookups of a unit found), not greeted for each.
bool DnsSdLibraryWouldWait()
{
    constexpr int kSystemBus = 1;
    constexpr int kGreetingMs = 250;
    using Clock = std::chrono::steady_clock;
    static Clock::time_point stalled_until;
    static Clock::time_point answered_until;
    const Clock::time_point now = Clock::now();
    if (now < stalled_until)
        return true;
    if (now < answered_until)
        return false;
    if (!DBusBusIsStalled(kSystemBus, kGreetingMs)) {
        answered_until = Clock::now() + std::chrono::milliseconds(100);
        return false;
    }
    stalled_until = Clock::now() + std::chrono::seconds(1);
    return true;
}

#else

void PrepareDnsSdLibrary() {}

bool DnsSdLibraryWouldWait()
{
    return false;
}

#endif
