// The text lines the daemon sends to its clients and writes into data files:
// the column header lines and the checksum that ends every record line.
#ifndef FIELDREC_DATALINES_H
#define FIELDREC_DATALINES_H

#include <string>

namespace datalines {

extern const char* const kDataHeader;        // DATAH
extern const char* const kDiagHeader;        // DATADIAGH
extern const char* const kGPSHeader;         // DATAGPSH
extern const char* const kSonicHeader;       // DATASONICH
extern const char* const kCH4Header;         // DATACH4H
extern const char* const kStatusHeader;      // DATASTATH
extern const char* const kDataClockHeader;   // DATACLOCKH

// The sum of the line's bytes as unsigned values, modulo 256, as three digits.
std::string Checksum(const std::string& line);
// Appends the checksum of everything in the line so far and the final "\n";
// the line must already end with the tab in front of the CHK field.
void FinishLine(std::string& line);

}  // namespace datalines

#endif
