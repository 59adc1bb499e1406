// What the DNS-SD library of this platform needs before its first call.
#ifndef COMMON_DNSSD_LIBRARY_H
#define COMMON_DNSSD_LIBRARY_H

// Once per process, before any DNS-SD call; later calls do nothing.
void PrepareDnsSdLibrary();

// Whether a DNS-SD call that starts an operation would wait without end now,
// for a daemon or bus of the library's that does not answer; such a call is
// not made, and fails as when the DNS-SD service is not running.
bool DnsSdLibraryWouldWait();

#endif
