/*
 * Byte-wise string helpers: whitespace tests and case folding go through the two unsigned-char
 * wrappers, and each public function scans its input once, building a new string or returning a
 * position, byte or sign.
 */
#include "str_util.h"

#include <cctype>

namespace {
// The C library's classification with the byte taken as unsigned: a plain
// char above 127 must not reach isspace()/tolower() as a negative value.
bool IsWS(char ch)
{
    return std::isspace(static_cast<unsigned char>(ch)) != 0;
}

int Lower(char ch)
{
    return std::tolower(static_cast<unsigned char>(ch));
}
}

// Returns the first byte that is not whitespace, or 0 when the text is empty or all whitespace.
char FirstNonWS(const std::string& text)
{
    for (char ch : text) {
        if (!IsWS(ch))
            return ch;
    }
    return 0;
}

// Keeps ordinary spaces but drops every other whitespace byte, so "a\tb c\n" becomes "ab c".
std::string RemoveNonBlankWS(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (char ch : text) {
        if (ch == ' ' || !IsWS(ch))
            result += ch;
    }
    return result;
}

std::string RemoveChar(const std::string& text, char ch)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c != ch)
            result += c;
    }
    return result;
}

// Trims both ends. An all-whitespace text returns early, which also guarantees that the backward
// scan stops at a non-whitespace byte before index 0.
std::string StripEndWS(const std::string& text)
{
    std::string::size_type first = 0;
    while (first < text.size() && IsWS(text[first]))
        ++first;
    if (first == text.size())
        return std::string();
    std::string::size_type end = text.size();
    while (IsWS(text[end - 1]))
        --end;
    return text.substr(first, end - first);
}

int CaseInsensitiveStringFind(const std::string& haystack, const std::string& needle,
                              std::string::size_type start)
{
    if (start >= haystack.size())
        return -1;
    // The loop stops once fewer than needle.size() bytes remain. An empty needle matches at start
    // itself, so start 3 in "abcdef" gives 3.
    for (std::string::size_type pos = start; needle.size() <= haystack.size() - pos; ++pos) {
        std::string::size_type i = 0;
        while (i < needle.size() && Lower(haystack[pos + i]) == Lower(needle[i]))
            ++i;
        if (i == needle.size())
            return static_cast<int>(pos);
    }
    return -1;
}

int CaseInsensitiveStringCompare(const std::string& a, const std::string& b)
{
    const std::string::size_type common = a.size() < b.size() ? a.size() : b.size();
    for (std::string::size_type i = 0; i < common; ++i) {
        const int la = Lower(a[i]);
        const int lb = Lower(b[i]);
        if (la != lb)
            return la < lb ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}
