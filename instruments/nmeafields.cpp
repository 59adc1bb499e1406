/*
 * Field readers for a stream positioned at the start of a field, a byte XOR, and a reader of two
 * checksum digits; one template gives all three readers their fallback rules.
 */
#include "nmeafields.h"

namespace {

template <typename T>
T ReadField(std::istream& in, T fallback)
{
    if (in.fail())
        return fallback;
    const int next = in.peek();
    if (next == ',') {
        in.get();
        return fallback;
    }
    // The '*' is left unread, so every later field also reads as its default.
    if (next == '*')
        return fallback;
    T value;
    if (!(in >> value))
        return fallback;
    // Consumes the separator after the value, whatever byte it is.
    in.get();
    return value;
}

}  // namespace

double ReadNMEADouble(std::istream& in)
{
    return ReadField<double>(in, 0.0);
}

char ReadNMEAChar(std::istream& in)
{
    return ReadField<char>(in, ' ');
}

unsigned ReadNMEAUnsigned(std::istream& in)
{
    return ReadField<unsigned>(in, 0u);
}

unsigned XorChecksum(const char* begin, const char* end)
{
    unsigned sum = 0;
    for (const char* p = begin; p < end; ++p)
        sum ^= static_cast<unsigned char>(*p);
    return sum;
}

namespace {
int DigitValue(char c)
{
    const int byte = static_cast<unsigned char>(c);
    if (byte <= 0x40)
        return byte - 0x30;
    // For example 'B' is 66, giving 11.
    if (byte <= 0x60)
        return byte - 55;
    return byte - 87;
}
}  // namespace

int ChecksumDigits(char high, char low)
{
    return DigitValue(high) * 16 + DigitValue(low);
}
