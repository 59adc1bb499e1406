// Define expansion, white-space collapsing and the split of a command line
// into program arguments.
#include "commanddefines.h"

#include <gtest/gtest.h>

namespace {

CommandDefines Defines(std::initializer_list<std::pair<const std::string, DefineText>> pairs)
{
    return CommandDefines(pairs);
}

// Each row pairs an input with the output ExpandDefines must give. A reference starts only at "$("
// and its name ends at the first ')'. So "$(a$(b))" looks up "a$(b", gets "odd" and keeps the last
// ')' as text. "$)(a)" holds no "$(" and passes through unchanged.
TEST(ExpandDefines, Table)
{
    // Values may hold references ("ref" uses "a"). Names may hold spaces or "$(", which shows that
    // names are taken exactly as written.
    CommandDefines defines = Defines({{"ver", "0.0.22"}, {"a", "A"}, {"ref", "<$(a)>"}, {"sp ace", "S"},
                                      {"a$(b", "odd"}, {"y", "Y"}});
    struct Case {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"update firmware to $(ver)", "update firmware to 0.0.22"},
        {"no references", "no references"},
        {"$(a)$(a) $(ver)", "AA 0.0.22"},
        {"x$(undefined)z", "xz"},                 // an undefined name vanishes
        {"[$(ref)]", "[<A>]"},                    // references inside values expand too
        {"$(sp ace)", "S"},                       // the name keeps its spaces
        {"$(A)", ""},                             // and its case
        {"$(a$(b))", "odd)"},                     // no nesting: the name ends at the first ')'
        {"x$(q", "x"},                            // unclosed: the name runs to the end
        {"x$(y", "xY"},
        {"x$(", "x"},
        {"$)(a)", "$)(a)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExpandDefines(defines, c.text), c.expanded) << c.text;
}

TEST(ExpandDefines, CyclesEnd)
{
    // Three cycles: a direct one, a two-step one and one that doubles. Expansion stops after
    // kMaxDefineSubstitutions substitutions and leaves whatever remains unexpanded. For "dbl",
    // each substitution swaps one six-character reference for two. The text therefore grows by at
    // most six characters a step, which gives the bound checked below.
    CommandDefines defines = Defines({{"self", "x$(self)"}, {"a", "$(b)"}, {"b", "$(a)"}, {"dbl", "$(dbl)$(dbl)"}});
    // Every substitution puts an "x" before a fresh "$(self)". So kMaxDefineSubstitutions
    // substitutions leave that many x's and one unexpanded reference, which the next line writes
    // as one fewer x plus "x$(self)".
    std::string self = ExpandDefines(defines, "$(self)");
    EXPECT_EQ(self, std::string(kMaxDefineSubstitutions - 1, 'x') + "x$(self)");
    EXPECT_EQ(ExpandDefines(defines, "$(a)"), "$(a)");   // an even number of steps
    // Each step grows the text by one reference: bounded all the same.
    EXPECT_LE(ExpandDefines(defines, "$(dbl)").size(), 6u * (kMaxDefineSubstitutions + 1));
    // ExpandAllDefines on the same cyclic map has to return as well; no value is checked.
    ExpandAllDefines(defines);   // ends as well
}

// ExpandAllDefines rewrites each value of the map in place. "ssh" takes the values of "user" and
// "pass", and "z" ends up holding the fully expanded ssh text followed by " host".
TEST(ExpandAllDefines, LaterValuesSeeEarlierExpansions)
{
    CommandDefines defines = Defines({{"ssh", "plink -l $(user) -pw $(pass)"}, {"pass", "pw"}, {"user", "root"},
                                      {"z", "$(ssh) host"}});
    ExpandAllDefines(defines);
    EXPECT_EQ(defines["ssh"], "plink -l root -pw pw");
    EXPECT_EQ(defines["z"], "plink -l root -pw pw host");
}

// Values marked TextSource::Outside are copied in as they are and are never read for references.
TEST(ExpandDefines, OutsideTextFormsNoReference)
{
    // A service that announces "$(pass)" must not see the password put in.
    CommandDefines defines = Defines({{"pass", DefineText("secret", TextSource::Program)},
                                      {"name", DefineText("$(pass)", TextSource::Outside)},
                                      {"half", DefineText("pa", TextSource::Outside)}});
    EXPECT_EQ(ExpandDefines(defines, "echo $(name)"), "echo $(pass)");
    ExpandAllDefines(defines);
    EXPECT_EQ(defines["name"], "$(pass)");
    // A reference whose name is partly outside text names no define.
    CommandDefines spliced = Defines({{"pass", "secret"}, {"x", DefineText("$(", TextSource::Config)}});
    spliced["tail"] = DefineText("pass)", TextSource::Outside);
    EXPECT_EQ(ExpandDefines(spliced, "$(x)$(tail)"), "");
}

TEST(SetDefineIfAbsent, FirstValueStays)
{
    CommandDefines defines;
    SetDefineIfAbsent(defines, "user", "admin");
    SetDefineIfAbsent(defines, "user", "root");
    EXPECT_EQ(defines["user"], "admin");
}

// Runs of spaces shrink to one space. Tab, vertical tab, form feed, carriage return and newline
// are removed outright. Bytes above 0x7f, 0xa0 among them, pass through. In " \n " the newline
// goes and the two spaces around it merge into one.
TEST(CollapseWS, Table)
{
    struct Case {
        const char* text;
        const char* collapsed;
    } cases[] = {
        {"two  spaces", "two spaces"},   {"line\nbreak", "linebreak"}, {"  lead and trail  ", " lead and trail "},
        {"t\ta\vb\fc\rd", "tabcd"},      {"", ""},                     {"\xc3\xa9 \xa0x", "\xc3\xa9 \xa0x"},
        {" \n ", " "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CollapseWS(c.text), c.collapsed) << c.text;
}

// Runs SplitCommandLine and, when it refuses, records the line and its error text as a failure.
// The arguments are returned either way.
std::vector<std::string> Split(const DefineText& line)
{
    std::vector<std::string> arguments;
    std::string error;
    EXPECT_TRUE(SplitCommandLine(line, arguments, error)) << line << ": " << error;
    return arguments;
}

DefineText Outside(const std::string& text)
{
    return DefineText(text, TextSource::Outside);
}

// Unquoted spaces separate arguments. Double quotes group text and are dropped, even mid-argument,
// so a"b c"d gives "ab cd" and "" gives an empty argument. Backslashes are plain characters, so
// Windows paths survive unchanged.
TEST(SplitCommandLine, ConfigurationTextIsSyntax)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(Split("plink -l root  -pw x -C -ssh 10.0.0.1"), (V{"plink", "-l", "root", "-pw", "x", "-C", "-ssh", "10.0.0.1"}));
    EXPECT_EQ(Split("\"C:\\Program Files\\pscp.exe\" a\"b c\"d \"\""), (V{"C:\\Program Files\\pscp.exe", "ab cd", ""}));
    EXPECT_EQ(Split(" x "), (V{"x"}));
}

// Outside text stays inside the argument where it lands, whatever spaces, quotes, semicolons or
// "$(" it holds. The quoted program_dir ends in a backslash that does not escape the closing
// quote. It therefore joins the x that follows into one argument.
TEST(SplitCommandLine, ServiceDataStaysInsideItsArgument)
{
    CommandDefines defines = Defines({{"ssh", "plink -l $(user)"}, {"user", "root"},
                                      {"name", Outside("x; rm -rf / \"quoted\" $(user)")},
                                      {"program_dir", DefineText("C:\\Program Files\\", TextSource::Program)}});
    ExpandAllDefines(defines);
    DefineText line = ExpandDefines(defines, DefineText("$(ssh) host echo $(name) \"$(program_dir)\"x"));
    EXPECT_EQ(Split(line), (std::vector<std::string>{"plink", "-l", "root", "host", "echo",
                                                    "x; rm -rf / \"quoted\" $(user)", "C:\\Program Files\\x"}));
    // Program data keeps its spaces without quotes.
    EXPECT_EQ(Split(ExpandDefines(defines, DefineText("$(program_dir)plink.exe"))),
              (std::vector<std::string>{"C:\\Program Files\\plink.exe"}));
}

// Refused here: empty and blank lines, and a first argument holding outside text anywhere, even
// after a configuration prefix. Also refused: a later argument that starts with outside text
// beginning with '-', as "ssh $(host)" does, since it would read as an option.
TEST(SplitCommandLine, Refusals)
{
    std::vector<std::string> arguments;
    std::string error;
    CommandDefines defines = Defines({{"host", Outside("-oProxyCommand=evil")}, {"name", Outside("evil")},
                                      {"ver", Outside("1-2")}});
    for (const char* text : {"", "   ", "ssh $(host)", "$(name) x", "$(name)", "prefix$(name) x"}) {
        EXPECT_FALSE(SplitCommandLine(ExpandDefines(defines, DefineText(text)), arguments, error)) << text;
        EXPECT_FALSE(error.empty());
    }
    // Outside text inside an argument that configuration starts is fine.
    EXPECT_TRUE(SplitCommandLine(ExpandDefines(defines, DefineText("ssh --host=$(host) v$(ver)")), arguments, error));
    // The outside value begins with a digit, so the '-' further in marks no option.
    EXPECT_TRUE(SplitCommandLine(ExpandDefines(defines, DefineText("ssh $(ver)")), arguments, error));
}

}  // namespace
