// Text escaping, names and the writer's layout.
#include <sstream>

#include <gtest/gtest.h>

#include "xml_string.h"
#include "xml_writer.h"

namespace {

std::string Written(const std::string& plain)
{
    std::ostringstream out;
    XMLString(plain).Write(out);
    return out.str();
}

std::string Read(const std::string& text)
{
    std::istringstream in(text);
    XMLString value;
    value.Read(in);
    return value;
}

std::string WrittenName(const std::string& name)
{
    std::ostringstream out;
    XMLName(name).Write(out);
    return out.str();
}

std::string ReadName(const std::string& text)
{
    std::istringstream in(text);
    XMLName name;
    name.Read(in);
    return name;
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
