/*
 * Writes XML elements, attributes and text to a stream, on one line or as tab-indented lines, and
 * provides a stream manipulator that stores an indent flag in the stream itself. XMLWriter keeps
 * four pieces of state across calls: whether a start tag is still open, so that attributes can
 * follow it; whether the next piece needs a space before it; whether the current element has had a
 * child element; and the depth used for tabs. StartElement opens a tag, Attribute and Text fill
 * it, and EndElement closes it, either as "/>" or with a separate end tag.
 */
#include "xml_writer.h"

#include "xml_string.h"

namespace {

// The stream word that holds the indentation flag; -1 until first used.
int indent_word_index = -1;

// One xalloc index is allocated on first use and shared by every stream, so each stream has its
// own word at the same index.
long& IndentWord(std::ios_base& stream)
{
    if (indent_word_index < 0) indent_word_index = std::ios_base::xalloc();
    return stream.iword(indent_word_index);
}

// The bit means "do not indent", so a stream whose word is still 0 indents by default.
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

// Single characters and fixed texts go to the stream's buffer directly: a
// reply is mostly such pieces, and each stream operation would first build a
// sentry. A stream that is no longer good takes nothing, as with <<.
void XMLWriter::Put(char c)
{
    using traits = std::ostream::traits_type;
    // sputc returns eof when the buffer refuses the byte; that failure is recorded as badbit,
    // which makes later Puts write nothing.
    if (_out.good() && traits::eq_int_type(_out.rdbuf()->sputc(c), traits::eof()))
        _out.setstate(std::ios_base::badbit);
}

void XMLWriter::Put(const char* text, std::streamsize length)
{
    if (_out.good() && _out.rdbuf()->sputn(text, length) != length)
        _out.setstate(std::ios_base::badbit);
}

XMLWriter::XMLWriter(std::ostream& out, bool indent)
    : _out(out), _indent(indent), _open_tag(false), _depth(0), _separator(false), _leaf(true)
{
}

void XMLWriter::WriteDeclaration()
{
    _depth = 0;
    // 21 is the length of the declaration text.
    Put("<?xml version=\"1.0\"?>", 21);
}

void XMLWriter::CloseStartTag()
{
    Put('>');
    _open_tag = false;
    _separator = false;
}

void XMLWriter::StartElement(const std::string& name)
{
    // Closes a parent's start tag that is still open before its child begins, even when the
    // child's name is empty.
    if (_open_tag) CloseStartTag();
    if (name.empty()) return;
    // The line break and tabs use the depth before it is incremented, so a top-level element
    // starts at column 0.
    NewLine();
    Put('<');
    XMLName::WriteName(_out, name);
    _open_tag = true;
    _separator = true;
    // Stays true until a child element ends inside this element; EndElement uses it to decide
    // whether the end tag goes on its own line.
    _leaf = true;
    ++_depth;
}

void XMLWriter::Attribute(const std::string& name)
{
    if (name.empty()) return;
    if (_separator) Put(' ');
    XMLName::WriteName(_out, name);
    _separator = true;
}

void XMLWriter::Attribute(const std::string& name, const std::string& value)
{
    if (name.empty()) return;
    if (_separator) Put(' ');
    XMLName::WriteName(_out, name);
    Put("=\"", 2);
    XMLString::WriteText(_out, value);
    Put('"');
    _separator = true;
}

void XMLWriter::Text(const std::string& text, bool escape)
{
    if (text.empty()) return;
    // Text ends a start tag that is still open. A second piece of text in a row is preceded by one
    // space, so Text("a") followed by Text("b") writes "a b".
    if (_open_tag)
        CloseStartTag();
    else if (_separator)
        Put(' ');
    if (escape)
        XMLString::WriteText(_out, text);
    else
        Put(text.data(), static_cast<std::streamsize>(text.size()));
    _separator = true;
}

void XMLWriter::EndElement(const std::string& name)
{
    // Outdenting first puts the end tag at its start tag's depth. Example: <a> is written at depth
    // 0 and <b> at depth 1. Ending b writes "/>" and returns the depth to 1. Ending a then sees
    // _leaf false, starts a new line with no tabs and writes "</a>".
    Outdent();
    if (_open_tag) {
        // A start tag that is still open becomes an empty element, and the name passed in is not
        // used.
        Put("/>", 2);
        _open_tag = false;
        _separator = false;
    } else if (!name.empty()) {
        if (!_leaf) NewLine();
        Put("</", 2);
        XMLName::WriteName(_out, name);
        Put('>');
        _separator = false;
    }
    // Marks the enclosing element as having a child.
    _leaf = false;
}

void XMLWriter::Finish()
{
    // An element left open ends as an empty element here. Elements whose start tags were already
    // closed get no end tag from Finish.
    if (_open_tag) {
        Put("/>", 2);
        Outdent();
        _open_tag = false;
        _separator = false;
    }
    Put('\n');
    _out.flush();
}

void XMLWriter::NewLine()
{
    // Without indenting, nothing is written here, so the whole document stays on one line.
    if (!_indent) return;
    Put('\n');
    _out.flush();
    for (int i = 0; i < _depth; ++i) Put('\t');
}

void XMLWriter::Indent()
{
    ++_depth;
}

void XMLWriter::Outdent()
{
    // Clamped at zero, so extra Outdent or EndElement calls cannot make the depth negative.
    if (_depth > 0) --_depth;
}
