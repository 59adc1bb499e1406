#include "xml_writer.h"

#include "xml_string.h"

namespace {

// The stream word that holds the indentation flag; -1 until first used.
int indent_word_index = -1;

long& IndentWord(std::ios_base& stream)
{
    if (indent_word_index < 0) indent_word_index = std::ios_base::xalloc();
    return stream.iword(indent_word_index);
}

const long kNoIndentBit = 1;

}  // namespace

bool xml_indent::indenting(std::ios_base& stream)
{
    return (IndentWord(stream) & kNoIndentBit) == 0;
}

std::ostream& operator<<(std::ostream& out, xml_indent manipulator)
{
    long& word = IndentWord(out);
    if (manipulator.on())
        word &= ~kNoIndentBit;
    else
        word |= kNoIndentBit;
    return out;
}

XMLWriter::XMLWriter(std::ostream& out, bool indent)
    : _out(out), _indent(indent), _open_tag(false), _depth(0), _separator(false), _leaf(true)
{
}

void XMLWriter::WriteDeclaration()
{
    _depth = 0;
    _out << "<?xml version=\"1.0\"?>";
}

void XMLWriter::CloseStartTag()
{
    _out.put('>');
    _open_tag = false;
    _separator = false;
}

void XMLWriter::StartElement(const std::string& name)
{
    if (_open_tag) CloseStartTag();
    if (name.empty()) return;
    NewLine();
    _out.put('<');
    XMLName::WriteName(_out, name);
    _open_tag = true;
    _separator = true;
    _leaf = true;
    ++_depth;
}

void XMLWriter::Attribute(const std::string& name)
{
    if (name.empty()) return;
    if (_separator) _out.put(' ');
    XMLName::WriteName(_out, name);
    _separator = true;
}

void XMLWriter::Attribute(const std::string& name, const std::string& value)
{
    if (name.empty()) return;
    if (_separator) _out.put(' ');
    XMLName::WriteName(_out, name);
    _out << "=\"";
    XMLString::WriteText(_out, value);
    _out.put('"');
    _separator = true;
}

void XMLWriter::Text(const std::string& text, bool escape)
{
    if (text.empty()) return;
    if (_open_tag)
        CloseStartTag();
    else if (_separator)
        _out.put(' ');
    if (escape)
        XMLString::WriteText(_out, text);
    else
        _out << text;
    _separator = true;
}

void XMLWriter::EndElement(const std::string& name)
{
    Outdent();
    if (_open_tag) {
        _out << "/>";
        _open_tag = false;
        _separator = false;
    } else if (!name.empty()) {
        if (!_leaf) NewLine();
        _out << "</";
        XMLName::WriteName(_out, name);
        _out.put('>');
        _separator = false;
    }
    _leaf = false;
}

void XMLWriter::Finish()
{
    if (_open_tag) {
        _out << "/>";
        Outdent();
        _open_tag = false;
        _separator = false;
    }
    _out.put('\n');
    _out.flush();
}

void XMLWriter::NewLine()
{
    if (!_indent) return;
    _out.put('\n');
    _out.flush();
    for (int i = 0; i < _depth; ++i) _out.put('\t');
}

void XMLWriter::Indent()
{
    ++_depth;
}

void XMLWriter::Outdent()
{
    if (_depth > 0) --_depth;
}
