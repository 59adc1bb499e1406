// Tokens of the XML tokenizer and of the query-string parser.
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "test_streams.h"
#include "xml_parser.h"

namespace {

// Tokens written as kind (string) (value).
std::string Describe(int kind, const std::string& string, const std::string& value)
{
    // Indexed by the token kind, so the order has to follow XMLParser's kind values from
    // START_ELEMENT to ERROR.
    static const char* const names[] = {"START_ELEMENT", "END_ELEMENT", "ATTRIBUTE",
                                        "ATTRIBUTE_VALUE_PAIR", "STRING", "START_DOC",
                                        "END_DOC", "ERROR"};
    std::string text = names[kind];
    // START_DOC and END_DOC carry no text; an ERROR carries its message as the token string.
    if (kind != XMLParser::START_DOC && kind != XMLParser::END_DOC) text += " (" + string + ")";
    // Only a pair has a value: the text between the quotes.
    if (kind == XMLParser::ATTRIBUTE_VALUE_PAIR) text += " (" + value + ")";
    return text;
}

// Every token up to END_DOC, or up to the second ERROR (the first must stick),
// the same whichever way the input is read.
std::vector<std::string> Tokens(const std::string& input, Reading reading);

// Runs the input through all three reading ways and expects the same tokens from each; answers the
// tokens from the whole buffer.
std::vector<std::string> Tokens(const std::string& input)
{
    const std::vector<std::string> tokens = Tokens(input, Reading::kWhole);
    EXPECT_EQ(Tokens(input, Reading::kOneAtATime), tokens) << "one character at a time: " << input;
    EXPECT_EQ(Tokens(input, Reading::kTied), tokens) << "through get and putback: " << input;
    return tokens;
}

// A fresh parser and stream for each call, so each reading way starts at the beginning of the
// input.
std::vector<std::string> Tokens(const std::string& input, Reading reading)
{
    TestInput input_stream(input, reading);
    XMLParser parser(input_stream.in());
    std::vector<std::string> tokens;
    // The cap of 100 tokens ends the loop if the parser never reaches END_DOC or ERROR.
    for (int i = 0; i < 100; ++i) {
        const int kind = parser.Next();
        tokens.push_back(Describe(kind, parser.GetTokenString(), parser.GetTokenValue()));
        if (kind == XMLParser::END_DOC) break;
        if (kind == XMLParser::ERROR) {
            // An ERROR must repeat on the next call instead of tokenizing on.
            EXPECT_EQ(parser.Next(), XMLParser::ERROR) << "error does not stick: " << input;
            break;
        }
    }
    return tokens;
}

typedef std::vector<std::string> Expected;

TEST(XMLParserTest, WorkedExamples)
{
    // Processing instructions, comments and <!...> declarations give no token. Text is trimmed, so
    // whitespace alone gives an empty STRING. &lt; is decoded, but &query; and &#65; stay as
    // written. An apostrophe splits text in two. An unquoted value runs to the end of the tag. A
    // space before = makes b a bare attribute and the = an error, and nothing after an error is
    // tokenized.
    const struct {
        const char* input;
        Expected tokens;
    } cases[] = {
        {"<tagname attr1 attr2=\"attr value string\">string</tagname>",
         {"START_DOC", "START_ELEMENT (tagname)", "ATTRIBUTE (attr1)",
          "ATTRIBUTE_VALUE_PAIR (attr2) (attr value string)", "STRING (string)",
          "END_ELEMENT (tagname)", "END_DOC"}},
        {"<tagname attr1=\"val1\" attr2='val2' attr3/><tag2></tag2><tag3/>",
         {"START_DOC", "START_ELEMENT (tagname)", "ATTRIBUTE_VALUE_PAIR (attr1) (val1)",
          "ATTRIBUTE_VALUE_PAIR (attr2) (val2)", "ATTRIBUTE (attr3)", "END_ELEMENT (tagname)",
          "START_ELEMENT (tag2)", "END_ELEMENT (tag2)", "START_ELEMENT (tag3)", "END_ELEMENT (tag3)",
          "END_DOC"}},
        {"< badtagname>just some junk</badtagname><goodstuff/>",
         {"START_DOC", "ERROR (Empty XML tag name)"}},
        {"<badtag/ >just some junk",
         {"START_DOC", "START_ELEMENT (badtag)", "ERROR (Invalid XML tag end sequence)"}},
        {"<badendtag>just some junk</badendtag >",
         {"START_DOC", "START_ELEMENT (badendtag)", "STRING (just some junk)",
          "ERROR (Invalid XML tag end sequence)"}},
        {"some string stuff to start with <tag> some tag stuff </tag> end string stuff",
         {"START_DOC", "STRING (some string stuff to start with)", "START_ELEMENT (tag)",
          "STRING (some tag stuff)", "END_ELEMENT (tag)", "STRING (end string stuff)", "END_DOC"}},
        {"<?xml version stuff?><!--comment--><realtag/><!ENTITY name><another/>",
         {"START_DOC", "START_ELEMENT (realtag)", "END_ELEMENT (realtag)", "START_ELEMENT (another)",
          "END_ELEMENT (another)", "END_DOC"}},
        {"<?xml version stuff?><realtag1/><!--<faketag>some stuff in the comment</faketag>-->"
         "<realtag2/><!ENTITY name><realtag3/>",
         {"START_DOC", "START_ELEMENT (realtag1)", "END_ELEMENT (realtag1)", "START_ELEMENT (realtag2)",
          "END_ELEMENT (realtag2)", "START_ELEMENT (realtag3)", "END_ELEMENT (realtag3)", "END_DOC"}},
        {"<realtag1>{document type information}</realtag1>   {some more doctype stuff}   ",
         {"START_DOC", "START_ELEMENT (realtag1)", "STRING ({document type information})",
          "END_ELEMENT (realtag1)", "STRING ({some more doctype stuff})", "END_DOC"}},
        {"<?xml version=\"1.0\"?>\n<a/>",
         {"START_DOC", "STRING ()", "START_ELEMENT (a)", "END_ELEMENT (a)", "END_DOC"}},
        {"<a>it's</a>",
         {"START_DOC", "START_ELEMENT (a)", "STRING (it)", "STRING (s)", "END_ELEMENT (a)", "END_DOC"}},
        {"<a>1 &lt; 2 &query; &#65;</a>",
         {"START_DOC", "START_ELEMENT (a)", "STRING (1 < 2 &query; &#65;)", "END_ELEMENT (a)",
          "END_DOC"}},
        {"<a b = 'c'>",
         {"START_DOC", "START_ELEMENT (a)", "ATTRIBUTE (b)", "ERROR (Empty XML tag name)"}},
        {"<a b=c d>", {"START_DOC", "START_ELEMENT (a)", "ATTRIBUTE_VALUE_PAIR (b) (c d)", "END_DOC"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Tokens(c.input), c.tokens) << c.input;
}

TEST(XMLParserTest, EndOfInputAndFaults)
{
    // Input that ends inside a tag, an attribute, a quoted value or a comment ends the document
    // without an error and drops the unfinished token, while unfinished text is still given.
    // &query_item; passes through as text or as an attribute name, and an empty <!> is skipped.
    const struct {
        const char* input;
        Expected tokens;
    } cases[] = {
        {"", {"START_DOC", "END_DOC"}},
        {"<a", {"START_DOC", "END_DOC"}},
        {"<a b", {"START_DOC", "START_ELEMENT (a)", "END_DOC"}},
        {"<a b=\"unfinished", {"START_DOC", "START_ELEMENT (a)", "END_DOC"}},
        {"<a>text to the end", {"START_DOC", "START_ELEMENT (a)", "STRING (text to the end)", "END_DOC"}},
        {"</", {"START_DOC", "END_DOC"}},
        {"</>", {"START_DOC", "ERROR (Empty XML tag name)"}},
        {"<!-- never closed", {"START_DOC", "END_DOC"}},
        {"a > b", {"START_DOC", "STRING (a)", "ERROR (Invalid '>' character outside XML tags)"}},
        {"<a <b>", {"START_DOC", "START_ELEMENT (a)", "ERROR (Cannot start new element inside start tag)"}},
        {"<a/x>", {"START_DOC", "START_ELEMENT (a)", "ERROR (Invalid XML tag end sequence)"}},
        {"<!>x", {"START_DOC", "STRING (x)", "END_DOC"}},
        {"<a>&query_item;</a>",
         {"START_DOC", "START_ELEMENT (a)", "STRING (&query_item;)", "END_ELEMENT (a)", "END_DOC"}},
        {"<a &query_item;/>",
         {"START_DOC", "START_ELEMENT (a)", "ATTRIBUTE (&query_item;)", "END_ELEMENT (a)", "END_DOC"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Tokens(c.input), c.tokens) << c.input;
}

TEST(XMLParserTest, ErrorSticksUntilCleared)
{
    std::istringstream in("< bad><good/>");
    XMLParser parser(in);
    // The first Next gives START_DOC, before any token from the input.
    EXPECT_EQ(parser.Next(), XMLParser::START_DOC);
    EXPECT_EQ(parser.Next(), XMLParser::ERROR);
    // The tokenizer error also sets failbit on the input stream.
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(parser.Next(), XMLParser::ERROR);
    // ClearError lets tokenizing go on from where it stopped, after "< ". The rest of the bad tag
    // then comes as text, and its '>' as a new error.
    parser.ClearError();
    EXPECT_EQ(parser.Next(), XMLParser::STRING);
    EXPECT_EQ(parser.GetTokenString(), "bad");
    EXPECT_EQ(parser.Next(), XMLParser::ERROR);
    EXPECT_EQ(parser.GetTokenString(), "Invalid '>' character outside XML tags");
    parser.ClearError();
    EXPECT_EQ(parser.Next(), XMLParser::START_ELEMENT);
    EXPECT_EQ(parser.GetTokenString(), "good");
}

TEST(XMLParserTest, MarkRewindAndPutBackReplayWithoutReading)
{
    std::istringstream in("<a><b>1</b></a>");
    XMLParser parser(in);
    // Before the first Next, the current token already reads as START_DOC.
    EXPECT_EQ(parser.GetCurrToken(), XMLParser::START_DOC);
    parser.Next();
    parser.Next();
    // Mark records the current token, the start of a, as the place Rewind returns to.
    parser.Mark();  // at <a>
    EXPECT_EQ(parser.Next(), XMLParser::START_ELEMENT);
    EXPECT_EQ(parser.Next(), XMLParser::STRING);
    // PutBack steps back one token, so b's start is current again and the next Next repeats
    // STRING.
    parser.PutBack();
    EXPECT_EQ(parser.GetCurrToken(), XMLParser::START_ELEMENT);
    EXPECT_EQ(parser.Next(), XMLParser::STRING);
    EXPECT_EQ(parser.GetTokenString(), "1");
    // Rewind makes the marked token current again.
    parser.Rewind();
    EXPECT_EQ(parser.GetTokenString(), "a");
    // SkipElement from a's start consumes everything through the matching end and leaves that
    // END_ELEMENT current.
    EXPECT_EQ(parser.SkipElement(), XMLParser::END_ELEMENT);
    EXPECT_EQ(parser.GetTokenString(), "a");
    EXPECT_EQ(parser.Next(), XMLParser::END_DOC);
    // END_DOC repeats on further calls.
    EXPECT_EQ(parser.Next(), XMLParser::END_DOC);

    // A position of one's own survives a later Mark.
    parser.Rewind();
    // A Position taken with GetPosition stays valid after a later Mark, and SetPosition returns to
    // it.
    const XMLParser::Position at_a = parser.GetPosition();
    parser.Next();
    parser.Mark();
    parser.SetPosition(at_a);
    EXPECT_EQ(parser.GetTokenString(), "a");
    EXPECT_EQ(parser.Next(), XMLParser::START_ELEMENT);
    EXPECT_EQ(parser.GetTokenString(), "b");
}

TEST(XMLParserTest, SkipElementGoesPastErrorsAndNesting)
{
    // The bad tag "< x" inside b and the stray '>' inside a are passed over; SkipElement stops at
    // a's end.
    std::istringstream in("<a><b>< x</b><c/>>junk</a><next/>");
    XMLParser parser(in);
    parser.Next();
    EXPECT_EQ(parser.Next(), XMLParser::START_ELEMENT);
    EXPECT_EQ(parser.SkipElement(), XMLParser::END_ELEMENT);
    EXPECT_EQ(parser.GetTokenString(), "a");
    EXPECT_EQ(parser.Next(), XMLParser::START_ELEMENT);
    EXPECT_EQ(parser.GetTokenString(), "next");

    // Deep nesting is skipped without recursion.
    std::string deep;
    // A hundred thousand unclosed elements; the input ends first, so SkipElement answers END_DOC.
    for (int i = 0; i < 100000; ++i) deep += "<n>";
    std::istringstream deep_in("<top>" + deep);
    XMLParser deep_parser(deep_in);
    deep_parser.Next();
    deep_parser.Next();
    EXPECT_EQ(deep_parser.SkipElement(), XMLParser::END_DOC);
}

// Reading from a buffer that fails every time it is asked for more.
class BrokenBuffer : public std::streambuf {
protected:
    // std::istream catches what underflow throws and sets badbit; it rethrows only if badbit is in
    // its exceptions mask, which is not set here.
    int_type underflow() override { throw std::runtime_error("device gone"); }
};

TEST(XMLParserTest, StreamFailureIsAnErrorWithoutText)
{
    BrokenBuffer buffer;
    std::istream in(&buffer);
    XMLParser parser(in);
    parser.Next();
    // The failed read is an ERROR with no message text.
    EXPECT_EQ(parser.Next(), XMLParser::ERROR);
    EXPECT_EQ(parser.GetTokenString(), "");
    // After such a failure, SkipElement ends at END_DOC.
    EXPECT_EQ(parser.SkipElement(), XMLParser::END_DOC);
}

// Query-string tokens, written as the kind and, except for start and end, the token string in
// parentheses.
std::vector<std::string> QueryTokens(const std::string& text)
{
    // Indexed by token kind, so this order has to follow XMLQueryStringParser's kind values.
    static const char* const names[] = {"QUERY", "QUERY_CONTEXT", "QUERY_CHANGES",
                                        "QUERY_CHANGES_CONTEXT", "QUERY_DOCTYPE",
                                        "QUERY_DOCTYPE_CONTEXT", "STRING", "DOCTYPE",
                                        "START_STRING", "END_STRING", "ERROR"};
    XMLQueryStringParser parser(text);
    std::vector<std::string> tokens;
    // The cap of 50 ends the loop if END_STRING never comes.
    for (int i = 0; i < 50; ++i) {
        const int kind = parser.Next();
        std::string token = names[kind];
        if (kind != XMLQueryStringParser::START_STRING && kind != XMLQueryStringParser::END_STRING)
            token += " (" + parser.GetTokenString() + ")";
        tokens.push_back(token);
        if (kind == XMLQueryStringParser::END_STRING) break;
    }
    return tokens;
}

TEST(XMLQueryStringParserTest, WorkedExamples)
{
    // A braced text is DOCTYPE, without its braces, only when the braces span the whole string.
    // The short forms &query;, &query_changes; and &query_doctype; give the context kinds. An
    // entity beginning &query that matches no form is ERROR, while one without a closing
    // semicolon, or spelled &Query;, stays plain text.
    const struct {
        const char* text;
        Expected tokens;
    } cases[] = {
        {"&query_item;", {"START_STRING", "QUERY (&query_item;)", "END_STRING"}},
        {"This is a &query_item; string",
         {"START_STRING", "STRING (This is a )", "QUERY (&query_item;)", "STRING ( string)", "END_STRING"}},
        {"This isn't", {"START_STRING", "STRING (This isn't)", "END_STRING"}},
        {"&query; at the beginning",
         {"START_STRING", "QUERY_CONTEXT (&query;)", "STRING ( at the beginning)", "END_STRING"}},
        {"at the end &query_changes_context;",
         {"START_STRING", "STRING (at the end )", "QUERY_CHANGES_CONTEXT (&query_changes_context;)",
          "END_STRING"}},
        {"an illegal &query string", {"START_STRING", "STRING (an illegal &query string)", "END_STRING"}},
        {"&query_changes_item; and then an error &query_junk; query",
         {"START_STRING", "QUERY_CHANGES (&query_changes_item;)", "STRING ( and then an error )",
          "ERROR (&query_junk;)", "STRING ( query)", "END_STRING"}},
        {"{doctype information}", {"START_STRING", "DOCTYPE (doctype information)", "END_STRING"}},
        {"begin {doctype information}",
         {"START_STRING", "STRING (begin {doctype information})", "END_STRING"}},
        {"{doctype information} end",
         {"START_STRING", "STRING ({doctype information} end)", "END_STRING"}},
        {"", {"START_STRING", "END_STRING"}},
        {"{}", {"START_STRING", "DOCTYPE ()", "END_STRING"}},
        {"{", {"START_STRING", "STRING ({)", "END_STRING"}},
        {"&query_context;&query_changes;&query_doctype;&query_doctype_context;&query_doctype_item;"
         "&Query;&querying;&query junk;",
         {"START_STRING", "QUERY_CONTEXT (&query_context;)", "QUERY_CHANGES_CONTEXT (&query_changes;)",
          "QUERY_DOCTYPE_CONTEXT (&query_doctype;)", "QUERY_DOCTYPE_CONTEXT (&query_doctype_context;)",
          "QUERY_DOCTYPE (&query_doctype_item;)", "STRING (&Query;)", "ERROR (&querying;)",
          "ERROR (&query junk;)", "END_STRING"}},
    };
    for (const auto& c : cases) EXPECT_EQ(QueryTokens(c.text), c.tokens) << c.text;
}

TEST(XMLQueryStringParserTest, PutBackRepeatsTheToken)
{
    // PutBack repeats the last token on the next Next, whether it is START_STRING, a query or
    // END_STRING, and END_STRING also repeats by itself.
    XMLQueryStringParser parser("a&query;b");
    EXPECT_EQ(parser.Next(), XMLQueryStringParser::START_STRING);
    parser.PutBack();
    EXPECT_EQ(parser.Next(), XMLQueryStringParser::START_STRING);
    EXPECT_EQ(parser.Next(), XMLQueryStringParser::STRING);
    EXPECT_EQ(parser.Next(), XMLQueryStringParser::QUERY_CONTEXT);
    parser.PutBack();
    EXPECT_EQ(parser.Next(), XMLQueryStringParser::QUERY_CONTEXT);
    EXPECT_EQ(parser.GetTokenString(), "&query;");
    EXPECT_EQ(parser.Next(), XMLQueryStringParser::STRING);
    EXPECT_EQ(parser.GetTokenString(), "b");
    EXPECT_EQ(parser.Next(), XMLQueryStringParser::END_STRING);
    EXPECT_EQ(parser.Next(), XMLQueryStringParser::END_STRING);
    parser.PutBack();
    EXPECT_EQ(parser.Next(), XMLQueryStringParser::END_STRING);
}

}  // namespace
