#include "datalines.h"

#include <cstdio>

namespace datalines {

const char* const kDataHeader =
    "DATAH\tDATE\tTIME\tSECONDS\tNANOSECONDS\tDIAG\t"
    "GPS_LAT\tGPS_LONG\tGPS_ELEV\tGPS_NUMSAT\tGPS_HORIZDILUTION\tGPS_GEOIDALHEIGHT\tGPS_VELOCITY\tGPS_DIRECTION\t"
    "SONIC_U\tSONIC_V\tSONIC_W\tSONIC_SOS\tSONIC_TEMP\tSONIC_AIN1\tSONIC_AIN2\tSONIC_AIN3\tSONIC_AIN4\tSONIC_PRT\t"
    "CH4D\tCH4\tCH4_TEMP\tCH4_PRESSURE\tCH4_RSSI\tCH4_DROPRATE\tCH4_AUX1\tCH4_AUX2\tCH4_AUX3\tCH4_AUX4\t"
    "CHK\n";

const char* const kDiagHeader =
    "DATADIAGH\tNO_GPS\tNO_SONIC\tNO_METHANE\tNO_USB_STORAGE\tGPS_LOC_INVALID\t"
    "SONIC_FAIL\tMETHANE_FAIL\tNOOP100\t"
    "GPS_NO_DGPS\tSONIC_WARN\tMETHANE_WARN\t"
    "NOOP10\tNOOP8\tNOOP4\tNOOP2\tNOOP1\n";

const char* const kGPSHeader =
    "DATAGPSH\tSECONDS\tNANOSECONDS\tDIAG\tLAT\tLONG\tELEV\tNUMSAT\tHORIZDILUTION\t"
    "GEOIDALHEIGHT\tVELOCITY\tDIRECTION\tCHK\n";

const char* const kSonicHeader = "DATASONICH\tDIAG\tU\tV\tW\tSOS\tTEMP\tAIN1\tAIN2\tAIN3\tAIN4\tPRT\tCHK\n";

const char* const kCH4Header =
    "DATACH4H\tSECONDS\tNANOSECONDS\tDIAG\t"
    "CH4D\tCH4\tTEMP\tPRESSURE\tRSSI\tDROPRATE\tAUX1\tAUX2\tAUX3\tAUX4\tCHK\n";

const char* const kStatusHeader =
    "DATASTATH\tSECONDS\tNANOSECONDS\tDIAG\tDRIFT\tLASTMINDRIFT\tUSB\tUSBCAPACITY\tUSBFREESPACE\tCHK\n";

const char* const kDataClockHeader = "DATACLOCKH\tSECONDS\tNANOSECONDS\tDATE\tTIME\tCHK\n";

std::string Checksum(const std::string& line)
{
    unsigned sum = 0;
    for (unsigned char byte : line)
        sum += byte;
    char text[8];
    std::snprintf(text, sizeof text, "%03u", sum % 256);
    return text;
}

void FinishLine(std::string& line)
{
    line += Checksum(line);
    line += '\n';
}

}  // namespace datalines
