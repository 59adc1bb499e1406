// Request processing and query output: the example sequence on one tree, the
// exact layout of replies, and the faults that must stay contained.
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "configbuiltin.h"
#include "test_tree.h"

namespace {

// What a top-level &query_item; answers on a freshly built TestTree: the whole tree inside the
// root's own tag. sticky is left out because it starts disabled, and dyn is written as an empty
// element while it has no children.
const char kFullQuery[] =
    "<L><a>1234</a><b>0.1234</b><d><e><g>0.11</g><g>0.22</g><g>0.33</g></e><f>6.5</f></d>"
    "<c>43.21</c><lunch>apple</lunch><dog pitch=\"11.22\">88.11</dog><dyn/></L>";

// What the doctype queries answer once dyn holds three val children. Every value is its type text
// in braces, the choices of lunch are joined by | with their special characters written as
// entities, and a valueless attribute such as sticky appears bare.
const char kDoctype[] =
    "<L><a>{float}</a><b>{float}</b><d><e><g>{float}</g><g>{float}</g><g>{float}</g></e>"
    "<f>{float}</f></d><c>{float}</c>"
    "<lunch>{apple|banana|orange|grapes|tire|translate&lt;&gt;&amp;&apos;&quot;}</lunch>"
    "<dog pitch=\"{float}\" sticky>{float}</dog>"
    "<dyn><val>{float}</val><val>{float}</val><val>{float}</val></dyn></L>";

// One request of the worked sequence. The steps run in order on the same tree, so each expected
// reply depends on what the steps before it changed.
struct Step {
    const char* request;
    const char* reply;  // with line feeds and tabs removed
    // True when the request must leave the input stream failed; in this sequence only the step
    // whose start element is not L does.
    bool fails;
    // Run on the tree just before the request, or nullptr for nothing; used to clear change marks,
    // lock an element or make it read-only.
    std::function<void(TestTree&)> before;
};

// After this, the next &query_changes_item; on the tree answers nothing, even after earlier steps
// changed b and c.
void ClearMarks(TestTree& tree)
{
    tree.L.set_changed(false);
}

// The example requests, in order, on one tree.
TEST(RequestTest, WorkedSequenceOnOneTree)
{
    // In <c> &query_item; 9 &query_item; </c> the text is split around the queries, so the first
    // answers the old 43.21 and the second the new 9. Only the first root element is handled, so a
    // second <L> and trailing text go unanswered. Unknown children such as attic are skipped
    // silently. A bad float or an unknown query gives an error naming the element, while later
    // items still run. In an attribute value, a query answers &disabled; for an absent attribute,
    // &enabled; for a present sticky and the value for a present pitch.
    const Step steps[] = {
        {"&query_item;", kFullQuery, false, ClearMarks},
        {"&query_item;", kFullQuery, false, nullptr},
        {"<L><a>&query_item;</a><b>&query_item;</b></L>", "1234 0.1234", false, nullptr},
        {"&query_changes_item;", "", false, nullptr},
        {"<L><b>1.0</b></L>", "", false, nullptr},
        {"<L><b>&query_item;</b></L>", "1", false, nullptr},
        {"&query_changes_item;", "<L><b>1</b></L>", false, nullptr},
        {"<L><c> &query_item; 9 &query_item; </c></L>", "43.21 9", false, nullptr},
        {"<L><c> &query_item; </c></L>", "9", false, nullptr},
        {"&query_changes_item;", "<L><b>1</b><c>9</c></L>", false, nullptr},
        {"<L><a> &query_item; </a></L><L><a>&query_item;</a></L> trailing", "1234", false, nullptr},
        {"&query_changes_item;", "", false, ClearMarks},
        {"<L><d><e><g>1</g></e></d> &query_changes_item; </L>", "<d><e><g>1</g><g>1</g><g>1</g></e></d>",
         false, nullptr},
        {"<L><a>qwerty</a><b>2.1</b><a> &query_item; </a><b> &query_item; </b></L>",
         "<Error Param=\"a\">unable to read float</Error>1234 2.1", false, nullptr},
        {"<L><b>&query_illegal;</b></L>", "<Error Param=\"b\">Invalid query: &query_illegal;</Error>", false,
         nullptr},
        {"<L><attic>&query_item;</attic></L>", "", false, nullptr},
        {"<L><attic>&query_item;</attic><a>&query_item;</a></L>", "1234", false, nullptr},
        {"<L><attic>4321</attic><a>2233</a></L>", "", false, nullptr},
        {"<L><attic>4321</attic><a>&query_item;</a></L>", "2233", false, nullptr},
        {"<attic>&query_item;</attic>", "<Error Param=\"L\">Invalid start element: attic</Error>", true, nullptr},
        {"<L><dog>&query_item;</dog></L>", "88.11", false, ClearMarks},
        {"<L><dog>&query_item;&query_item;&query_item;</dog></L>", "88.11 88.11 88.11", false, nullptr},
        {"<L><dog &query_item;></dog></L>", "pitch=\"11.22\"", false, nullptr},
        {"<L><dog pitch=\"&query_item;\"/></L>", "11.22", false, nullptr},
        {"<L><dog sticky/></L>", "", false, nullptr},
        {"<L><dog> &query; </dog></L>", "<L><dog sticky>88.11</dog></L>", false, nullptr},
        {"&query_changes_item;", "<L><dog sticky>88.11</dog></L>", false, nullptr},
        {"<L><dog &query; /></L>", "<L><dog sticky>88.11</dog></L>", false, nullptr},
        {"<L><dog pitch=\"&query_item;\"/></L>", "&disabled;", false, nullptr},
        {"<L><dog></dog><dog pitch=\"&query_item;\" sticky=\"&query_item;\" /></L>", "&disabled; &enabled;",
         false, nullptr},
        {"<L><dog sticky pitch=\"&query_item;21&query_item;\">1234.5</dog><dog &query_item;/></L>",
         "&disabled; 21 pitch=\"21\" sticky", false, nullptr},
        {"<L><dog>&query;</dog></L>", "<L><dog pitch=\"21\" sticky>1234.5</dog></L>", false, nullptr},
        {"<L><dog>2</dog><dog>&query;</dog></L>", "<L><dog>2</dog></L>", false, nullptr},
        {"<L><dog bark=\"&query_item;\"/></L>", "", false, nullptr},
        {"<L><dog bark=\"&query_item;\" pitch=\"&query_item;\"/></L>", "&disabled;", false, nullptr},
        {"<L><dog bark=\"15\" pitch=\"1\"/></L>", "", false, nullptr},
        {"<L><dog bark=\"14\" pitch=\"&query_item;\"/></L>", "1", false, nullptr},
        {"<L><d><GG>&query_item;</GG></d></L>", "", false, nullptr},
        // An empty attribute value holds no value text: presence stays.
        {"<L><dog pitch=\"\"/></L>", "", false, nullptr},
        {"<L><dog pitch=\"&query_item;\" sticky=\"&query_item;\"/></L>", "1 &disabled;", false, nullptr},
        // The doctype lines want dyn holding three elements val.
        {"<L><dyn><val>1</val><val>2</val><val>3</val></dyn></L>", "", false, nullptr},
        {"&query_doctype;", kDoctype, false, ClearMarks},
        {"<L>&query_doctype_context;</L>", kDoctype, false, nullptr},
        {"<L><dog>&query_doctype_item;</dog></L>", "{float}", false, nullptr},
        {"<L><dog pitch=\"&query_doctype_item;\"/></L>", "{float}", false, nullptr},
        {"<L><a>1</b></L>", "<Error Param=\"a\">Invalid End Element: b</Error>", false, nullptr},
        {"<L><a>&query_item;</a></L>", "1", false, nullptr},
        {"<L><a pitch=\"1\">2</a></L>", "<Error Param=\"a\">This item has no attributes</Error>", false, nullptr},
        {"<L><a>&query_item;</a></L>", "1", false, nullptr},
        {"<L><d><f>7</f></d><d><f>&query_item;</f></d></L>", "6.5", false,
         [](TestTree& tree) { tree.f.set_read_only(); }},
        {"<L><a>5</a><b>&query_item;</b><a>&query_item;</a></L>",
         "<Error Param=\"a\">Configuration is locked</Error>2.1 1", false,
         [](TestTree& tree) { tree.a.set_locked(true); }},
        {"<L><a>5</a><a>&query_item;</a></L>", "5", false, [](TestTree& tree) { tree.a.set_locked(false); }},
        {"&query;\n",
         "<L><a>5</a><b>2.1</b><d><e><g>1</g><g>1</g><g>1</g></e><f>6.5</f></d><c>9</c>"
         "<lunch>apple</lunch><dog pitch=\"1\">2</dog><dyn><val>1</val><val>2</val><val>3</val></dyn></L>",
         false, nullptr},
        {"ignored text &query_junk; <L><a>&query_item;</a></L>",
         "<Error Param=\"L\">Invalid query: &query_junk;</Error>5", false, nullptr},
    };

    // A single tree serves every step; nothing is reset between steps except through the before
    // hooks.
    TestTree tree;
    int index = 0;
    for (const Step& step : steps) {
        // Runs before the request so that the request sees the lock, the read-only state or the
        // cleared marks.
        if (step.before) step.before(tree);
        bool good = false;
        // Replies are produced indented and flattened for comparison, so the steps check content
        // only; ReplyLayoutIsExact checks the layout.
        const std::string reply = Request(tree.L, step.request, true, &good);
        // The step index in the message locates the failing entry in steps.
        EXPECT_EQ(Flat(reply), step.reply) << "step " << index << ": " << step.request;
        EXPECT_EQ(good, !step.fails) << "step " << index << ": " << step.request;
        ++index;
    }
    // The request that gave dyn three val elements grew the dynamic list to three children, and no
    // later step changed that count.
    EXPECT_EQ(tree.dyn.children().size(), 3u);
}

TEST(RequestTest, ThrowModeLeavesAtTheFirstError)
{
    TestTree tree;
    std::string reply;
    // In throw mode the first error ends the request: b was already set to 7, a is left at 1234
    // and c is never reached.
    EXPECT_EQ(ThrowingRequest(tree.L, "<L><b>7</b><a>qwerty</a><c>8</c></L>", &reply),
              "XML error in item \"a\": unable to read float");
    // Nothing is written to the reply; the error text travels only in the exception.
    EXPECT_EQ(reply, "");
    EXPECT_EQ(tree.b.value(), 7.0f);
    EXPECT_TRUE(tree.b.has_changed());
    EXPECT_EQ(tree.c.value(), 43.21f);
    EXPECT_EQ(tree.a.value(), 1234.0f);
}

TEST(RequestTest, ReplyLayoutIsExact)
{
    // R holds b, which holds c, followed by x; the layout expectations below depend on this
    // nesting.
    ConfigurableComposite R("R"), b("b");
    TestFloat c("c", 0), x("x", 0);
    b.add_child(&c);
    R.add_child(&b);
    R.add_child(&x);
    c.set_value(5);
    // Indented output starts each element on a new line with one tab per level of depth, including
    // a line feed before the root.
    EXPECT_EQ(Request(R, "<R><b><c>&query;</c></b></R>"), "\n<R>\n\t<b>\n\t\t<c>5</c>\n\t</b>\n</R>");
    EXPECT_EQ(Request(R, "<R><b><c>&query;</c></b></R>", false), "<R><b><c>5</c></b></R>");
    // Item queries answer bare values separated by one space, in request order.
    EXPECT_EQ(Request(R, "<R><b><c>&query_item;</c></b><x>&query_item;</x></R>", false), "5 0");
    // The error for c is written first. Then &query_item; at R's level answers R's children
    // without R's own tag, indented from depth zero.
    EXPECT_EQ(Request(R, "<R><b><c>junk</c></b>&query_item;</R>"),
              "\n<Error Param=\"c\">unable to read float</Error>\n<b>\n\t<c>5</c>\n</b>\n<x>0</x>");

    std::ostringstream out;
    // write_query wraps the element's content in the tags of its ancestors; on the root that is
    // the whole tree.
    R.write_query(out);
    EXPECT_EQ(out.str(), "\n<R>\n\t<b>\n\t\t<c>5</c>\n\t</b>\n\t<x>0</x>\n</R>");
    std::ostringstream flat;
    // xml_indent(false) switches the stream itself to flat output, and all four writes below use
    // it.
    flat << xml_indent(false);
    // On c, write_query writes c inside R and b. write_query_request writes the request that asks
    // for c, write_item writes c alone, and write_doctype writes x's type text in braces inside R.
    c.write_query(flat);
    c.write_query_request(flat);
    c.write_item(flat);
    x.write_doctype(flat);
    EXPECT_EQ(flat.str(), "<R><b><c>5</c></b></R><R><b><c>&query;</c></b></R><c>5</c><R><x>{float}</x></R>");
}

TEST(RequestTest, StreamIsGoodAfterSuccessAndFailedOnlyOnFailure)
{
    // The tree is shared between cases, and only whether the stream ends good is checked.
    TestTree tree;
    // These leave the stream good: errors inside a child, an element left unclosed at the end of
    // input, and plain text in the root. These fail it: a wrong or malformed root tag, a tokenizer
    // error at the root's own level, a mismatched end of the root, and an attribute on the root.
    const struct {
        const char* request;
        bool good;
    } cases[] = {
        {"", true},
        {"&query;", true},
        {"<L><a>1</a></L>", true},
        {"<L><a>1</a>", true},  // left open at the end of the input
        {"<L><a>1</b></L>", true},
        {"<M/>", false},
        {"< L>", false},
        {"<L>< a></L>", false},  // a tokenizer error met by the root itself
        {"<L></M>", false},
        {"<L pitch=\"1\"/>", false},
        {"<L>text</L>", true},
    };
    for (const auto& c : cases) {
        bool good = false;
        Request(tree.L, c.request, false, &good);
        EXPECT_EQ(good, c.good) << c.request;
    }
}

TEST(RequestTest, ChildElementInsideALeafLosesOnlyThatLeafsElement)
{
    TestTree tree;
    // The unexpected element x makes a's whole element be skipped, including the 1 and the 5
    // around it, while b and c after it are still handled.
    EXPECT_EQ(Request(tree.L, "<L><a><x><y/>1</x>5</a><b>3</b><c>&query_item;</c></L>", false),
              "<Error Param=\"a\">Invalid configuration tag: x</Error>43.21");
    EXPECT_EQ(tree.a.value(), 1234.0f);
    EXPECT_EQ(tree.b.value(), 3.0f);
}

TEST(RequestTest, TokenizerErrorsInsideChildrenAreContained)
{
    TestTree tree;
    bool good = false;
    // A tokenizer error inside f is not reported in the reply and does not fail the stream. f
    // keeps 6.5, and b after it still takes 3.
    EXPECT_EQ(Request(tree.L, "<L><d><f>< 9</f></d><b>3</b></L>", false, &good), "");
    EXPECT_TRUE(good);
    EXPECT_EQ(tree.b.value(), 3.0f);
    EXPECT_EQ(tree.f.value(), 6.5f);
}

// A composite whose same-tag children are composites: every one of them must
// replay the element from its start, whatever the inner ones marked.
TEST(RequestTest, SameTagCompositesEachReplayTheWholeElement)
{
    // R holds two p, each holding q and an r with s, so every child shares its tag with a sibling.
    ConfigurableComposite R("R"), p1("p"), p2("p"), r1("r"), r2("r");
    TestFloat q1("q"), q2("q"), s1("s"), s2("s");
    r1.add_child(&s1);
    r2.add_child(&s2);
    p1.add_child(&q1);
    p1.add_child(&r1);
    p2.add_child(&q2);
    p2.add_child(&r2);
    R.add_child(&p1);
    R.add_child(&p2);
    // Both p take each <p> element in full. The first element sets q1 and q2 to 5 and s1 and s2 to
    // 6, even though r comes before q in it. The second element asks both q, answering 5 5.
    EXPECT_EQ(Request(R, "<R><p><r><s>6</s></r><q>5</q></p><p><q>&query_item;</q></p></R>", false), "5 5");
    EXPECT_EQ(q1.value(), 5.0f);
    EXPECT_EQ(q2.value(), 5.0f);
    EXPECT_EQ(s1.value(), 6.0f);
    EXPECT_EQ(s2.value(), 6.0f);

    // A disabled p2 takes no element and is left out of R's item reply, so only one p appears and
    // q2 stays 5.
    p2.disable();
    EXPECT_EQ(Request(R, "<R><p><q>7</q></p>&query_item;</R>", false), "<p><q>7</q><r><s>6</s></r></p>");
    EXPECT_EQ(q2.value(), 5.0f);
}

TEST(RequestTest, AttributePresenceObeysTheOwnersLockAndReadOnly)
{
    TestTree tree;
    // With dog locked, each of its two attributes is refused with an error naming dog, and neither
    // the presence nor any change mark moves.
    tree.dog.set_locked(true);
    EXPECT_EQ(Request(tree.L, "<L><dog sticky pitch=\"3\"/></L>", false),
              "<Error Param=\"dog\">Configuration is locked</Error>"
              "<Error Param=\"dog\">Configuration is locked</Error>");
    EXPECT_FALSE(tree.sticky.is_enabled());
    EXPECT_TRUE(tree.pitch.is_enabled());
    EXPECT_FALSE(tree.L.has_changed());

    tree.dog.set_locked(false);
    // A read-only dog refuses silently: no error, no change of presence, and pitch keeps its
    // value.
    tree.dog.set_read_only();
    EXPECT_EQ(Request(tree.L, "<L><dog sticky pitch=\"3\">5</dog></L>", false), "");
    EXPECT_FALSE(tree.sticky.is_enabled());
    EXPECT_TRUE(tree.pitch.is_enabled());
    EXPECT_EQ(tree.pitch.value(), 11.22f);
    EXPECT_FALSE(tree.L.has_changed());
}

TEST(RequestTest, FailedAttributeValueInThrowModeLeavesNoStateBehind)
{
    TestTree tree;
    // The thrown message names the attribute pitch, unlike the lock errors, which name the owner
    // dog.
    EXPECT_EQ(ThrowingRequest(tree.L, "<L><dog pitch=\"junk\"/></L>"), "XML error in item \"pitch\": unable to read float");
    // With the in-value state left over, the tag form would come out as text.
    EXPECT_EQ(Request(tree.L, "<L><dog &query_item;/></L>", false), "pitch=\"11.22\"");
}

// The root's listener hears of every change a request is about to make, with
// the element still as it was, and of nothing a request only asks.
TEST(RequestTest, RootListenerIsToldBeforeARequestChangesAnything)
{
    // Records, for each report, the element's name, a type marker when the request targets the
    // type text, and the value the element still holds.
    struct Watcher : ConfigurableListener {
        std::string heard;
        void change_requested(const ConfigurableEvent& event, bool type_text) override
        {
            Configurable& element = *event.configurable();
            // ValueOf runs while the event is delivered, so it shows the value from before the
            // change.
            heard += element.name() + (type_text ? " type" : "") + "=" + ValueOf(element) + " ";
        }
    } watcher;
    TestTree tree;
    tree.L.set_listener(&watcher);
    // Requests that only query report nothing. b is reported even though its text then fails to
    // read. A text in braces asks lunch to change its type text. An attribute change reports the
    // owner dog, and pitch too when pitch gets a value. The new val is reported at 0, after dyn.
    // One <g> element is reported once for each of the three g.
    const struct {
        const char* request;
        const char* heard;
    } cases[] = {
        {"<L>&query;<a>&query_item;</a><d>&query_changes;</d><dog &query_item;/></L>", ""},
        {"<L><a>5</a><b>qwerty</b></L>", "a=1234 b=0.1234 "},
        {"<L><lunch>{x|y}</lunch></L>", "lunch type=apple "},
        {"<L><dog sticky/></L>", "dog=88.11 "},
        {"<L><dog pitch=\"3\"/></L>", "dog=88.11 pitch=11.22 "},
        {"<L><dyn><val>7</val></dyn></L>", "dyn= val=0 "},
        {"<L><d><e><g>1</g></e></d></L>", "g=0.11 g=0.22 g=0.33 "},
    };
    for (const auto& c : cases) {
        watcher.heard.clear();
        Request(tree.L, c.request, false);
        EXPECT_EQ(watcher.heard, c.heard) << c.request;
    }
    // Texts that locked or read-only elements turn away change nothing.
    tree.a.set_locked(true);
    tree.c.set_read_only();
    watcher.heard.clear();
    Request(tree.L, "<L><a>6</a><c>7</c><dog sticky/></L>", false);
    EXPECT_EQ(watcher.heard, "dog=88.11 ");
}

TEST(RequestTest, NumbersIgnoreTheGlobalLocale)
{
    // A copy of the current global locale, put back after the request.
    std::locale previous;
    try {
        // numpunct_byname throws std::runtime_error when the named locale is not installed.
        std::locale::global(std::locale(std::locale::classic(), new std::numpunct_byname<char>("de_DE.UTF-8")));
    } catch (const std::runtime_error&) {
        // No such locale here: a locale with another decimal point stands in.
        struct Comma : std::numpunct<char> {
            char do_decimal_point() const override { return ','; }
            std::string do_grouping() const override { return "\3"; }
            char do_thousands_sep() const override { return '.'; }
        };
        // The locale takes ownership of the facet allocated with new.
        std::locale::global(std::locale(std::locale::classic(), new Comma));
    }
    ConfigurableComposite R("R");
    ConfigurableFloat x("x", 0);
    ConfigurableInteger n("n", 0);
    R.add_child(&x);
    R.add_child(&n);
    const std::string reply = Request(R, "<R><x>1234.5</x><n>12345</n>&query_item;</R>", false);
    // Restored right after the request, so that later tests run under the previous locale.
    std::locale::global(previous);
    // A decimal point and no grouping in the reply show that reading and writing numbers ignore
    // the global locale's punctuation.
    EXPECT_EQ(reply, "<x>1234.5</x><n>12345</n>");
}

}  // namespace
