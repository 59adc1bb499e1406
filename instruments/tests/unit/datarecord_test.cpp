/*
 * Checks that a default DataRecord holds ten zeroed values, that copies keep their own values
 * after the source is changed and destroyed, and that the device listener interfaces supply
 * do-nothing defaults for every notification.
 */
#include "datarecord.h"
#include "devicelisteners.h"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

TEST(DataRecord, NewRecordHoldsTenZeroValues)
{
    const DataRecord record;
    EXPECT_EQ(10, record.ValueCount());
    EXPECT_EQ(0, record.seconds);
    EXPECT_EQ(0, record.nanoseconds);
    EXPECT_EQ(0u, record.diag);
    for (double value : record.values)
        EXPECT_EQ(0.0, value);
}

TEST(DataRecord, CopiesOutliveTheirSource)
{
    std::unique_ptr<DataRecord> source(new DataRecord);
    source->seconds = 1700000000;
    source->nanoseconds = 500000000;
    // The two diag flags combined are 0x440, as the checks below expect.
    source->diag = kDiagSonicFail | kDiagSonicWarn;
    for (int i = 0; i < source->ValueCount(); ++i)
        source->values[i] = i + 0.5;

    const DataRecord copy(*source);
    // Built with 3 values, then assigned from a 10-value record, it ends with 10 values, so
    // assignment replaces the count as well as the data.
    DataRecord assigned(3);
    assigned = *source;
    // Changing and then deleting the source after copying proves that neither copy shares storage
    // with it.
    source->values[0] = -1;
    source.reset();

    for (const DataRecord* record : {&copy, static_cast<const DataRecord*>(&assigned)}) {
        ASSERT_EQ(10, record->ValueCount());
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(i + 0.5, record->values[i]);
        EXPECT_EQ(1700000000, record->seconds);
        EXPECT_EQ(500000000, record->nanoseconds);
        EXPECT_EQ(0x440u, record->diag);
    }
}

// Listeners override only what they need; the rest is ignored.
TEST(DeviceListeners, DefaultNotificationsDoNothing)
{
    // Quiet overrides nothing, yet it is not abstract: each of these five interfaces gives every
    // notification a default body. PPSDeviceListener, by contrast, stays abstract.
    struct Quiet : GPSDeviceListener, SonicDeviceListener, CH4DeviceListener, UsbButtonDeviceListener,
                   HeadListener {};
    Quiet quiet;
    const DataRecord record;
    const struct timespec when = {1, 2};
    quiet.GotGPSRecord(record);
    quiet.GotGPSTime(when);
    quiet.GotGPSTimeInvalid();
    quiet.GotSonicRecord(record);
    quiet.GotCH4Record(record);
    quiet.GotButtonDown();
    quiet.GotButtonUp();
    quiet.GotButtonLong();
    quiet.GotConnecting();
    quiet.GotConnected("head");
    quiet.GotLine("DATA\n");
    quiet.GotDisconnected();
    EXPECT_FALSE(std::is_abstract<Quiet>::value);
    EXPECT_TRUE(std::is_abstract<PPSDeviceListener>::value);
}
