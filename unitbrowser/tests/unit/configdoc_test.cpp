// The configuration document read from files, and the buttons, commands and
// defines taken from it.
#include "configdoc.h"

#include <sstream>

#include <gtest/gtest.h>

namespace {

// Feeds an XML string to ConfigDoc::process_request, which fills doc and writes any complaints to
// replies. Buttons copies the parsed buttons into a new list.
struct ReadDoc {
    explicit ReadDoc(const std::string& xml)
    {
        std::istringstream in(xml);
        doc.process_request(in, replies);
    }
    std::list<std::shared_ptr<ButtonConfig>> Buttons() const
    {
        std::list<std::shared_ptr<ButtonConfig>> buttons;
        doc.GetButtons(buttons);
        return buttons;
    }
    ConfigDoc doc;
    std::ostringstream replies;
};

// Touches each section: title, description, services, defines, and one button whose second cmd
// sets every attribute.
const char kTypical[] = R"(<config>
  <title>Units</title><description>About text</description>
  <services><s>_nivar-nv5630._tcp</s><s>_nivar-fieldrec._tcp</s></services>
  <defines>
    <define><name>ver</name><value>0.0.22</value></define>
    <define><name>aaa</name><value>zzz</value></define>
  </defines>
  <buttons>
    <button><caption>update firmware to $(ver)</caption>
      <cmds><cmd>cmd1</cmd><cmd description="second" nofail="true" nooutput="true" runtime="5">cmd2</cmd></cmds>
    </button>
  </buttons>
</config>)";

TEST(ConfigDoc, TypicalFile)
{
    ReadDoc read(kTypical);
    EXPECT_EQ(read.doc.Title(), "Units");
    EXPECT_EQ(read.doc.Description(), "About text");
    std::list<std::string> services;
    read.doc.GetServices(services);
    EXPECT_EQ(services, (std::list<std::string>{"_nivar-nv5630._tcp", "_nivar-fieldrec._tcp"}));

    CommandDefines defines;
    read.doc.GetDefines(defines);
    ASSERT_EQ(defines.size(), 2u);
    EXPECT_EQ(defines["ver"], "0.0.22");
    EXPECT_EQ(defines["aaa"], "zzz");

    auto buttons = read.Buttons();
    ASSERT_EQ(buttons.size(), 1u);
    ButtonConfig& button = *buttons.front();
    ASSERT_EQ(button.GetCommands().size(), 2u);
    const CmdConfig& first = *button.GetCommands()[0];
    const CmdConfig& second = *button.GetCommands()[1];
    EXPECT_EQ(first.Cmd(), "cmd1");
    // A cmd without attributes has an empty description and NoFail false.
    EXPECT_EQ(first.Description(), "");
    EXPECT_FALSE(first.NoFail());
    EXPECT_EQ(second.Cmd(), "cmd2");
    EXPECT_EQ(second.Description(), "second");
    EXPECT_TRUE(second.NoFail());
    EXPECT_TRUE(second.NoOutput());
    EXPECT_EQ(second.Runtime(), 5);
    // Without a standalone attribute, Standalone is false.
    EXPECT_FALSE(button.Standalone());
    // The caption keeps "$(ver)" until Expand is given the defines.
    button.Expand(defines);
    EXPECT_EQ(button.Caption(), "update firmware to 0.0.22");
}

TEST(ConfigDoc, DefaultsWithoutFile)
{
    ConfigDoc doc;
    // ReadFile returns false for a missing file, and every list and the title then read as empty.
    EXPECT_FALSE(doc.ReadFile("/nonexistent/unitbrowser.xml", std::cout));
    EXPECT_EQ(doc.Title(), "");
    std::list<std::string> services;
    doc.GetServices(services);
    CommandDefines defines;
    doc.GetDefines(defines);
    std::list<std::shared_ptr<ButtonConfig>> buttons;
    doc.GetButtons(buttons);
    EXPECT_TRUE(services.empty() && defines.empty() && buttons.empty());
}

TEST(ConfigDoc, ButtonAttributes)
{
    // Buttons are written as <b> here and as <button> in kTypical, and both are read. A standalone
    // attribute with no value still counts. Unknown attributes and child elements are passed over.
    ReadDoc read(R"(<config><buttons>
        <b standalone="false" service="_x._tcp" version="1.0"><caption>one</caption></b>
        <b standalone><caption>two</caption></b>
        <b unknown="1"><caption>three</caption><extra>skipped</extra></b>
        </buttons></config>)");
    auto buttons = read.Buttons();
    ASSERT_EQ(buttons.size(), 3u);
    auto it = buttons.begin();
    EXPECT_TRUE((*it)->Standalone());   // present is enough, whatever the value
    EXPECT_EQ((*it)->Service(), "_x._tcp");
    EXPECT_EQ((*it)->Version(), "1.0");
    EXPECT_TRUE((*++it)->Standalone());
    EXPECT_FALSE((*++it)->Standalone());
    EXPECT_EQ((*it)->Caption(), "three");
    // A button without a service attribute has an empty service.
    EXPECT_EQ((*it)->Service(), "");
}

TEST(ConfigDoc, ListsGivenTwiceKeepTheLastAndFirstDefineWins)
{
    // The last services list with entries stands: the empty one after it leaves "b", "b" in place,
    // and duplicates inside a list are kept. Of two defines with the same name, the first stays.
    ReadDoc read(R"(<config>
        <services><s>a</s></services><services><s>b</s><s>b</s></services><services></services>
        <defines><d><name>x</name><value>1</value></d><d><name>x</name><value>2</value></d></defines>
        </config>)");
    std::list<std::string> services;
    read.doc.GetServices(services);
    EXPECT_EQ(services, (std::list<std::string>{"b", "b"}));
    CommandDefines defines;
    read.doc.GetDefines(defines);
    EXPECT_EQ(defines["x"], "1");
}

TEST(ConfigDoc, BadValuesKeepDefaultsAndReadingGoesOn)
{
    // A runtime and a nofail that do not parse, and a negative retrycount, are each reported in
    // replies. The fields keep their defaults, 0 and false, and reading goes on to the title after
    // the buttons.
    ReadDoc read(R"(<config><buttons><b><caption>c</caption><cmds>
        <cmd runtime="many" nofail="perhaps">x</cmd><cmd retrycount="-5">y</cmd></cmds></b></buttons>
        <title>after</title></config>)");
    EXPECT_FALSE(read.replies.str().empty());   // the errors were reported
    EXPECT_EQ(read.doc.Title(), "after");
    auto buttons = read.Buttons();
    ASSERT_EQ(buttons.size(), 1u);
    for (const auto& cmd : buttons.front()->GetCommands()) {
        EXPECT_EQ(cmd->Runtime(), 0);
        EXPECT_FALSE(cmd->NoFail());
    }
}

// The caption is collapsed before expansion, so a value's double space stays in it. Commands and
// descriptions are expanded first and then collapsed. For example, "run\n$(v)  now" becomes
// "run\n1  2  now" and then "run1 2 now".
TEST(ButtonConfig, ExpandCollapsesAndExpands)
{
    ButtonConfig button("two  spaces $(v)", "$(svc)", "", false);
    button.GetCommands().push_back(std::make_shared<CmdConfig>("run\n$(v)  now", "say\t$(v)", 0, false, false, 0, 0));
    CommandDefines defines = {{"v", "1  2"}, {"svc", "_t._tcp"}, {"w", "$(v)"}};
    button.Expand(defines);
    // Expand also rewrites the values of the map it is given.
    EXPECT_EQ(defines["w"], "1  2");   // the map itself was expanded
    EXPECT_EQ(button.Caption(), "two spaces 1  2");   // collapsed before expansion
    EXPECT_EQ(button.Service(), "_t._tcp");
    EXPECT_EQ(button.GetCommands()[0]->Cmd(), "run1 2 now");   // expanded, then collapsed
    EXPECT_EQ(button.GetCommands()[0]->Description(), "say1 2");
}

}  // namespace
