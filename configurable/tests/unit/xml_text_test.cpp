// Text escaping, names and the writer's layout.
#include <sstream>

#include <gtest/gtest.h>

#include "test_streams.h"
#include "xml_string.h"
#include "xml_writer.h"

namespace {

using namespace std::string_literals;

std::string Written(const std::string& plain)
{
    std::ostringstream out;
    XMLString(plain).Write(out);
    return out.str();
}

// What a reader made of the text, the state it left the stream in and what
// it left unread: the same whichever way the text is read.
template <class Value>
std::string ReadAs(const std::string& text)
{
    std::string first_left;
    std::string first_value;
    for (Reading reading : {Reading::kWhole, Reading::kOneAtATime, Reading::kTied}) {
        TestInput input(text, reading);
        Value value;
        value.Read(input.in());
        std::string left = std::to_string(input.in().rdstate()) + ":";
        input.in().clear();
        for (int c; (c = input.in().get()) != std::char_traits<char>::eof();) left.push_back(static_cast<char>(c));
        if (reading == Reading::kWhole) {
            first_left = left;
            first_value = value;
        } else {
            EXPECT_EQ(value, first_value) << text;
            EXPECT_EQ(left, first_left) << text;
        }
    }
    return first_value;
}

std::string Read(const std::string& text)
{
    return ReadAs<XMLString>(text);
}

std::string WrittenName(const std::string& name)
{
    std::ostringstream out;
    XMLName(name).Write(out);
    return out.str();
}

std::string ReadName(const std::string& text)
{
    return ReadAs<XMLName>(text);
}

struct EscapeCase {
    const char* plain;
    const char* written;
};

// Writing the plain text gives the written one, and reading it back gives the
// plain text again.
const EscapeCase kEscapes[] = {
    {"hello with spaces", "hello with spaces"},
    {"<", "&lt;"},
    {">", "&gt;"},
    {"\"", "&quot;"},
    {"&", "&amp;"},
    {"'", "&apos;"},
    {"&begin", "&amp;begin"},
    {"goodbye & &query;", "goodbye &amp; &query;"},
    {"tricky&", "tricky&amp;"},
    {"'lots of stuff '\"<>& to do", "&apos;lots of stuff &apos;&quot;&lt;&gt;&amp; to do"},
    {"&junk;", "&junk;"},
    {"&;", "&amp;;"},
    {"This is a 'comment' with a \"quote\"", "This is a &apos;comment&apos; with a &quot;quote&quot;"},
    // A predefined entity in the plain text must not be decoded on the way back.
    {"&lt;", "&amp;lt;"},
    {"a&amp;b", "a&amp;amp;b"},
    {"&quot;&apos;&gt;", "&amp;quot;&amp;apos;&amp;gt;"},
    {"&#65;", "&#65;"},
    // An entity ends at the first ';' and holds no '&' or blank.
    {"&&x;", "&amp;&x;"},
    {"&a&b;", "&amp;a&b;"},
    {"&a b;x;", "&amp;a b;x;"},
    {"&&&;", "&amp;&amp;&amp;;"},
};

TEST(XMLStringTest, WritesAndReadsBack)
{
    for (const EscapeCase& c : kEscapes) {
        EXPECT_EQ(Written(c.plain), c.written) << c.plain;
        EXPECT_EQ(Read(std::string("\"") + c.written + "\""), c.plain) << c.written;
    }
}

TEST(XMLStringTest, ReadsUpToMarkupAndQuotes)
{
    const struct {
        const char* input;
        const char* read;
    } cases[] = {
        {"Read up to tag </end_tag>", "Read up to tag"},
        {"<tag> the tag prevents reading anything", ""},
        {"\"A quoted 'string'\"", "A quoted 'string'"},
        {"'A quoted \"string\"'", "A quoted \"string\""},
        {"A quoted \"string\"", "A quoted"},
        {"A quoted 'string'", "A quoted"},
        {"'A quoted' string", "A quoted"},
        {"\"A quoted\" string", "A quoted"},
        {"AttrName='AttrValue'", "AttrName="},
        {"a & b", "a & b"},
        {"  inner   space kept  ", "inner   space kept"},
        {"1 &lt; 2 &query; &#65;", "1 < 2 &query; &#65;"},
        {"\"  kept  \"", "  kept  "},
        {"\"ends at < early", "ends at "},
        {"x&lt", "x&lt"},
        {"&amp&lt;", "&amp<"},
    };
    for (const auto& c : cases) EXPECT_EQ(Read(c.input), c.read) << c.input;
    // Longer than the readers take in one run.
    const std::string long_text = std::string(100, 'x') + " &amp; " + std::string(100, 'y');
    EXPECT_EQ(Read(long_text + "  </z>"), std::string(100, 'x') + " & " + std::string(100, 'y'));
    EXPECT_EQ(Read("'" + long_text + "'"), std::string(100, 'x') + " & " + std::string(100, 'y'));
}

// The characters a standard XML reader finds in a written text: UTF-8
// sequences decoded, the references the writer keeps decoded, every other
// '&' (written "&amp;") a character of its own.
TEST(XMLTextTest, ReadsTheCharactersOfTheWrittenText)
{
    using xmltext::Fault;
    const struct {
        std::string text;
        Fault fault;
        std::u32string characters;
    } cases[] = {
        {"", Fault::kNone, U""},
        {"Z\xc3\xbcrich \xe2\x82\xac\xf0\x9f\x8c\x8d", Fault::kNone, U"Z\u00fcrich \u20ac\U0001F30D"},
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", Fault::kNone, U"\uFFFF\U0010FFFF"},
        {"&#233;&#xE9;&#xe9;&#0000065;", Fault::kNone, U"\u00e9\u00e9\u00e9A"},
        {"&#27;&#0;&#xD800;&#x110000;", Fault::kNone, std::u32string({0x1b, 0, 0xd800, 0x110000})},
        {"&#99999999999999999999999;&#xFFFFFFFFFFFFFFFFFFFF;", Fault::kNone, std::u32string({0x110000, 0x110000})},
        // Not references: the '&' is written "&amp;".
        {"a & b &#65 &;", Fault::kNone, U"a & b &#65 &;"},
        {"&&#65;", Fault::kNone, U"&A"},
        {"&lt;&#65;", Fault::kNone, U"&lt;A"},
        {"&#65&#66;", Fault::kNone, U"&#65B"},
        // Kept as written, so a reader looks for an entity that XML does not define.
        {"a&junk;", Fault::kUndefinedEntity, U"a"},
        {"&query;", Fault::kUndefinedEntity, U""},
        {"&#x;", Fault::kUndefinedEntity, U""},
        {"&#X41;", Fault::kUndefinedEntity, U""},
        {"&#6a;", Fault::kUndefinedEntity, U""},
        {"&#x-1;", Fault::kUndefinedEntity, U""},
        // Bytes that are not UTF-8.
        {"caf\xe9\xff", Fault::kNotUTF8, U"caf"},
        {"\x80", Fault::kNotUTF8, U""},
        {"a\xbf", Fault::kNotUTF8, U"a"},
        {"\xc0\xaf", Fault::kNotUTF8, U""},
        {"\xc1\xbf", Fault::kNotUTF8, U""},
        {"\xe0\x80\xaf", Fault::kNotUTF8, U""},
        {"\xf0\x80\x80\xaf", Fault::kNotUTF8, U""},
        {"\xed\xa0\x80", Fault::kNotUTF8, U""},
        {"\xed\xbf\xbf", Fault::kNotUTF8, U""},
        {"\xf4\x90\x80\x80", Fault::kNotUTF8, U""},
        {"\xf8\x88\x80\x80\x80", Fault::kNotUTF8, U""},
        {"\xc3", Fault::kNotUTF8, U""},
        {"x\xe2\x82", Fault::kNotUTF8, U"x"},
        {"\xe2\x82x", Fault::kNotUTF8, U""},
    };
    for (const auto& c : cases) {
        std::u32string characters = U"stale";
        EXPECT_EQ(xmltext::ReadCharacters(c.text, characters), c.fault) << c.text;
        EXPECT_EQ(characters, c.characters) << c.text;
    }
}

// Text from anywhere written so that a standard XML reader takes it and a
// person can read what it held.
TEST(XMLTextTest, WritesAnyTextReadably)
{
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {"", ""},
        {"Z\xc3\xbcrich \xf0\x9f\x8c\x8d, tab\tand\r\nbreaks", "Z\xc3\xbcrich \xf0\x9f\x8c\x8d, tab\tand\r\nbreaks"},
        {"<\"'>&", "&lt;&quot;&apos;&gt;&amp;"},
        {"&amp; &lt;", "&amp;amp; &amp;lt;"},
        // References: kept when XML allows the character and it shows.
        {"&#233;&#xE9;&#x1F30D;&#10;", "&#233;&#xE9;&#x1F30D;&#10;"},
        {"1a&#27;b", "1a\\u001bb"},
        {"&#0;&#x1;&#xD800;&#xFFFE;&#127;&#x85;", "\\u0000\\u0001\\ud800\\ufffe\\u007f\\u0085"},
        // Anything else is written as it stands.
        {"&#1114112;&#99999999999999999999;", "&amp;#1114112;&amp;#99999999999999999999;"},
        {"&junk; &query_bad; &#x; &#X41;", "&amp;junk; &amp;query_bad; &amp;#x; &amp;#X41;"},
        {"&#65 &", "&amp;#65 &amp;"},
        // Raw characters.
        {"\x1b[2J\x7f", "\\u001b[2J\\u007f"},
        {"\xc2\x85\xef\xbf\xbe\xef\xbf\xbf\xef\xbf\xbd", "\\u0085\\ufffe\\uffff\xef\xbf\xbd"},
        {"a\0b"s, "a\\u0000b"},
        // Bytes that are not UTF-8, one at a time.
        {"1a\xff\xfe" "b", "1a\\xff\\xfeb"},
        {"caf\xe9", "caf\\xe9"},
        {"x\xe2\x82y\xc3", "x\\xe2\\x82y\\xc3"},
        {"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", "\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"\xe2\x82\xe2\x82\xac", "\\xe2\\x82\xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        xmltext::WriteReadable(out, c.text);
        EXPECT_EQ(out.str(), c.written) << c.text;
        std::u32string characters;
        EXPECT_EQ(xmltext::ReadCharacters(out.str(), characters), xmltext::Fault::kNone) << c.text;
    }
}

TEST(XMLTextTest, KnowsTheCharactersXMLAllows)
{
    for (char32_t c : {0x9, 0xA, 0xD, 0x20, 0x7F, 0x85, 0xD7FF, 0xE000, 0xFFFD, 0x10000, 0x10FFFF})
        EXPECT_TRUE(xmltext::IsXMLCharacter(c)) << std::hex << c;
    for (char32_t c : {0x0, 0x1, 0x8, 0xB, 0x1B, 0x1F, 0xD800, 0xDFFF, 0xFFFE, 0xFFFF, 0x110000})
        EXPECT_FALSE(xmltext::IsXMLCharacter(c)) << std::hex << c;
}

TEST(XMLNameTest, ReadsAndWritesByTheNameRules)
{
    for (const char* name : {"name", "&entity_name;", "NIVAR::tag31"}) {
        EXPECT_EQ(WrittenName(name), name);
        EXPECT_EQ(ReadName(name), name);
    }
    EXPECT_EQ(WrittenName("&entity_name;with junk"), "&entity_name;");
    EXPECT_EQ(WrittenName("name with spaces"), "name");
    EXPECT_EQ(WrittenName(".no-name"), "");
    EXPECT_EQ(WrittenName(""), "");

    const struct {
        const char* input;
        const char* read;
    } cases[] = {
        {"&entity_name;with junk", "&entity_name;"},
        {"name attr=\"value\"", "name"},
        {"attr=\"value\"", "attr"},
        {"_na:me/>", "_na:me"},
        {":name<tag>", ":name"},
        {":name-with_dash<>", ":name-with_dash"},
        {".no-name", ""},
        {"<tag>not a name", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadName(c.input), c.read) << c.input;
    EXPECT_EQ(ReadName(std::string(150, 'n') + ";rest"), std::string(150, 'n') + ";");

    // The character that ends a name stays in the stream.
    std::istringstream in("ab/>");
    XMLName name;
    name.Read(in);
    EXPECT_EQ(in.get(), '/');
}

void WriteSample(XMLWriter& writer)
{
    writer.WriteDeclaration();
    writer.StartElement("greeting");
    writer.Text("Hello, world!", true);
    writer.EndElement("greeting");
    writer.StartElement("tag1");
    writer.Attribute("tag1_attr", "tag1_val");
    writer.Attribute("tag1_attr2");
    writer.EndElement("tag1");
    writer.StartElement("tag2");
    writer.StartElement("tag3");
    writer.Attribute("attr");
    writer.Text("Howdy from tag3", true);
    writer.StartElement("NIVAR::tag31");
    writer.Text("this is tag31", true);
    writer.EndElement("NIVAR::tag31");
    writer.EndElement("tag3");
    writer.EndElement("tag2");
    writer.StartElement("tag4");
    writer.Finish();
}

TEST(XMLWriterTest, IndentsWithTabs)
{
    std::ostringstream out;
    XMLWriter writer(out, true);
    WriteSample(writer);
    EXPECT_EQ(out.str(),
              "<?xml version=\"1.0\"?>\n"
              "<greeting>Hello, world!</greeting>\n"
              "<tag1 tag1_attr=\"tag1_val\" tag1_attr2/>\n"
              "<tag2>\n"
              "\t<tag3 attr>Howdy from tag3\n"
              "\t\t<NIVAR::tag31>this is tag31</NIVAR::tag31>\n"
              "\t</tag3>\n"
              "</tag2>\n"
              "<tag4/>\n");
}

TEST(XMLWriterTest, WritesOneLineWithoutIndent)
{
    std::ostringstream out;
    XMLWriter writer(out, false);
    WriteSample(writer);
    EXPECT_EQ(out.str(),
              "<?xml version=\"1.0\"?><greeting>Hello, world!</greeting>"
              "<tag1 tag1_attr=\"tag1_val\" tag1_attr2/><tag2><tag3 attr>Howdy from tag3"
              "<NIVAR::tag31>this is tag31</NIVAR::tag31></tag3></tag2><tag4/>\n");
}

TEST(XMLWriterTest, TextsAreJoinedAndEscapedOnRequest)
{
    std::ostringstream out;
    XMLWriter writer(out, false);
    writer.EndElement("lone");  // first call: no line break, depth stays 0
    writer.Text("a<b", true);
    writer.Text("c<d", false);
    writer.Text("", true);
    writer.StartElement("e");
    writer.Attribute("", "ignored");
    writer.Attribute("v", "\"&x");
    writer.Text("1", true);
    writer.Text("2", true);
    writer.EndElement("e");
    writer.Text("after", true);
    EXPECT_EQ(out.str(), "</lone>a&lt;b c<d<e v=\"&quot;&amp;x\">1 2</e>after");

    // Only an indenting writer shows the line break and the depth: a first
    // end tag starts no line, and the elements after it keep their tabs.
    std::ostringstream indented;
    XMLWriter indenting(indented, true);
    indenting.EndElement("lone");
    indenting.StartElement("e");
    indenting.StartElement("f");
    indenting.EndElement("f");
    indenting.EndElement("e");
    EXPECT_EQ(indented.str(), "</lone>\n<e>\n\t<f/>\n</e>");
}

TEST(XMLIndentTest, ManipulatorSwitchesIndentationPerStream)
{
    std::ostringstream plain, flat;
    EXPECT_TRUE(xml_indent::indenting(plain));
    flat << xml_indent(false);
    EXPECT_FALSE(xml_indent::indenting(flat));
    EXPECT_TRUE(xml_indent::indenting(plain));
    flat << xml_indent(true);
    EXPECT_TRUE(xml_indent::indenting(flat));
    EXPECT_EQ(flat.str(), "");
}

}  // namespace
