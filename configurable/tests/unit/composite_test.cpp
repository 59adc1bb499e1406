// Dynamic lists and multiple choices.
#include <sstream>

#include <gtest/gtest.h>

#include "test_tree.h"

namespace {

// Tests dynamic lists and multiple choices, mostly by sending requests to tree.L and comparing the
// flattened reply, or the list values read back by Values. Other cases call list methods directly
// and check change marks, parent links, ownership of copies and assignment. ThrowingRequest sends
// a request in throw mode, to check that a failed child is taken out while earlier ones stay. The
// choice cases cover exact-word matching, escaping, selection bounds and an options vector that
// shrinks.
std::vector<float> Values(const ConfigurableComposite& list)
{
    std::vector<float> values;
    // The static_cast assumes every child is a TestFloat; callers pass only lists of TestFloat.
    for (const Configurable* child : list.children()) values.push_back(static_cast<const TestFloat*>(child)->value());
    return values;
}

TEST(DynamicListTest, RequestsReplaceAndFillTheList)
{
    TestTree tree;
    // Each request is sent in turn to the same tree; an empty reply means the request was accepted
    // silently.
    const struct {
        const char* request;
        const char* reply;
    } steps[] = {
        {"<L><dyn><val>1.2</val></dyn></L>", ""},
        {"<L><dyn>&query;</dyn></L>", "<L><dyn><val>1.2</val></dyn></L>"},
        {"<L><dyn><val1>1</val1><val2>2</val2><val3>3</val3></dyn></L>", ""},
        {"<L><dyn>&query_item;</dyn></L>", "<val1>1</val1><val2>2</val2><val3>3</val3>"},
        {"<L><dyn><val>1</val><val>2</val><val>3</val></dyn></L>", ""},
        {"<L><dyn>&query_item;</dyn></L>", "<val>1</val><val>2</val><val>3</val>"},
        {"<L><dyn><val>1</val><val>2</val><val>error</val><val>4</val><val>another error</val></dyn></L>",
         "<Error Param=\"val\">unable to read float</Error><Error Param=\"val\">unable to read float</Error>"},
        {"<L><dyn>&query;</dyn></L>", "<L><dyn><val>1</val><val>2</val><val>4</val></dyn></L>"},
        // Only a list element with child elements replaces the children.
        {"<L><dyn></dyn><dyn/></L>", ""},
        {"<L><dyn>&query_item;</dyn></L>", "<val>1</val><val>2</val><val>4</val>"},
    };
    for (const auto& step : steps) EXPECT_EQ(Flat(Request(tree.L, step.request)), step.reply) << step.request;
    // The two bad values were reported and skipped, so three of the five children remain.
    EXPECT_EQ(Values(tree.dyn), (std::vector<float>{1, 2, 4}));

    // The changes item of a changed list is the whole list.
    tree.L.set_changed(false);
    // With the marks cleared, the changes item of the list is empty.
    EXPECT_EQ(Request(tree.L, "<L><dyn>&query_changes_item;</dyn></L>"), "");
    tree.dyn.children().front()->set_changed(true);
    // Marking one child brings the whole path into the root's changes item, with every child of
    // the list.
    EXPECT_EQ(Flat(Request(tree.L, "&query_changes_item;")), "<L><dyn><val>1</val><val>2</val><val>4</val></dyn></L>");
}

TEST(DynamicListTest, AddingAndClearingMarksTheList)
{
    TestTree tree;
    tree.dyn.add_child(new TestFloat("x"));
    tree.dyn.add_child(new TestFloat("y"));
    EXPECT_TRUE(tree.dyn.has_changed());
    EXPECT_TRUE(tree.L.has_changed());
    EXPECT_EQ(tree.dyn.children().front()->parent(), &tree.dyn);
    // Clearing the list's mark does not clear L's.
    tree.dyn.set_changed(false);
    EXPECT_TRUE(tree.L.has_changed());
    EXPECT_FALSE(tree.dyn.has_changed());
    EXPECT_EQ(tree.dyn.children().size(), 2u);

    tree.L.set_changed(false);
    // Removing a child leaves the list unmarked.
    tree.dyn.remove_last_child();
    EXPECT_EQ(tree.dyn.children().size(), 1u);
    EXPECT_FALSE(tree.dyn.has_changed());
    tree.dyn.clear_children();
    EXPECT_EQ(tree.dyn.children().size(), 0u);
    EXPECT_TRUE(tree.dyn.has_changed());
    EXPECT_TRUE(tree.L.has_changed());

    tree.L.set_changed(false);
    // On an empty list, clearing, removing and resetting to defaults mark nothing.
    tree.dyn.clear_children();
    tree.dyn.remove_last_child();
    tree.dyn.set_default();
    EXPECT_FALSE(tree.L.has_changed());
}

TEST(DynamicListTest, SameChildrenAndUniqueAdding)
{
    ConfigurableCompositeDynamic<TestFloat> list("list");
    list.add_child(new TestFloat("v", 1));
    list.add_child(new TestFloat("v", 2));
    list.add_child(new TestFloat("w", 1));
    TestFloat probe("p", 1);
    EXPECT_EQ(list.find_same_child(&probe), list.children().front());
    // Both children equal to 1 go, whatever their tags, leaving {2}.
    list.remove_same_children(&probe);
    EXPECT_EQ(Values(list), (std::vector<float>{2}));

    list.set_unique(true);
    list.add_child(new TestFloat("v", 3));
    // In unique mode, the existing 2 is removed before the new 2 is appended, so the order becomes
    // {3, 2}.
    list.add_child(new TestFloat("v", 2));
    EXPECT_EQ(Values(list), (std::vector<float>{3, 2}));
    // A child that is listed already is neither deleted nor listed twice.
    Configurable* listed = list.children().back();
    list.add_child(listed);
    EXPECT_EQ(Values(list), (std::vector<float>{3, 2}));
    // The given child may be one of those removed; all are compared first.
    list.add_child(new TestFloat("v", 3));
    list.set_unique(false);
    list.add_child(new TestFloat("v", 3));
    list.remove_same_children(list.children().back());
    EXPECT_EQ(Values(list), (std::vector<float>{2}));
}

TEST(DynamicListTest, CopyAssignmentRebuildsOnlyWhenChildrenDiffer)
{
    ConfigurableCompositeDynamic<TestFloat> source("source"), destination("destination");
    source.add_child(new TestFloat("v", 1));
    source.add_child(new TestFloat("w", 2));
    destination.add_child(new TestFloat("v", 1));
    destination.add_child(new TestFloat("x", 2));
    const Configurable* kept = destination.children().front();
    source.set_changed(false);
    destination.set_changed(true);
    // The children compare equal by value (1 = 1, 2 = 2), so they are kept. The change mark is
    // copied from the source and the name stays "destination".
    destination = source;
    EXPECT_FALSE(destination.has_changed());  // flags copied, children equal
    EXPECT_EQ(destination.children().front(), kept);
    EXPECT_EQ(destination.name(), "destination");

    source.add_child(new TestFloat("z", 3));
    source.set_changed(false);
    // The sizes differ, so the list is rebuilt as three copies with the source's names and is
    // marked as changed.
    destination = source;
    EXPECT_TRUE(destination.has_changed());
    ASSERT_EQ(destination.children().size(), 3u);
    EXPECT_EQ(Values(destination), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(destination.children().back()->name(), "z");
    EXPECT_NE(destination.children().front(), source.children().front());
    const auto& same = destination;
    destination = same;
    EXPECT_EQ(destination.children().size(), 3u);

    // A copied list owns copies of its own.
    ConfigurableCompositeDynamic<TestFloat> copy(source);
    ASSERT_EQ(copy.children().size(), 3u);
    EXPECT_NE(copy.children().front(), source.children().front());
    EXPECT_EQ(copy.children().front()->parent(), &copy);
    EXPECT_TRUE(copy.same_children(source));
}

TEST(DynamicListTest, HalfBuiltChildIsRemovedWhenTheRequestThrows)
{
    TestTree tree;
    // The first value is stored, the second throws, and the third is never read.
    EXPECT_NE(ThrowingRequest(tree.L, "<L><dyn><val>1</val><val>x</val><val>3</val></dyn></L>"), "");
    EXPECT_EQ(Values(tree.dyn), (std::vector<float>{1}));
    // The next request element replaces the list as usual.
    Request(tree.L, "<L><dyn><val>5</val></dyn></L>");
    EXPECT_EQ(Values(tree.dyn), (std::vector<float>{5}));
}

TEST(CompositeTest, CopyStartsWithoutChildrenOrAttributes)
{
    TestTree tree;
    Configurable mark("mark");
    tree.d.add_attribute(&mark);
    ConfigurableComposite copy(tree.d);
    EXPECT_EQ(copy.name(), "d");
    EXPECT_TRUE(copy.children().empty());
    EXPECT_EQ(copy.attributes(), nullptr);
    EXPECT_EQ(tree.d.children().size(), 2u);
    EXPECT_EQ(tree.e.parent(), &tree.d);

    ConfigurableComposite other("other");
    other.set_changed(true);
    // Assignment copies the flags word only, so d keeps its two children and takes other's change
    // mark.
    tree.d = other;
    EXPECT_EQ(tree.d.children().size(), 2u);
    EXPECT_TRUE(tree.d.has_changed());
    EXPECT_EQ(tree.d.find_child("f"), &tree.f);
    EXPECT_EQ(tree.d.find_child("x"), nullptr);
}

TEST(MultipleChoiceTest, RequestsSelectByExactWord)
{
    TestTree tree;
    // The first query_item shows the default apple; the word between the queries selects banana.
    EXPECT_EQ(Request(tree.L, "<L><lunch>&query_item;banana&query_item;</lunch></L>"), "apple banana");
    EXPECT_EQ(Request(tree.L, "<L><lunch>abc tire</lunch><lunch>&query_item;</lunch></L>", false),
              "<Error Param=\"lunch\">invalid option: abc tire\n</Error>banana");
    EXPECT_EQ(Request(tree.L, "<L><lunch>Banana</lunch></L>", false),
              "<Error Param=\"lunch\">invalid option: Banana\n</Error>");
    EXPECT_EQ(Request(tree.L, "<L><lunch>&query_doctype_item;</lunch></L>"),
              "{apple|banana|orange|grapes|tire|translate&lt;&gt;&amp;&apos;&quot;}");
    EXPECT_EQ(tree.lunch.selection(), 1);
}

TEST(MultipleChoiceTest, SelectionBoundsAndRawOutput)
{
    TestTree tree;
    // Index 5 is the last of the six options.
    tree.lunch.set_selection(5);
    EXPECT_TRUE(tree.lunch.has_changed());
    EXPECT_EQ(Request(tree.L, "<L><lunch>&query_item;</lunch></L>"), "translate&lt;&gt;&amp;&apos;&quot;");
    tree.lunch.set_raw_xml();
    EXPECT_EQ(Request(tree.L, "<L><lunch>&query_item;</lunch></L>"), "translate<>&'\"");

    tree.L.set_changed(false);
    // -1 and 6 are outside the six options and are ignored; 5 is already selected, so nothing is
    // marked.
    for (int index : {-1, 6, 5}) tree.lunch.set_selection(index);
    EXPECT_EQ(tree.lunch.selection(), 5);
    EXPECT_FALSE(tree.L.has_changed());
    tree.lunch.set_default();
    EXPECT_EQ(tree.lunch.selection(), 0);
}

TEST(MultipleChoiceTest, SelectionBeyondAReplacedListWritesNothing)
{
    std::vector<std::string> options = {"UTC", "Europe/Berlin", "Asia/Tokyo"};
    ConfigurableMultipleChoice zone("zone", &options, 2);
    std::ostringstream before;
    zone.write_value(before);
    EXPECT_EQ(before.str(), "Asia/Tokyo");
    options = {"UTC"};
    std::ostringstream after;
    zone.write_value(after);
    EXPECT_EQ(after.str(), "");
    // Both 2 and 1 are outside the shrunk one-entry vector and are ignored; 0 is accepted.
    zone.set_selection(2);
    zone.set_selection(1);
    EXPECT_EQ(zone.selection(), 2);
    zone.set_selection(0);
    EXPECT_EQ(zone.selection(), 0);

    ConfigurableMultipleChoice empty("empty", nullptr, 0);
    std::ostringstream none;
    empty.write_value(none);
    empty.write_type(none);
    EXPECT_EQ(none.str(), "");
}

TEST(MultipleChoiceTest, NothingToReadFailsTheElement)
{
    TestTree tree;
    std::istringstream in("");
    std::ostringstream err;
    tree.lunch.read_value(in, err);
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(err.str(), "unable to read choice\n");

    std::istringstream inner("grapes");
    std::ostringstream quiet;
    tree.lunch.read_value(inner, quiet);
    EXPECT_EQ(quiet.str(), "");
    EXPECT_EQ(tree.lunch.selection(), 3);
}

}  // namespace
