// What the DNS-SD library of this platform needs before its first call.
#ifndef COMMON_DNSSD_LIBRARY_H
#define COMMON_DNSSD_LIBRARY_H

// Once per process, before any DNS-SD call; later calls do nothing.
void PrepareDnsSdLibrary();

#endif
