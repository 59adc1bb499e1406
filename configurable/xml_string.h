// Text values and element names with the framework's XML escaping rules.
#ifndef CONFIGURABLE_XML_STRING_H
#define CONFIGURABLE_XML_STRING_H

#include <iosfwd>
#include <string>

// A text value. Reading decodes the five predefined entities and leaves every
// other entity as written, so query entities reach the query-string parser.
// Writing escapes so that the text reads back unchanged.
class XMLString : public std::string {
public:
    XMLString() = default;
    XMLString(const std::string& text) : std::string(text) {}
    virtual ~XMLString() = default;

    virtual void Read(std::istream& in);
    virtual void Write(std::ostream& out) const;

    // The same rules on a string of one's own, without a copy into an XMLString.
    static void ReadText(std::istream& in, std::string& text);
    static void WriteText(std::ostream& out, const std::string& text);

    // The length of the entity that begins with the '&' at pos and that
    // WriteText keeps as written, or 0 when it writes that '&' as "&amp;".
    static std::string::size_type KeptEntity(const std::string& text, std::string::size_type pos);
};

// What a standard XML reader finds in a text that XMLString writes: the
// text's UTF-8 sequences, and the characters of the references ("&#233;",
// "&#xE9;") that the writer keeps as written.
namespace xmltext {

enum class Fault {
    kNone,
    kNotUTF8,           // a byte sequence that is not UTF-8 (overlong, surrogate, past U+10FFFF, cut short)
    kUndefinedEntity,   // a kept entity that is no character reference ("&junk;", "&#x;")
};

// The characters in reading order, up to the first fault.
Fault ReadCharacters(const std::string& text, std::u32string& characters);

// The code point a character reference names ("&#NNN;" or "&#xHHH;", the
// whole entity), at most 0x110000 however many digits it has; -1 for any
// other entity.
long CharacterReference(const char* entity, std::string::size_type length);

// The characters XML 1.0 allows in a document.
inline bool IsXMLCharacter(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Why a standard XML reader would not read text written as XMLString writes
// it back as the same printable text: a control character (below 0x20, NUL
// included, or 0x7F), raw or as a character reference, bytes that are not
// UTF-8, a reference to a character XML does not allow, or an entity XML
// does not define; empty when it would.
std::string TextFault(const std::string& text);

// Writes text that may hold anything (a value a request gave, echoed in an
// error) so that a standard XML reader takes it and a person can read it:
// escaped as XMLString writes it, a reference to a character XML allows
// kept, any other entity with its '&' written "&amp;", each byte that is
// not UTF-8 as "\xff", and each control character or character XML does
// not allow, raw or as a reference, as "\u001b". Tab and line breaks stay.
void WriteReadable(std::ostream& out, const std::string& text);

}  // namespace xmltext

// An element or attribute name. Reading does not skip leading whitespace.
class XMLName : public XMLString {
public:
    XMLName() = default;
    XMLName(const std::string& text) : XMLString(text) {}

    void Read(std::istream& in) override;
    void Write(std::ostream& out) const override;

    static void ReadName(std::istream& in, std::string& name);
    static void WriteName(std::ostream& out, const std::string& name);
};

#endif
