// Character classes of the XML reader and writer. They are fixed to ASCII so
// that a locale set by the desktop toolkit cannot change how text is read.
#ifndef CONFIGURABLE_XML_CHARS_H
#define CONFIGURABLE_XML_CHARS_H

namespace xmlchars {

inline bool IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAlnum(int c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }

// Characters that end an entity attempt or an unquoted value.
inline bool EndsEntity(int c)
{
    return IsSpace(c) || c == '<' || c == '>' || c == '"' || c == '\'' || c == '&';
}

}  // namespace xmlchars

#endif
