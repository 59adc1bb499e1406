// Readers of one comma-separated field of an NMEA sentence or sonic frame.
// Each returns its default (0, ' ', 0) for an empty field, at a '*' checksum
// mark, and once the stream has failed; otherwise it reads the value and the
// one separator after it.
#ifndef INSTRUMENTS_NMEAFIELDS_H
#define INSTRUMENTS_NMEAFIELDS_H

#include <istream>

double ReadNMEADouble(std::istream& in);
char ReadNMEAChar(std::istream& in);
unsigned ReadNMEAUnsigned(std::istream& in);   // in the stream's number base

// XOR of the bytes in [begin, end), as NMEA and the sonic frames check them.
unsigned XorChecksum(const char* begin, const char* end);

// The two checksum characters as a number, the first the high digit: 0-9,
// A-F and a-f read as hexadecimal; other characters are not refused, they
// simply give a value that will not match.
int ChecksumDigits(char high, char low);

#endif
