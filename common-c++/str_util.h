// String helpers on byte strings in the C locale.
#ifndef COMMON_STR_UTIL_H
#define COMMON_STR_UTIL_H

#include <string>

char FirstNonWS(const std::string& text);
std::string RemoveNonBlankWS(const std::string& text);
std::string RemoveChar(const std::string& text, char ch);
std::string StripEndWS(const std::string& text);
// Position of needle in haystack at or after start, ignoring case; -1 if none.
int CaseInsensitiveStringFind(const std::string& haystack, const std::string& needle,
                              std::string::size_type start = 0);
// -1, 0 or 1, ignoring case.
int CaseInsensitiveStringCompare(const std::string& a, const std::string& b);

#endif
