// The measurement record that the GPS, sonic and methane drivers hand to their
// listeners.
#ifndef INSTRUMENTS_DATARECORD_H
#define INSTRUMENTS_DATARECORD_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Diagnostic bits of a record, as the daemon's DIAG word names them.
enum DiagBits : uint32_t {
    kDiagNoGps = 0x8000,
    kDiagNoSonic = 0x4000,
    kDiagNoMethane = 0x2000,
    kDiagNoUsbStorage = 0x1000,
    kDiagGpsLocInvalid = 0x0800,
    kDiagSonicFail = 0x0400,
    kDiagMethaneFail = 0x0200,
    kDiagGpsNoDgps = 0x0080,
    kDiagSonicWarn = 0x0040,
    kDiagMethaneWarn = 0x0020,
};

// Copies are deep: the values live in a vector the record owns.
struct DataRecord {
    static constexpr int kValueCount = 10;

    DataRecord() : values(kValueCount, 0.0) {}
    explicit DataRecord(int value_count) : values(value_count > 0 ? static_cast<size_t>(value_count) : 0, 0.0) {}

    int32_t ValueCount() const { return static_cast<int32_t>(values.size()); }

    int32_t seconds = 0;       // UTC seconds since 1970; 0 for sonic records
    int32_t nanoseconds = 0;   // 0 to 999,999,999; 0 for sonic records
    std::vector<double> values;
    uint32_t diag = 0;
};

#endif
