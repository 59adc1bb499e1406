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
};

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
