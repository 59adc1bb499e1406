/*
 * DefineText pairs each byte with a TextSource tag and keeps the tag vector the same length as the
 * text through every edit. ExpandDefines does one substitution per pass: it finds the first "$("
 * whose two bytes are Config and replaces the whole reference with the define's tagged value. Each
 * pass then rescans from the start, so references inside inserted values are expanded in turn.
 * CollapseWS carries the tags along, and SplitCommandLine treats only Config quotes and whitespace
 * as syntax.
 */
#include "commanddefines.h"

namespace {

bool IsWhiteSpace(char byte)
{
    // The C library's set in the "C" locale; bytes from 0x80 up are not.
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

}  // namespace

// Every byte gets the same source, so sources_ starts as long as text_.
DefineText::DefineText(const std::string& text, TextSource source)
    : text_(text), sources_(text.size(), source)
{
}

DefineText::DefineText(const char* text, TextSource source) : DefineText(std::string(text), source)
{
}

void DefineText::Append(char byte, TextSource source)
{
    text_ += byte;
    sources_.push_back(source);
}

void DefineText::Append(const DefineText& other)
{
    text_ += other.text_;
    sources_.insert(sources_.end(), other.sources_.begin(), other.sources_.end());
}

void DefineText::Replace(std::size_t from, std::size_t count, const DefineText& with)
{
    text_.replace(from, count, with.text_);
    // Erasing and then inserting in sources_ mirrors the string replace, so the tags stay aligned
    // with the bytes.
    sources_.erase(sources_.begin() + from, sources_.begin() + from + count);
    sources_.insert(sources_.begin() + from, with.sources_.begin(), with.sources_.end());
}

bool DefineText::AllFrom(TextSource source, std::size_t from, std::size_t count) const
{
    // Positions past the end are not checked, so an empty range or one beyond the text counts as
    // all from the source.
    for (std::size_t i = from; i < from + count && i < sources_.size(); ++i) {
        if (sources_[i] != source)
            return false;
    }
    return true;
}

std::ostream& operator<<(std::ostream& out, const DefineText& text)
{
    return out << text.text();
}

void SetDefineIfAbsent(CommandDefines& defines, const std::string& name, const DefineText& value)
{
    // emplace leaves an existing name untouched, which makes the first value set for a name the
    // one kept.
    defines.emplace(name, value);
}

std::string ExpandDefines(const CommandDefines& defines, const std::string& text)
{
    return ExpandDefines(defines, DefineText(text)).text();
}

DefineText ExpandDefines(const CommandDefines& defines, const DefineText& text)
{
    DefineText result = text;
    // Example: with A defined as "$(A)x", the text "$(A)" grows by one x per pass and stops after
    // 1000 passes as "$(A)" followed by 1000 x.
    for (int substitutions = 0; substitutions < kMaxDefineSubstitutions; ++substitutions) {
        if (result.size() >= kMaxExpandedText)
            break;
        // Only configuration text starts a reference: a value from a service
        // or a setting cannot pull other defines in.
        std::size_t start = 0;
        for (;;) {
            // A "$(" with a byte from Program or Outside is stepped over one byte at a time and
            // stays literal.
            start = result.text().find("$(", start);
            if (start == std::string::npos || result.AllFrom(TextSource::Config, start, 2))
                break;
            ++start;
        }
        if (start == std::string::npos)
            break;
        std::size_t close = result.text().find(')', start + 2);
        // An unclosed reference runs to the end: in "a$(b" the name is "b" and all of "$(b" is
        // replaced.
        std::size_t name_end = close == std::string::npos ? result.size() : close;
        std::size_t end = close == std::string::npos ? result.size() : close + 1;
        DefineText value;
        // A name containing a non-Config byte is never looked up, so that reference, like an
        // undefined one, becomes empty text.
        if (result.AllFrom(TextSource::Config, start + 2, name_end - start - 2)) {
            auto found = defines.find(result.text().substr(start + 2, name_end - start - 2));
            if (found != defines.end())
                value = found->second;
        }
        // The value keeps its own tags, so Config bytes inside it can form references found by the
        // next pass.
        result.Replace(start, end - start, value);
    }
    return result;
}

void ExpandAllDefines(CommandDefines& defines)
{
    // Later names see earlier values already expanded; nested references are expanded either way.
    for (auto& define : defines)
        define.second = ExpandDefines(defines, define.second);
}

std::string CollapseWS(const std::string& text)
{
    return CollapseWS(DefineText(text)).text();
}

DefineText CollapseWS(const DefineText& text)
{
    DefineText result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char byte = text.text()[i];
        // Example: "a \t b" becomes "a b": the first space is kept, the tab dropped, and the
        // second space dropped because the last kept byte is a space. This applies to bytes of any
        // source.
        if (!IsWhiteSpace(byte) || (byte == ' ' && (result.empty() || result.text().back() != ' ')))
            result.Append(byte, text.source(i));
    }
    return result;
}

bool SplitCommandLine(const DefineText& line, std::vector<std::string>& arguments, std::string& error)
{
    arguments.clear();
    std::vector<TextSource> first_sources;
    std::string current;
    bool in_argument = false;
    bool quoted = false;
    TextSource first = TextSource::Config;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char byte = line.text()[i];
        bool syntax = line.source(i) == TextSource::Config;
        // A Config quote marks an argument as started, so a bare "" yields an empty argument.
        if (syntax && byte == '"') {
            quoted = !quoted;
            in_argument = true;
            continue;
        }
        // Whitespace from Program or Outside text stays inside the current argument.
        if (syntax && !quoted && IsWhiteSpace(byte)) {
            if (in_argument) {
                arguments.push_back(current);
                first_sources.push_back(first);
            }
            current.clear();
            in_argument = false;
            continue;
        }
        // Records the source of the argument's first byte, which is the one the option check below
        // looks at.
        if (current.empty())
            first = line.source(i);
        current += byte;
        in_argument = true;
        // Any Outside byte before the first argument ends refuses the line, even in mid-name:
        // Config "ssh" followed by Outside "x" is rejected.
        if (arguments.empty() && line.source(i) == TextSource::Outside) {
            error = "the program is named by a service's data";
            return false;
        }
    }
    if (in_argument) {
        arguments.push_back(current);
        first_sources.push_back(first);
    }
    // An empty first argument comes from a leading "".
    if (arguments.empty() || arguments[0].empty()) {
        error = "empty command";
        return false;
    }
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        // Only the first byte counts: a Config '-' followed by an Outside value passes.
        if (first_sources[i] == TextSource::Outside && arguments[i][0] == '-') {
            error = "a service's data would start an option: " + arguments[i];
            return false;
        }
    }
    return true;
}
