#include "xml_string.h"

#include <istream>
#include <ostream>

#include "xml_chars.h"

using namespace xmlchars;

namespace {

// Decoded character of a predefined entity ("&lt;" and so on), or 0.
char PredefinedEntity(const std::string& entity)
{
    if (entity == "&lt;") return '<';
    if (entity == "&gt;") return '>';
    if (entity == "&quot;") return '"';
    if (entity == "&apos;") return '\'';
    if (entity == "&amp;") return '&';
    return 0;
}

// The '&' has been read. Appends the decoded entity, or the characters read
// as plain text when they do not form one; the character that interrupted
// them goes back to the stream for the value being read.
void ReadEntity(std::istream& in, std::string& text)
{
    std::string entity(1, '&');
    for (;;) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof()) break;
        if (EndsEntity(c)) {
            in.putback(static_cast<char>(c));
            break;
        }
        entity.push_back(static_cast<char>(c));
        if (c == ';') {
            const char decoded = PredefinedEntity(entity);
            if (decoded)
                text.push_back(decoded);
            else
                text += entity;
            return;
        }
    }
    text += entity;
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
    return !PredefinedEntity(text.substr(pos, end - pos + 1));
}

}  // namespace

void XMLString::Read(std::istream& in)
{
    clear();
    const int eof = std::char_traits<char>::eof();
    int c;
    do {
        c = in.get();
    } while (c != eof && IsSpace(c));
    if (c == eof) return;

    if (c == '"' || c == '\'') {
        const int quote = c;
        while ((c = in.get()) != eof && c != quote) {
            if (c == '<' || c == '>') {
                in.putback(static_cast<char>(c));
                return;
            }
            if (c == '&')
                ReadEntity(in, *this);
            else
                push_back(static_cast<char>(c));
        }
        return;
    }

    // Unquoted: whitespace is held back until something follows it, so
    // trailing whitespace is dropped.
    std::string held;
    for (; c != eof; c = in.get()) {
        if (c == '<' || c == '>' || c == '"' || c == '\'') {
            in.putback(static_cast<char>(c));
            return;
        }
        if (IsSpace(c)) {
            held.push_back(static_cast<char>(c));
            continue;
        }
        append(held);
        held.clear();
        if (c == '&')
            ReadEntity(in, *this);
        else
            push_back(static_cast<char>(c));
    }
}

void XMLString::Write(std::ostream& out) const
{
    std::string escaped;
    escaped.reserve(size());
    for (std::string::size_type i = 0; i < size(); ++i) {
        const char c = (*this)[i];
        switch (c) {
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '&': escaped += KeepsAmpersand(*this, i) ? "&" : "&amp;"; break;
        default: escaped.push_back(c);
        }
    }
    out.write(escaped.data(), static_cast<std::streamsize>(escaped.size()));
}

void XMLName::Read(std::istream& in)
{
    clear();
    const int eof = std::char_traits<char>::eof();
    int c = in.get();
    if (c == eof) return;
    if (!(IsAlpha(c) || c == '&' || c == ':' || c == '_')) {
        in.putback(static_cast<char>(c));
        return;
    }
    push_back(static_cast<char>(c));
    while ((c = in.get()) != eof) {
        if (IsAlnum(c) || c == '-' || c == '.' || c == ':' || c == '_') {
            push_back(static_cast<char>(c));
        } else if (c == ';') {
            push_back(';');
            return;
        } else {
            in.putback(static_cast<char>(c));
            return;
        }
    }
}

void XMLName::Write(std::ostream& out) const
{
    if (empty()) return;
    const int first = static_cast<unsigned char>((*this)[0]);
    if (!(IsAlpha(first) || first == ':' || first == '_' || first == '&')) return;
    std::string::size_type end = 1;
    while (end < size()) {
        const int c = static_cast<unsigned char>((*this)[end]);
        if (!(IsAlnum(c) || c == '.' || c == '-' || c == ':' || c == '_')) break;
        ++end;
    }
    if (end < size() && (*this)[end] == ';') ++end;
    out.write(data(), static_cast<std::streamsize>(end));
}
