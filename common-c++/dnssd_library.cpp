#include "dnssd_library.h"

#ifdef STATION_DNSSD_AVAHI

#include <avahi-common/malloc.h>

#include <cstdlib>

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
    // threads of its own.
    static const bool prepared = (avahi_set_allocator(&kZeroingAllocator), true);
    (void)prepared;
}

#else

void PrepareDnsSdLibrary() {}

#endif
