// Defines: named texts substituted as "$(name)" into button captions and
// command lines, and the command line's split into program arguments.
#ifndef UNITBROWSER_COMMANDDEFINES_H
#define UNITBROWSER_COMMANDDEFINES_H

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "reversecompare.h"

// Where a byte of a define's text came from. Configuration text is command
// syntax (spaces split arguments, "$(" starts a reference); program values
// (the password setting, the program directory) and outside values (what a
// service announces on the network) are data: they never split an argument
// or form a reference, and outside values never name the program or start an
// option.
enum class TextSource : unsigned char { Config, Program, Outside };

class DefineText {
public:
    DefineText() = default;
    DefineText(const std::string& text, TextSource source = TextSource::Config);
    DefineText(const char* text, TextSource source = TextSource::Config);

    const std::string& text() const { return text_; }
    TextSource source(std::size_t at) const { return sources_[at]; }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }

    void Append(char byte, TextSource source);
    void Append(const DefineText& other);
    // The bytes [from, from + count) replaced by another text.
    void Replace(std::size_t from, std::size_t count, const DefineText& with);
    bool AllFrom(TextSource source, std::size_t from, std::size_t count) const;

    bool operator==(const std::string& other) const { return text_ == other; }
    bool operator!=(const std::string& other) const { return text_ != other; }

private:
    std::string text_;
    std::vector<TextSource> sources_;
};

std::ostream& operator<<(std::ostream& out, const DefineText& text);

// Define name to value, ordered by name byte by byte.
typedef std::map<std::string, DefineText> CommandDefines;

void SetDefineIfAbsent(CommandDefines& defines, const std::string& name, const DefineText& value);

// Replaces every "$(name)" reference by the define's value, empty when the
// name is not defined; references inside inserted values are expanded too.
// A cycle among defines is cut after kMaxDefineSubstitutions substitutions in
// one text (or once the text reaches kMaxExpandedText bytes): the rest stays
// as it is.
constexpr int kMaxDefineSubstitutions = 1000;
constexpr std::size_t kMaxExpandedText = 1 << 20;
std::string ExpandDefines(const CommandDefines& defines, const std::string& text);
DefineText ExpandDefines(const CommandDefines& defines, const DefineText& text);
inline std::string ExpandDefines(const CommandDefines& defines, const char* text)
{
    return ExpandDefines(defines, std::string(text));
}

// Every value replaced, in name order, by its expansion.
void ExpandAllDefines(CommandDefines& defines);

// Drops tab, line feed, vertical tab, form feed and carriage return, and
// shrinks runs of spaces to one.
std::string CollapseWS(const std::string& text);
DefineText CollapseWS(const DefineText& text);
inline std::string CollapseWS(const char* text)
{
    return CollapseWS(std::string(text));
}

// The program arguments of an expanded command line: configuration spaces
// separate arguments, configuration double quotes group and are removed,
// everything else is literal. False, with the reason, for an empty command,
// a program named by outside text, or an argument that outside text starts
// with '-'.
bool SplitCommandLine(const DefineText& line, std::vector<std::string>& arguments, std::string& error);

#endif
