// Change marks, locks, throw mode, listeners, hooks, visitors and copies of
// the base element and its attribute holder.
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "test_tree.h"

namespace {

TEST(ConfigurableTest, NewElementIsEnabledAndChanged)
{
    // A fresh element counts as changed from the start.
    Configurable element("x");
    EXPECT_TRUE(element.is_enabled());
    EXPECT_TRUE(element.has_changed());
    EXPECT_TRUE(element.is_escaped());
    EXPECT_FALSE(element.throws_errors());
    EXPECT_FALSE(element.is_read_only());
    EXPECT_EQ(element.name(), "x");
    EXPECT_EQ(element.parent(), nullptr);
}

TEST(ConfigurableTest, ChangeMarksPropagateUpAndClearDown)
{
    TestTree tree;
    EXPECT_FALSE(tree.L.has_changed());
    // set_changed(true) marks every ancestor up to the root, while set_changed(false) clears only
    // the element itself.
    tree.a.set_changed(true);
    EXPECT_TRUE(tree.L.has_changed());
    tree.a.set_changed(false);
    EXPECT_TRUE(tree.L.has_changed());  // never cleared upward

    tree.L.set_changed(false);
    // pitch is an attribute of dog: its change reaches dog and L but no sibling.
    tree.pitch.set_changed(true);
    EXPECT_TRUE(tree.dog.has_changed());
    EXPECT_TRUE(tree.L.has_changed());
    EXPECT_FALSE(tree.a.has_changed());
    tree.pitch.set_changed(false);
    EXPECT_FALSE(tree.pitch.has_changed());
    EXPECT_TRUE(tree.dog.has_changed());

    // A child added at run time is cleared with the rest when the root clears, as is g2, whose
    // mark was set just before.
    tree.dyn.add_child(new TestFloat("val"));
    tree.g2.set_changed(true);
    tree.L.set_changed(false);
    for (Configurable* element : std::vector<Configurable*>{&tree.L, &tree.dyn, tree.dyn.children().front(),
                                                            &tree.d, &tree.e, &tree.g2, &tree.dog, &tree.pitch})
        EXPECT_FALSE(element->has_changed()) << element->name();
}

TEST(ConfigurableTest, SetDefaultOnUnchangedValuesMarksNothing)
{
    TestTree tree;
    // With every value at its default, set_default marks nothing; after a is set to 1, it restores
    // 1234 and marks only a.
    tree.L.set_default();
    EXPECT_FALSE(tree.L.has_changed());
    tree.a.set_value(1);
    tree.L.set_changed(false);
    tree.L.set_default();
    EXPECT_EQ(tree.a.value(), 1234.0f);
    EXPECT_TRUE(tree.a.has_changed());
    EXPECT_FALSE(tree.b.has_changed());
}

TEST(ConfigurableTest, ChangesCarryEveryPresentAttribute)
{
    TestTree tree;
    tree.sticky.enable();
    tree.L.set_changed(false);
    // Only pitch changed, yet the written dog element carries every enabled attribute, sticky
    // included, and sticky is written as a bare name. Once pitch is disabled, it is left out.
    tree.pitch.set_changed(true);
    EXPECT_FALSE(tree.sticky.has_changed());
    std::ostringstream out;
    out << xml_indent(false);
    tree.L.write_changes(out);
    EXPECT_EQ(out.str(), "<L><dog pitch=\"11.22\" sticky>88.11</dog></L>");

    tree.pitch.disable();
    tree.L.set_changed(false);
    tree.dog.set_changed(true);
    std::ostringstream second;
    second << xml_indent(false);
    tree.L.write_changes(second);
    EXPECT_EQ(second.str(), "<L><dog sticky>88.11</dog></L>");

    tree.L.set_changed(false);
    std::ostringstream none;
    // Once the marks are cleared, write_changes writes nothing at all.
    tree.L.write_changes(none);
    EXPECT_EQ(none.str(), "");
}

TEST(ConfigurableTest, WriteErrorThrowsOrWritesTheErrorElement)
{
    TestTree tree;
    std::ostringstream out;
    XMLWriter writer(out, false);
    // The error text is escaped for XML, and the Param attribute takes the element's name.
    tree.a.write_error("a <b> & c", writer);
    EXPECT_EQ(out.str(), "<Error Param=\"a\">a &lt;b&gt; &amp; c</Error>");

    // In throw mode the error becomes a Configurable::Error carrying the name and the text, and
    // nothing reaches the writer.
    tree.a.set_throw_errors(true);
    std::ostringstream quiet;
    XMLWriter quiet_writer(quiet, false);
    try {
        tree.a.write_error("unable to read float", quiet_writer);
        FAIL() << "no error thrown";
    } catch (const Configurable::Error& error) {
        EXPECT_STREQ(error.what(), "XML error in item \"a\": unable to read float");
    }
    EXPECT_EQ(quiet.str(), "");
}

TEST(ConfigurableTest, ThrowModeIsInheritedAndLocksAreNot)
{
    TestTree tree;
    // Throw mode set at the root reaches existing descendants and attributes, and also those added
    // later; clearing it at the root clears them again.
    tree.L.set_throw_errors(true);
    EXPECT_TRUE(tree.g3.throws_errors());
    EXPECT_TRUE(tree.pitch.throws_errors());
    TestFloat late("late");
    tree.e.add_child(&late);
    EXPECT_TRUE(late.throws_errors());
    Configurable extra("extra");
    tree.a.add_attribute(&extra);
    EXPECT_TRUE(extra.throws_errors());
    tree.L.set_throw_errors(false);
    EXPECT_FALSE(extra.throws_errors());
    EXPECT_FALSE(tree.g3.throws_errors());

    // A lock set at the root covers the tree as it stands, but not a child added afterwards.
    tree.L.set_locked(true);
    EXPECT_TRUE(tree.g1.is_locked());
    EXPECT_TRUE(tree.pitch.is_locked());
    EXPECT_TRUE(tree.sticky.is_locked());
    TestFloat added("added");
    tree.d.add_child(&added);
    EXPECT_FALSE(added.is_locked());
    // The request goes on past the locked f: added, read first, takes 5, while f keeps 6.5 and the
    // only reply is f's lock error.
    EXPECT_EQ(Request(tree.L, "<L><d><added>5</added><f>1</f></d></L>", false),
              "<Error Param=\"f\">Configuration is locked</Error>");
    EXPECT_EQ(added.value(), 5.0f);
    EXPECT_EQ(tree.f.value(), 6.5f);
    tree.L.set_locked(false);
    EXPECT_FALSE(tree.pitch.is_locked());
}

struct CountingListener : ConfigurableListener {
    int changed = 0;
    std::vector<std::string> events;
    void configurable_changed(const ConfigurableEvent& event) override
    {
        ++changed;
        events.push_back("changed " + event.configurable()->name());
    }
    void element_started(const ConfigurableEvent&) override { events.push_back("started"); }
    void element_ended(const ConfigurableEvent&) override { events.push_back("ended"); }
    void text_received(const ConfigurableEvent&, std::string text) override { events.push_back("text " + text); }
    void start_tag_written(const ConfigurableEvent&) override { events.push_back("start tag"); }
    void end_tag_written(const ConfigurableEvent&) override { events.push_back("end tag"); }
};

TEST(ConfigurableTest, ListenerHearsEveryChangeBelowAndItsOwnElement)
{
    TestTree tree;
    CountingListener root;
    // One listener on the root counts each value change below it; the second recorded event names
    // L.
    tree.L.set_listener(&root);
    Request(tree.L, "<L><a>1</a><b>2</b></L>");
    EXPECT_EQ(root.changed, 2);
    EXPECT_EQ(root.events[1], "changed L");
    // pitch loses its presence; the value stays the same.
    Request(tree.L, "<L><dog>88.11</dog></L>");
    // Dropping the pitch attribute counts as one more change, although dog's value is the same.
    EXPECT_EQ(root.changed, 3);

    CountingListener own;
    tree.c.set_listener(&own);
    // A listener on c sees the reading and writing steps in this order, and the text arrives
    // unexpanded, entity included.
    Request(tree.L, "<L><c>&query; 43.21</c></L>", false);
    const std::vector<std::string> expected = {"started", "text &query; 43.21", "start tag", "end tag", "ended"};
    EXPECT_EQ(own.events, expected);
}

struct RecordingVisitor : ConfigurableVisitor {
    std::vector<std::string> seen;
    bool attributes = true;
    void visit(Configurable& element) override { seen.push_back(element.name()); }
    // Returning false lets a visitor skip an element's attributes; leave_attributes is still
    // expected afterwards.
    bool enter_attributes() override
    {
        seen.push_back("[");
        return attributes;
    }
    void leave_attributes() override { seen.push_back("]"); }
    void enter_composite(ConfigurableComposite& element) override { seen.push_back(element.name() + "{"); }
    void leave_composite(ConfigurableComposite& element) override { seen.push_back("}" + element.name()); }
    void visit(ConfigurableMultipleChoice& element) override { seen.push_back("choice " + element.name()); }
};

TEST(ConfigurableTest, VisitorWalksChildrenAndAttributesInOrder)
{
    TestTree tree;
    // d is disabled, yet the walk still enters it. Children come in order, with dog's attributes
    // bracketed after dog, lunch reached through its own overload, and the empty dyn composite as
    // an open and close pair.
    tree.d.disable();
    RecordingVisitor visitor;
    tree.L.accept(visitor);
    const std::vector<std::string> expected = {
        "L{", "a", "b", "d{", "e{", "g", "g", "g", "}e", "f", "}d", "c", "choice lunch",
        "dog", "[", "pitch", "sticky", "]", "dyn{", "}dyn", "}L"};
    EXPECT_EQ(visitor.seen, expected);

    RecordingVisitor closed;
    closed.attributes = false;
    tree.dog.accept_attributes(closed);
    EXPECT_EQ(closed.seen, (std::vector<std::string>{"[", "]"}));
}

TEST(ConfigurableTest, CopiesNeverShareTheAttributeHolder)
{
    TestTree tree;
    // A copy keeps the name, the value and even the parent pointer, but gets no attribute holder
    // of its own.
    TestFloat copy(tree.dog);
    EXPECT_EQ(copy.name(), "dog");
    EXPECT_EQ(copy.parent(), &tree.L);
    EXPECT_EQ(copy.attributes(), nullptr);
    EXPECT_EQ(copy.value(), tree.dog.value());

    TestFloat other("other", 5);
    other.set_changed(false);
    other.set_read_only();
    Configurable& base = tree.a;
    base = other;  // the base assignment copies the flags word only
    EXPECT_EQ(tree.a.name(), "a");
    // So a takes other's read-only and cleared change marks, while its name and its value 1234
    // stay.
    EXPECT_TRUE(tree.a.is_read_only());
    EXPECT_FALSE(tree.a.has_changed());
    EXPECT_EQ(tree.a.value(), 1234.0f);
}

}  // namespace
