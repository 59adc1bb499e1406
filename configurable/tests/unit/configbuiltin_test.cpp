// Float, double, integer, bool and string leaves and the read-only proxy.
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "configbuiltin.h"
#include "test_tree.h"

namespace {

// Returns what write_type prints for the element, the type text that TypeTexts compares against
// strings such as "float:0;-5...5".
std::string TypeOf(Configurable& element)
{
    std::ostringstream out;
    element.write_type(out);
    return out.str();
}

// What reading one value text does: the error text and whether the input
// stream was left failed.
struct ReadResult {
    std::string error;
    bool failed;
};

// Feeds one text straight to read_value with no XML request around it, so the tests see the raw
// error text and the stream's fail bit; the error string holds only what read_value wrote, and is
// empty on success.
ReadResult ReadText(Configurable& element, const std::string& text)
{
    std::istringstream in(text);
    std::ostringstream err;
    element.read_value(in, err);
    return {err.str(), in.fail()};
}

// Builds a two-leaf tree named TestDoc so that one request string sets both a float and a double.
// The ranged constructor gives both leaves the same limits with the last flag false, which
// RangesClampOrRefuse shows means clamping rather than throwing.
struct TestDoc {
    ConfigurableComposite root{"TestDoc"};
    ConfigurableFloat real_float;
    ConfigurableDouble real_double;
    TestDoc() : real_float("Float", 0), real_double("Double", 0) { Add(); }
    TestDoc(float minimum, float maximum)
        : real_float("Float", 0, minimum, maximum, false), real_double("Double", 0, minimum, maximum, false)
    {
        Add();
    }
    // The leaves are members of this struct and are added by address, so the composite refers to
    // these members.
    void Add()
    {
        root.add_child(&real_float);
        root.add_child(&real_double);
    }
};

TEST(ConfigBuiltinTest, FloatAndDoubleReadNumbersAndSpecialWords)
{
    // Each row reads one request into an unranged document and a ranged one (-5.5...5.5).
    // Infinities clamp to the bounds, so "inf" becomes 5.5 and "-inf" becomes -5.5, while "nan"
    // passes the range untouched and "junk" is expected to leave nan in the float.
    const struct {
        const char* request;
        const char* real_float;
        const char* real_double;
        const char* clamped_float;
        const char* clamped_double;
    } rows[] = {
        {"<TestDoc><Float>1.2</Float><Double>3.4</Double></TestDoc>", "1.2", "3.4", "1.2", "3.4"},
        {"<TestDoc><Float>3.4</Float><Double>inf</Double></TestDoc>", "3.4", "inf", "3.4", "5.5"},
        {"<TestDoc><Float>inf</Float><Double>4.5</Double></TestDoc>", "inf", "4.5", "5.5", "4.5"},
        {"<TestDoc><Float>3.4</Float><Double>-inf</Double></TestDoc>", "3.4", "-inf", "3.4", "-5.5"},
        {"<TestDoc><Float>-inf</Float><Double>4.5</Double></TestDoc>", "-inf", "4.5", "-5.5", "4.5"},
        {"<TestDoc><Float>3.4</Float><Double>nan</Double></TestDoc>", "3.4", "nan", "3.4", "nan"},
        {"<TestDoc><Float>nan</Float><Double>4.5</Double></TestDoc>", "nan", "4.5", "nan", "4.5"},
        {"<TestDoc><Float>junk</Float><Double>4.5</Double></TestDoc>", "nan", "4.5", "nan", "4.5"},
    };
    TestDoc plain;
    TestDoc ranged(-5.5f, 5.5f);
    for (const auto& row : rows) {
        // Only the plain document's reply is kept: the check below requires an Error element in it
        // exactly for the row whose request contains junk.
        const std::string reply = Request(plain.root, row.request, false);
        Request(ranged.root, row.request, false);
        EXPECT_EQ(ValueOf(plain.real_float), row.real_float) << row.request;
        EXPECT_EQ(ValueOf(plain.real_double), row.real_double) << row.request;
        EXPECT_EQ(ValueOf(ranged.real_float), row.clamped_float) << row.request;
        EXPECT_EQ(ValueOf(ranged.real_double), row.clamped_double) << row.request;
        EXPECT_EQ(reply.find("Error") != std::string::npos, std::string(row.request).find("junk") != std::string::npos);
    }
    // The exact error element expected: the Param attribute is the leaf's name and the text is the
    // float read message.
    EXPECT_EQ(Request(plain.root, "<TestDoc><Float>junk</Float></TestDoc>", false),
              "<Error Param=\"Float\">unable to read float</Error>");
}

TEST(ConfigBuiltinTest, FloatReadErrors)
{
    ConfigurableFloat real("x", 0);
    ConfigurableDouble wide("y", 0);
    // Every case reuses one leaf, so a refused text is expected to keep the value from the case
    // before. "1.5abc" stores 1.5 and leaves the tail unread; then "+inf", "INF", "Infinity" and
    // "1e39" each report an error but keep 1.5. The stream is left failed only for empty or blank
    // input; the refused words report their error without a failed stream.
    const struct {
        const char* text;
        const char* value;
        const char* error;
        bool failed;
    } cases[] = {
        {"1.5abc", "1.5", "", false},
        {"+inf", "1.5", "unable to read float", false},
        {"INF", "1.5", "unable to read float", false},
        {"Infinity", "1.5", "unable to read float", false},
        {"1e39", "1.5", "unable to read float", false},  // too large for a float
        {"", "1.5", "unable to read float", true},
        {"   ", "1.5", "unable to read float", true},
        {"-2.5e-3", "-0.0025", "", false},
    };
    for (const auto& c : cases) {
        const ReadResult result = ReadText(real, c.text);
        EXPECT_EQ(ValueOf(real), c.value) << c.text;
        EXPECT_EQ(result.error, c.error) << c.text;
        EXPECT_EQ(result.failed, c.failed) << c.text;
    }
    // The double accepts 1e39, which the float refused, and writes it back as "1e+39" in the
    // default stream form.
    EXPECT_EQ(ReadText(wide, "1e39").error, "");
    EXPECT_EQ(ValueOf(wide), "1e+39");
    EXPECT_EQ(ReadText(wide, "nope").error, "unable to read double");

    // A stream that failed already is left alone.
    std::istringstream failed("2");
    // Sets failbit before the call. The checks below expect read_value to change nothing and write
    // no error, so the value stays the one from the last case.
    failed.setstate(std::ios_base::failbit);
    std::ostringstream err;
    real.read_value(failed, err);
    EXPECT_EQ(ValueOf(real), "-0.0025");
    EXPECT_EQ(err.str(), "");
}

TEST(ConfigBuiltinTest, NumbersUseTheDefaultStreamFormat)
{
    ConfigurableDouble number("n", 0);
    // Expectations follow the default ostream format of six significant digits, so 1234567 becomes
    // "1.23457e+06", and a negative NaN is written without its sign as "nan".
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {3.4, "3.4"},
        {1234567, "1.23457e+06"},
        {0, "0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) {
        number.set_value(c.value);
        EXPECT_EQ(ValueOf(number), c.text);
    }
}

TEST(ConfigBuiltinTest, RangesClampOrRefuse)
{
    // With the last flag true, an out-of-range set_value throws range_error instead of clamping.
    // The change mark is cleared first so the checks can show that the refused 7 neither stores
    // nor marks anything.
    ConfigurableFloat refusing("r", 0, -5, 5, true);
    refusing.set_changed(false);
    try {
        refusing.set_value(7);
        FAIL() << "no range error";
    } catch (const std::range_error& error) {
        EXPECT_STREQ(error.what(), "ConfigurableFloat: range error");
    }
    EXPECT_EQ(refusing.value(), 0.0f);
    EXPECT_FALSE(refusing.has_changed());
    // NaN is expected to be stored despite the -5...5 range, and to mark a change.
    refusing.set_value(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(refusing.value()));
    EXPECT_TRUE(refusing.has_changed());
    // A NaN never equals the stored value.
    refusing.set_changed(false);
    refusing.set_value(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(refusing.has_changed());

    ConfigurableDouble refusing_double("d", 0, -1, 1, true);
    EXPECT_THROW(refusing_double.set_value(-2), std::range_error);

    // Integer reads clamp into 0...115200 instead of refusing, so "200000" gives 115200 and "-3"
    // gives 0. Numbers beyond int, "3000000000" and "2147483648", are refused and keep the prior
    // 0, and "12abc" reads 12. Each refusal here is expected to fail the stream, unlike the
    // float's refused words.
    ConfigurableInteger baud("sonicbaud", 57600, 0, 115200);
    const struct {
        const char* text;
        int value;
        const char* error;
    } cases[] = {
        {"200000", 115200, ""},
        {"-3", 0, ""},
        {"3000000000", 0, "unable to read integer"},
        {"2147483648", 0, "unable to read integer"},
        {"12abc", 12, ""},
        {"abc", 12, "unable to read integer"},
    };
    for (const auto& c : cases) {
        const ReadResult result = ReadText(baud, c.text);
        EXPECT_EQ(baud.value(), c.value) << c.text;
        EXPECT_EQ(result.error, c.error) << c.text;
        EXPECT_EQ(result.failed, !result.error.empty()) << c.text;
    }
    ConfigurableInteger full("n", 0);
    // The lowest int reads without error; the expected value is spelled -2147483647 - 1 because
    // the literal 2147483648 does not fit in int.
    EXPECT_EQ(ReadText(full, "-2147483648").error, "");
    EXPECT_EQ(full.value(), -2147483647 - 1);
    // A third constructor argument alone gives a minimum with no maximum, so -9 clamps up to 1.
    ConfigurableInteger floor("m", 5, 1);
    floor.set_value(-9);
    EXPECT_EQ(floor.value(), 1);
}

TEST(ConfigBuiltinTest, TypeTexts)
{
    ConfigurableFloat plain("a", 1.5f);
    ConfigurableFloat ranged("b", 0, -5, 5, false);
    ConfigurableDouble wide("c", 2, -1, 3, true);
    ConfigurableInteger baud("d", 57600, 0, 115200);
    ConfigurableInteger any("e", 5);
    ConfigurableInteger above("f", 5, 0);
    ConfigurableBool flag("g", true);
    ConfigurableString time("h", "00:00:00");
    ConfigurableString text("i", "");
    ConfigurableStringProxyReadOnly proxy("j", &time);
    // Type texts join the kind and the default, then min...max after a semicolon when a range
    // exists. An integer with only a minimum shows the int maximum as its upper bound, an empty
    // string default drops the ":default" part, and the proxy shows "string" without the other
    // leaf's default.
    const struct {
        Configurable* element;
        const char* type;
    } cases[] = {
        {&plain, "float:1.5"},         {&ranged, "float:0;-5...5"}, {&wide, "double:2;-1...3"},
        {&baud, "integer:57600;0...115200"}, {&any, "integer:5"},  {&above, "integer:5;0...2147483647"},
        {&flag, "true|false"},         {&time, "string:00:00:00"},  {&text, "string"},
        {&proxy, "string"},
    };
    for (const auto& c : cases) EXPECT_EQ(TypeOf(*c.element), c.type) << c.element->name();

    ConfigurableComposite root("R");
    root.add_child(&baud);
    // &query_doctype_item; inside an element makes the request reply with that element's type text
    // in braces.
    EXPECT_EQ(Request(root, "<R><d>&query_doctype_item;</d></R>"), "{integer:57600;0...115200}");
}

TEST(ConfigBuiltinTest, BoolAndStringReading)
{
    ConfigurableBool flag("flag", false);
    // The bool accepts only lowercase "true" and "false". "True" and "1" report "invalid bool"
    // without failing the stream and leave the earlier true in place, while empty input fails the
    // stream.
    const struct {
        const char* text;
        bool value;
        const char* error;
        bool failed;
    } cases[] = {
        {"true", true, "", false},   {"True", true, "invalid bool", false}, {"1", true, "invalid bool", false},
        {"false", false, "", false}, {"", false, "unable to read bool", true},
    };
    for (const auto& c : cases) {
        const ReadResult result = ReadText(flag, c.text);
        EXPECT_EQ(flag.value(), c.value) << c.text;
        EXPECT_EQ(result.error, c.error) << c.text;
        EXPECT_EQ(result.failed, c.failed) << c.text;
    }
    EXPECT_EQ(ValueOf(flag), "false");

    ConfigurableString text("text", "x");
    // A string leaf takes the whole remaining text, inner spaces and newlines included.
    EXPECT_EQ(ReadText(text, "a b  c\nd").error, "");
    EXPECT_EQ(text.value(), "a b  c\nd");
    // Empty input is refused with a newline-ended message, and the old value stays.
    const ReadResult empty = ReadText(text, "");
    EXPECT_EQ(empty.error, "unable to read string\n");
    EXPECT_TRUE(empty.failed);
    EXPECT_EQ(text.value(), "a b  c\nd");
    // Eleven bytes with an embedded NUL; the value is expected to stop at the NUL, giving "up to".
    ReadText(text, std::string("up to\0after", 11));
    EXPECT_EQ(text.value(), "up to");

    ConfigurableComposite root("R");
    root.add_child(&text);
    // Through a request, the spaces inside the element text survive as well.
    Request(root, "<R><text>a b  c</text></R>");
    EXPECT_EQ(text.value(), "a b  c");
}

// A limited string refuses overlong texts and control characters and keeps
// its value; only the length counts bytes, so UTF-8 passes.
TEST(ConfigBuiltinTest, LimitedTextRefusesOverlongTextAndControlCharacters)
{
    ConfigurableString text("text", "x");
    // limit_text(5) turns on the checks with a 5-byte maximum, so "abcdef" at 6 bytes is refused
    // while "a b c" at exactly 5 passes.
    text.limit_text(5);
    struct Case {
        std::string text;
        const char* error;
        bool failed;
        const char* value;
    } cases[] = {
        {"a b c", "", false, "a b c"},
        {"abcdef", "text longer than 5 bytes\n", true, "a b c"},
        {"a\tb", "control character in text\n", true, "a b c"},
        {"a\nb", "control character in text\n", true, "a b c"},
        {std::string("a\0b", 3), "control character in text\n", true, "a b c"},
        {"a\x1f", "control character in text\n", true, "a b c"},
        {"a\x7f", "control character in text\n", true, "a b c"},
        {"\xc3\xa9t\xc3\xa9", "", false, "\xc3\xa9t\xc3\xa9"},
        {"", "unable to read string\n", true, "\xc3\xa9t\xc3\xa9"},
    };
    // Cases run in order on one leaf, so each refused text is expected to keep the last accepted
    // value shown in its row.
    for (const Case& c : cases) {
        const ReadResult result = ReadText(text, c.text);
        EXPECT_EQ(result.error, c.error) << c.text;
        EXPECT_EQ(result.failed, c.failed) << c.text;
        EXPECT_EQ(text.value(), c.value) << c.text;
    }
    ConfigurableString unbounded("u", "");
    // With no argument, limit_text still checks characters, but a 100000-byte text passes; a
    // carriage return is then refused, and the long value stays.
    unbounded.limit_text();
    EXPECT_EQ(ReadText(unbounded, std::string(100000, 'u')).error, "");
    EXPECT_EQ(ReadText(unbounded, "u\ru").error, "control character in text\n");
    EXPECT_EQ(unbounded.value(), std::string(100000, 'u'));
}

// A limited string refuses what a standard XML reader would not read back
// from the written text, character references as the characters they name;
// what it keeps is stored as sent.
TEST(ConfigBuiltinTest, LimitedTextRefusesWhatXMLCannotReadBack)
{
    ConfigurableString text("text", "x");
    // The length is unlimited but characters are checked, as with the second leaf of the previous
    // test.
    text.limit_text();
    const char* control = "control character in text\n";
    const char* not_utf8 = "text is not valid UTF-8\n";
    const char* not_xml = "character not allowed in XML text\n";
    const char* undefined = "undefined entity in text\n";
    // Character references count as the characters they name: the decimal and hex forms of 27 are
    // both control characters, and so are 9, 10 and 13 although XML allows them in text. Each
    // error names the kind of problem: a control character, a character not allowed in XML, bytes
    // that are not UTF-8, or an undefined entity such as "&junk;", a reference without digits or
    // one with trailing letters.
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"x&#27;y", control},
        {"x&#x1b;y", control},
        {"x&#1;", control},
        {"&#0;", control},
        {"&#9;&#10;&#13;", control},
        {"&#127;", control},
        {"&#xFFFE;", not_xml},
        {"&#xFFFF;", not_xml},
        {"&#xD800;", not_xml},
        {"&#xDFFF;", not_xml},
        {"&#1114112;", not_xml},
        {"&#99999999999999999999;", not_xml},
        {"\xef\xbf\xbe", not_xml},
        {"caf\xe9\xff", not_utf8},
        {"\x80", not_utf8},
        {"\xc0\xaf", not_utf8},
        {"\xed\xa0\x80", not_utf8},
        {"\xf4\x90\x80\x80", not_utf8},
        {"&junk;", undefined},
        {"&#;", undefined},
        {"&#12a;", undefined},
    };
    for (const auto& c : cases) {
        // Resets the leaf to "kept" before each case so that a refusal can be seen to leave the
        // earlier value; ASSERT stops the test if even this plain text fails.
        ASSERT_EQ(ReadText(text, "kept").error, "");
        const ReadResult result = ReadText(text, c.text);
        EXPECT_EQ(result.error, c.error) << c.text;
        EXPECT_TRUE(result.failed) << c.text;
        EXPECT_EQ(text.value(), "kept") << c.text;
    }
    // A lone ampersand, a reference without its semicolon and a predefined entity are all accepted
    // here, and reference 0x85 passes while 127 is refused as a control character.
    for (const std::string good : {"Z\xc3\xbcrich-S\xc3\xbc""d \xf0\x9f\x8c\x8d", "caf&#233; &#xE9;&#x10FFFF;",
                                   "a & b &#27 &amp;#27;", "&#x85;\xc2\x80"}) {
        const ReadResult result = ReadText(text, good);
        EXPECT_EQ(result.error, "") << good;
        EXPECT_FALSE(result.failed) << good;
        EXPECT_EQ(text.value(), good);
    }
    // Strings left unlimited (the head's and the desktop's documents) keep any text.
    ConfigurableString free_text("free", "");
    // limit_text was never called on free_text, so not even the character checks run.
    for (const std::string any : {"x&#27;y", "caf\xe9\xff", "&junk;"}) {
        EXPECT_EQ(ReadText(free_text, any).error, "") << any;
        EXPECT_EQ(free_text.value(), any);
    }
}

TEST(ConfigBuiltinTest, ProxyShowsTheOtherValueAndIgnoresText)
{
    ConfigurableString serial("serialnumber", "FR-XXXX");
    // The proxy takes the other leaf's address and shares its name; it is the one added to the
    // tree.
    ConfigurableStringProxyReadOnly proxy("serialnumber", &serial);
    ConfigurableComposite root("R");
    root.add_child(&proxy);
    root.set_changed(false);
    // The text sent to the proxy is ignored, and &query_item; replies with an element written from
    // the other leaf's value.
    EXPECT_EQ(Request(root, "<R><serialnumber>FR-1234</serialnumber>&query_item;</R>", false),
              "<serialnumber>FR-XXXX</serialnumber>");
    // A change to the other leaf shows through the proxy at once, and nothing in the tree is
    // marked changed.
    serial.set_value("FR-0001");
    EXPECT_EQ(Request(root, "<R><serialnumber>&query_item;</serialnumber></R>", false), "FR-0001");
    EXPECT_FALSE(root.has_changed());
}

TEST(ConfigBuiltinTest, SameValueIsNoChange)
{
    ConfigurableComposite root("R");
    ConfigurableFloat a("a", 1);
    ConfigurableDouble b("b", 2);
    ConfigurableInteger c("c", 3);
    ConfigurableBool d("d", true);
    ConfigurableString e("e", "five");
    for (Configurable* child : std::vector<Configurable*>{&a, &b, &c, &d, &e}) root.add_child(child);
    // Clears the marks, then sets each leaf to the value it already holds, resets to defaults
    // equal to those values, and resends them as text. None of the three may mark a change; only a
    // different string does.
    root.set_changed(false);
    a.set_value(1);
    b.set_value(2);
    c.set_value(3);
    d.set_value(true);
    e.set_value("five");
    root.set_default();
    EXPECT_FALSE(root.has_changed());
    Request(root, "<R><a>1</a><b>2</b><c>3</c><d>true</d><e>five</e></R>");
    EXPECT_FALSE(root.has_changed());
    e.set_value("six");
    EXPECT_TRUE(root.has_changed());
}

TEST(ConfigBuiltinTest, AssignmentCopiesValueAndFlagsButNotIdentity)
{
    ChangeCounter listener;
    // target has its own range 0...10 and default 1; source's range -1...1 clamps its -5 to -1.
    ConfigurableFloat target("target", 1, 0, 10, false);
    target.set_listener(&listener);
    ConfigurableFloat source("source", 4, -1, 1, false);
    source.set_value(-5);
    source.set_changed(false);
    // Assignment brings over the value, the default, the range and the cleared change mark, but
    // keeps target's name and does not call target's listener.
    target = source;
    EXPECT_EQ(target.name(), "target");
    EXPECT_EQ(target.value(), -1.0f);
    EXPECT_FALSE(target.has_changed());
    EXPECT_EQ(listener.changed, 0);
    target.set_value(5);  // the source's range came along
    EXPECT_EQ(target.value(), 1.0f);
    // Both the default 4 and the range -1...1 came from source.
    EXPECT_EQ(TypeOf(target), "float:4;-1...1");

    ConfigurableString original("time", "00:00");
    original.set_listener(&listener);
    Configurable attribute("x");
    original.add_attribute(&attribute);
    original.set_value("12:00");
    const int before = listener.changed;
    // Unlike assignment, the copy constructor takes the name and the listener, yet no attributes.
    // set_default then returns to the original's default and notifies the shared listener once.
    ConfigurableString copy(original);
    EXPECT_EQ(copy.name(), "time");
    EXPECT_EQ(copy.value(), "12:00");
    EXPECT_EQ(copy.attributes(), nullptr);
    copy.set_default();
    EXPECT_EQ(copy.value(), "00:00");
    EXPECT_EQ(listener.changed, before + 1);  // the listener came along
}

// Overrides one visit per leaf kind, so the recorded word shows which overload accept picked.
struct KindVisitor : ConfigurableVisitor {
    std::string seen;
    void visit(Configurable&) override { seen += "plain "; }
    void visit(ConfigurableFloat&) override { seen += "float "; }
    void visit(ConfigurableDouble&) override { seen += "double "; }
    void visit(ConfigurableInteger&) override { seen += "integer "; }
    void visit(ConfigurableBool&) override { seen += "bool "; }
    void visit(ConfigurableString&) override { seen += "string "; }
};

TEST(ConfigBuiltinTest, AcceptCallsTheLeafsOwnVisit)
{
    ConfigurableFloat a("a", 1);
    ConfigurableDouble b("b", 2);
    ConfigurableInteger c("c", 3);
    ConfigurableBool d("d", true);
    ConfigurableString e("e", "five");
    ConfigurableStringProxyReadOnly f("f", &e);
    KindVisitor visitor;
    for (Configurable* element : std::vector<Configurable*>{&a, &b, &c, &d, &e, &f}) element->accept(visitor);
    // The proxy has no overload of its own here and lands in the plain Configurable visit.
    EXPECT_EQ(visitor.seen, "float double integer bool string plain ");
}

}  // namespace
