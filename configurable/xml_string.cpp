#include "xml_string.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>

#include "xml_chars.h"
#include "xml_input.h"

using namespace xmlchars;
using xmlinput::Reader;
using xmlinput::kEof;

namespace {

// Decoded character of a predefined entity ("&lt;" and so on), or 0.
char PredefinedEntity(const char* entity, std::string::size_type length)
{
    static const struct {
        const char* entity;
        char decoded;
    } entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    for (const auto& e : entities)
        if (std::strlen(e.entity) == length && std::memcmp(e.entity, entity, length) == 0) return e.decoded;
    return 0;
}

// The '&' has been read. Appends the decoded entity, or the characters read
// as plain text when they do not form one; the character that interrupted
// them goes back to the stream for the value being read.
void ReadEntity(std::istream& in, std::string& text)
{
    const std::string::size_type start = text.size();
    text.push_back('&');
    Reader reader(in);
    const int c = reader.TakeWhile(text, [](int c) { return !EndsEntity(c) && c != ';'; });
    if (c != ';') return;
    reader.Take();
    text.push_back(';');
    const char decoded = PredefinedEntity(text.data() + start, text.size() - start);
    if (decoded) {
        text.resize(start);
        text.push_back(decoded);
    }
}

// Whether the '&' at position pos begins an entity that reads back as
// written. A predefined entity would read back decoded, so it does not. The
// scan ends at the next '&' at the latest, so escaping a text stays linear.
bool KeepsAmpersand(const std::string& text, std::string::size_type pos)
{
    std::string::size_type end = pos + 1;
    for (; end < text.size() && text[end] != ';'; ++end)
        if (EndsEntity(static_cast<unsigned char>(text[end]))) return false;
    if (end == text.size() || end == pos + 1) return false;
    return !PredefinedEntity(text.data() + pos, end - pos + 1);
}

const char* Escape(const std::string& text, std::string::size_type pos)
{
    switch (text[pos]) {
    case '"': return "&quot;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return KeepsAmpersand(text, pos) ? nullptr : "&amp;";
    default: return nullptr;
    }
}

// One UTF-8 sequence from text[pos]: its code point and length, or false
// for bytes that are not UTF-8 (overlong forms, surrogates and code points
// past U+10FFFF included).
bool DecodeUTF8(const std::string& text, std::string::size_type pos, char32_t& code, std::string::size_type& length)
{
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    char32_t smallest;
    if (lead < 0x80) {
        code = lead;
        length = 1;
        return true;
    }
    if (lead >= 0xC0 && lead < 0xE0) {
        code = lead & 0x1F;
        length = 2;
        smallest = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        code = lead & 0x0F;
        length = 3;
        smallest = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        code = lead & 0x07;
        length = 4;
        smallest = 0x10000;
    } else {
        return false;
    }
    if (text.size() - pos < length) return false;
    for (std::string::size_type i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return false;
        code = (code << 6) | (next & 0x3F);
    }
    return code >= smallest && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
}

}  // namespace

std::string::size_type XMLString::KeptEntity(const std::string& text, std::string::size_type pos)
{
    if (!KeepsAmpersand(text, pos)) return 0;
    return text.find(';', pos) - pos + 1;
}

namespace xmltext {

long CharacterReference(const char* entity, std::string::size_type length)
{
    if (length < 4 || entity[0] != '&' || entity[1] != '#' || entity[length - 1] != ';') return -1;
    std::string::size_type i = 2;
    // XML writes the hexadecimal form with a lower-case x only.
    const bool hex = entity[i] == 'x';
    if (hex) ++i;
    if (i == length - 1) return -1;
    const long past_unicode = 0x110000;
    long code = 0;
    for (; i < length - 1; ++i) {
        const char c = entity[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return -1;
        code = std::min(past_unicode, code * (hex ? 16 : 10) + digit);
    }
    return code;
}

Fault ReadCharacters(const std::string& text, std::u32string& characters)
{
    characters.clear();
    std::string::size_type pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '&') {
            const std::string::size_type length = XMLString::KeptEntity(text, pos);
            if (length == 0) {
                characters.push_back(U'&');
                ++pos;
                continue;
            }
            const long code = CharacterReference(text.data() + pos, length);
            if (code < 0) return Fault::kUndefinedEntity;
            characters.push_back(static_cast<char32_t>(code));
            pos += length;
            continue;
        }
        char32_t code;
        std::string::size_type length;
        if (!DecodeUTF8(text, pos, code, length)) return Fault::kNotUTF8;
        characters.push_back(code);
        pos += length;
    }
    return Fault::kNone;
}

std::string TextFault(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return "control character in text";
    // The characters as a standard XML reader finds them in the written
    // text, references included.
    std::u32string characters;
    switch (ReadCharacters(text, characters)) {
    case Fault::kNone: break;
    case Fault::kNotUTF8: return "text is not valid UTF-8";
    case Fault::kUndefinedEntity: return "undefined entity in text";
    }
    for (char32_t c : characters) {
        if (c < 0x20 || c == 0x7f) return "control character in text";
        if (!IsXMLCharacter(c)) return "character not allowed in XML text";
    }
    return std::string();
}

namespace {

// Shown escaped by WriteReadable: what XML refuses, and the control
// characters it takes but a reader of the text would not see.
bool ShownEscaped(char32_t c)
{
    return !IsXMLCharacter(c) || (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) || (c >= 0x7F && c <= 0x9F);
}

void WriteEscapedCode(std::ostream& out, const char* format, unsigned long code)
{
    char escaped[16];
    const int length = std::snprintf(escaped, sizeof escaped, format, code);
    out.write(escaped, length);
}

}  // namespace

void WriteReadable(std::ostream& out, const std::string& text)
{
    std::string::size_type pos = 0;
    while (pos < text.size()) {
        std::string::size_type length = 1;
        if (text[pos] == '&') {
            const std::string::size_type kept = XMLString::KeptEntity(text, pos);
            const long code = kept ? CharacterReference(text.data() + pos, kept) : -1;
            if (code < 0 || code > 0x10FFFF) {
                // Any other entity reads back as written: its '&' escaped,
                // the rest plain text.
                out.write("&amp;", 5);
            } else if (ShownEscaped(static_cast<char32_t>(code))) {
                WriteEscapedCode(out, "\\u%04lx", static_cast<unsigned long>(code));
                length = kept;
            } else {
                out.write(text.data() + pos, static_cast<std::streamsize>(kept));
                length = kept;
            }
        } else if (const char* escape = Escape(text, pos)) {
            out.write(escape, static_cast<std::streamsize>(std::strlen(escape)));
        } else {
            char32_t code;
            if (!DecodeUTF8(text, pos, code, length)) {
                // One byte at a time: the next may begin a sequence again.
                WriteEscapedCode(out, "\\x%02lx", static_cast<unsigned char>(text[pos]));
                length = 1;
            } else if (ShownEscaped(code)) {
                WriteEscapedCode(out, "\\u%04lx", code);
            } else {
                out.write(text.data() + pos, static_cast<std::streamsize>(length));
            }
        }
        pos += length;
    }
}

}  // namespace xmltext

void XMLString::Read(std::istream& in)
{
    ReadText(in, *this);
}

void XMLString::ReadText(std::istream& in, std::string& text)
{
    text.clear();
    Reader reader(in);
    int c = reader.SkipWhile([](int c) { return IsSpace(c); });
    if (c == kEof) return;

    if (c == '"' || c == '\'') {
        const int quote = c;
        reader.Take();
        for (;;) {
            c = reader.TakeWhile(text, [quote](int c) { return c != quote && c != '<' && c != '>' && c != '&'; });
            if (c == kEof || c == '<' || c == '>') return;
            reader.Take();
            if (c == quote) return;
            ReadEntity(in, text);
        }
    }

    // Unquoted: trailing whitespace is dropped (an entity never reads as
    // whitespace, so what ends the text is what was read raw).
    for (;;) {
        c = reader.TakeWhile(text, [](int c) { return c != '<' && c != '>' && c != '"' && c != '\'' && c != '&'; });
        if (c != '&') break;
        reader.Take();
        ReadEntity(in, text);
    }
    std::string::size_type end = text.size();
    while (end > 0 && IsSpace(static_cast<unsigned char>(text[end - 1]))) --end;
    text.resize(end);
}

void XMLString::Write(std::ostream& out) const
{
    WriteText(out, *this);
}

void XMLString::WriteText(std::ostream& out, const std::string& text)
{
    // Plain runs go out whole, each escape on its own.
    std::string::size_type run = 0;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        const char* escape = Escape(text, i);
        if (!escape) continue;
        out.write(text.data() + run, static_cast<std::streamsize>(i - run));
        out.write(escape, static_cast<std::streamsize>(std::strlen(escape)));
        run = i + 1;
    }
    out.write(text.data() + run, static_cast<std::streamsize>(text.size() - run));
}

void XMLName::Read(std::istream& in)
{
    ReadName(in, *this);
}

void XMLName::ReadName(std::istream& in, std::string& name)
{
    name.clear();
    Reader reader(in);
    bool first = true;
    const int c = reader.TakeWhile(name, [&first](int c) {
        const bool in_name = first ? IsAlpha(c) || c == '&' || c == ':' || c == '_'
                                   : IsAlnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
        first = false;
        return in_name;
    });
    if (c == ';' && !name.empty()) {
        reader.Take();
        name.push_back(';');
    }
}

void XMLName::Write(std::ostream& out) const
{
    WriteName(out, *this);
}

void XMLName::WriteName(std::ostream& out, const std::string& name)
{
    if (name.empty()) return;
    const int first = static_cast<unsigned char>(name[0]);
    if (!(IsAlpha(first) || first == ':' || first == '_' || first == '&')) return;
    std::string::size_type end = 1;
    while (end < name.size()) {
        const int c = static_cast<unsigned char>(name[end]);
        if (!(IsAlnum(c) || c == '.' || c == '-' || c == ':' || c == '_')) break;
        ++end;
    }
    if (end < name.size() && name[end] == ';') ++end;
    out.write(name.data(), static_cast<std::streamsize>(end));
}
