// XML output on one line or indented with tabs, and the stream manipulator
// that chooses between them.
#ifndef CONFIGURABLE_XML_WRITER_H
#define CONFIGURABLE_XML_WRITER_H

#include <ostream>
#include <string>

class XMLWriter {
public:
    XMLWriter(std::ostream& out, bool indent);

    void WriteDeclaration();
    void StartElement(const std::string& name);
    // An attribute present without a value text.
    void Attribute(const std::string& name);
    void Attribute(const std::string& name, const std::string& value);
    void Text(const std::string& text, bool escape = true);
    void EndElement(const std::string& name);
    void Finish();
    void NewLine();
    void Indent();
    void Outdent();

    // The stream written to, for listeners that answer on it directly.
    std::ostream& stream() { return _out; }

private:
    void CloseStartTag();
    void Put(char c);
    void Put(const char* text, std::streamsize length);

    std::ostream& _out;
    const bool _indent;
    bool _open_tag;
    int _depth;
    bool _separator;
    bool _leaf;
};

// Streaming xml_indent(false) into a stream makes every writer the framework
// builds on that stream write one line; xml_indent(true) restores indenting.
class xml_indent {
public:
    explicit xml_indent(bool on) : _on(on) {}
    bool on() const { return _on; }

    // Whether writers on this stream indent (true unless switched off).
    static bool indenting(std::ios_base& stream);

private:
    bool _on;
};

std::ostream& operator<<(std::ostream& out, xml_indent manipulator);

#endif
