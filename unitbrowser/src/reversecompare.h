// Shared by every source file of the program: a byte sequence compared with
// a text read from its last character backwards. Kept as one inline helper
// instead of a copy per file.
#ifndef UNITBROWSER_REVERSECOMPARE_H
#define UNITBROWSER_REVERSECOMPARE_H

#include <cstddef>
#include <string>

// True when the bytes are the text reversed: bytes[0] is the text's last
// character, bytes[count - 1] its first.
inline bool BytesMatchReversedText(const unsigned char* bytes, std::size_t count, const std::string& text)
{
    if (count != text.size())
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] != static_cast<unsigned char>(text[count - 1 - i]))
            return false;
    }
    return true;
}

#endif
