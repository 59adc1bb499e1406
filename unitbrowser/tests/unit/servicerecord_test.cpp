// The main window's rules on found services: which are listed, how records
// join and sort, the details text, button enabling, the paths taken from the
// program's own path and the defines a command runs with.
#include "servicerecord.h"

#include <sstream>

#include <gtest/gtest.h>

#include "configdoc.h"

namespace {

// A TXT map that AddServiceRecord accepts; its company value must match exactly.
const BonjourTxtMap kNivar = {{"company", "NIVAR Instruments"}, {"model", "NV-1"}, {"ver", "1.2"}};

// A socket address with a port. The scope id is set only when it is nonzero.
SocketAddress Address(const std::string& text, uint16_t port, uint32_t scope = 0)
{
    SocketAddress address(text);
    address.SetPort(port);
    if (scope)
        address.SetScopeId(scope);
    return address;
}

// Record names in list order, used to compare orders.
std::vector<std::string> Names(const std::list<ServiceRecord>& records)
{
    std::vector<std::string> names;
    for (const auto& record : records)
        names.push_back(record.name);
    return names;
}

TEST(ServiceRecords, OnlyTheMakersServicesAreListed)
{
    std::list<ServiceRecord> records;
    // A missing company key, a value in another case, and a value with a trailing space all give
    // Ignored and add nothing.
    for (const BonjourTxtMap& txt : {BonjourTxtMap{}, BonjourTxtMap{{"company", "nivar instruments"}},
                                     BonjourTxtMap{{"company", "NIVAR Instruments "}}})
        EXPECT_EQ(AddServiceRecord(records, "a", "_t._tcp", 1, "h", Address("10.0.0.1", 1), txt), ServiceAdded::Ignored);
    EXPECT_TRUE(records.empty());
}

TEST(ServiceRecords, SortAndJoin)
{
    // Every call passes interface 1 and host "h". Each new name is Listed, and the list stays
    // sorted.
    std::list<ServiceRecord> records;
    for (const char* name : {"beta", "Alpha", "gamma", "Beta"})
        EXPECT_EQ(AddServiceRecord(records, name, "_t._tcp", 1, "h", Address("10.0.0.1", 5630), kNivar),
                  ServiceAdded::Listed);
    // Names that differ only in case keep one order whatever came first.
    EXPECT_EQ(Names(records), (std::vector<std::string>{"Alpha", "Beta", "beta", "gamma"}));

    // A second address of the same name and type joins, with its scope id.
    EXPECT_EQ(AddServiceRecord(records, "beta", "_t._tcp", 1, "h", Address("fe80::1", 5630, 3), kNivar),
              ServiceAdded::Joined);
    // FindServiceRecord returns a pointer into the list, or null when the name is absent.
    ServiceRecord* beta = FindServiceRecord(records, "beta");
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->addresses.size(), 2u);
    // The details text holds NAME and HOST lines, then one IP line per address with "%scope" on a
    // scoped IPv6 one, then each TXT entry as "key: value".
    EXPECT_EQ(ServiceDetails(*beta), "NAME: beta\nHOST: h\nIP: 10.0.0.1:5630\nIP: fe80::1%3:5630\n"
                                     "company: NIVAR Instruments\nmodel: NV-1\nver: 1.2\n");

    EXPECT_FALSE(RemoveServiceRecord(records, "BETA", "_t._tcp"));   // exact names only
    EXPECT_FALSE(RemoveServiceRecord(records, "beta", "_u._tcp"));   // and types
    EXPECT_TRUE(RemoveServiceRecord(records, "beta", "_t._tcp"));
    EXPECT_EQ(Names(records), (std::vector<std::string>{"Alpha", "Beta", "gamma"}));
}

// A unit upgraded in place announces its new TXT record without a goodbye:
// the record takes it, and its row and the buttons follow.
TEST(ServiceRecords, ANewTxtRecordReplacesTheOld)
{
    std::list<ServiceRecord> records;
    AddServiceRecord(records, "unit", "_t._tcp", 1, "h", Address("10.0.0.1", 5630), kNivar);
    BonjourTxtMap upgraded = {{"company", "NIVAR Instruments"}, {"model", "NV-2"}, {"ver", "2.0"}};
    // The same name, type, interface and address with a different TXT map gives Changed, and the
    // record takes the new map.
    EXPECT_EQ(AddServiceRecord(records, "unit", "_t._tcp", 1, "h", Address("10.0.0.1", 5630), upgraded),
              ServiceAdded::Changed);
    // A second address on the same interface but in another family joins the record.
    EXPECT_EQ(AddServiceRecord(records, "unit", "_t._tcp", 1, "h", Address("fe80::1", 5630, 2), upgraded),
              ServiceAdded::Joined);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(ServiceDetails(records.front()), "NAME: unit\nHOST: h\nIP: 10.0.0.1:5630\nIP: fe80::1%2:5630\n"
                                               "company: NIVAR Instruments\nmodel: NV-2\nver: 2.0\n");
    std::vector<ServiceRow> rows = ServiceRows(records);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].model, "NV-2");
    EXPECT_EQ(rows[0].version, "2.0");
    // ButtonRecord finds the record by name and type only when the given version equals its
    // present ver. So "1.2" no longer finds it, while "2.0" does.
    EXPECT_FALSE(ButtonRecord(records, "unit", "_t._tcp", "1.2"));
    EXPECT_TRUE(ButtonRecord(records, "unit", "_t._tcp", "2.0"));
}

// A unit under two service types has a record for each and one row, that of
// the service seen first; the row goes with the last service.
TEST(ServiceRecords, AUnitUnderTwoTypesIsOneRowUntilItsLastServiceGoes)
{
    std::list<ServiceRecord> records;
    BonjourTxtMap second = {{"company", "NIVAR Instruments"}, {"model", "NV-TC"}, {"ver", "3.1"}};
    EXPECT_EQ(AddServiceRecord(records, "station", "_a._tcp", 1, "h", Address("10.0.0.1", 50111), kNivar),
              ServiceAdded::Listed);
    EXPECT_EQ(AddServiceRecord(records, "other", "_a._tcp", 1, "h", Address("10.0.0.2", 50111), kNivar),
              ServiceAdded::Listed);
    EXPECT_EQ(AddServiceRecord(records, "station", "_b._tcp", 1, "h", Address("fe80::1", 50112, 4), second),
              ServiceAdded::Listed);
    // Another address of the first service changes nothing of the order.
    EXPECT_EQ(AddServiceRecord(records, "station", "_a._tcp", 1, "h", Address("10.0.0.3", 50111), kNivar),
              ServiceAdded::Joined);
    // There is one row per name, sorted so "other" comes before "station". Station's row takes the
    // model of _a, the type seen first.
    std::vector<ServiceRow> rows = ServiceRows(records);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].name, "station");
    EXPECT_EQ(rows[1].model, "NV-1");
    // Finding by name gives the record of the type seen first.
    EXPECT_EQ(FindServiceRecord(records, "station")->type, "_a._tcp");
    // An empty version puts no condition on ver.
    ServiceRecord* b = ButtonRecord(records, "station", "_b._tcp", "");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->type, "_b._tcp");
    EXPECT_EQ(b->addresses.begin()->GetScopeId(), 0u);   // a record's first address carries none
    EXPECT_FALSE(ButtonRecord(records, "station", "_c._tcp", ""));

    // With _a gone, the row falls to the _b record and shows its model and version.
    EXPECT_TRUE(RemoveServiceRecord(records, "station", "_a._tcp"));
    rows = ServiceRows(records);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].model, "NV-TC");
    EXPECT_EQ(rows[1].version, "3.1");
    EXPECT_TRUE(RemoveServiceRecord(records, "station", "_b._tcp"));
    // Only "other" is left.
    EXPECT_EQ(ServiceRows(records).size(), 1u);
}

// A unit that sends no model or version shows empty cells and lists both,
// empty, in its details.
TEST(ServiceRecords, NoModelOrVersion)
{
    std::list<ServiceRecord> records;
    // The TXT map holds only the company key.
    AddServiceRecord(records, "bare", "_t._tcp", 1, "h", Address("10.0.0.1", 1), {{"company", "NIVAR Instruments"}});
    std::vector<ServiceRow> rows = ServiceRows(records);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].model, "");
    EXPECT_EQ(rows[0].version, "");
    EXPECT_EQ(ServiceDetails(records.front()),
              "NAME: bare\nHOST: h\nIP: 10.0.0.1:1\ncompany: NIVAR Instruments\nmodel: \nver: \n");
}

// A unit's addresses are those of its present resolution: one for each
// interface and family, a new one replacing the one before, a withdrawn one
// gone, and a new host's replacing the old host's. The details and $(ip)
// follow.
TEST(ServiceRecords, AUnitsAddressesAreThoseOfItsPresentResolution)
{
    // One event of a case: an address resolved on an interface or, with withdrawn set, the removal
    // of that address from that interface.
    struct Step {
        int interface_index;
        const char* host;
        SocketAddress address;
        bool withdrawn;
    };
    // The expected state after the steps: the host, the IP lines of the details in their order,
    // and the address that FirstIPv4Address and $(ip) give, empty when there is none.
    struct Case {
        const char* what;
        std::vector<Step> steps;
        const char* host;
        const char* ip_lines;
        const char* ip;
    } cases[] = {
        {"moved", {{2, "a.local.", Address("192.0.2.30", 5630), false}, {2, "a.local.", Address("192.0.2.40", 5630), false}},
         "a.local.", "IP: 192.0.2.40:5630\n", "192.0.2.40"},
        {"moved to a lower address",
         {{2, "a.local.", Address("192.0.2.30", 5630), false}, {2, "a.local.", Address("192.0.2.22", 5630), false}},
         "a.local.", "IP: 192.0.2.22:5630\n", "192.0.2.22"},
        {"withdrawn", {{2, "a.local.", Address("192.0.2.30", 5630), false}, {2, "", Address("192.0.2.30", 5630), true}},
         "a.local.", "", ""},
        {"withdrawn after it was replaced",
         {{2, "a.local.", Address("192.0.2.30", 5630), false},
          {2, "a.local.", Address("192.0.2.40", 5630), false},
          {2, "", Address("192.0.2.30", 5630), true}},
         "a.local.", "IP: 192.0.2.40:5630\n", "192.0.2.40"},
        {"withdrawn on another interface",
         {{2, "a.local.", Address("192.0.2.30", 5630), false}, {3, "", Address("192.0.2.30", 5630), true}},
         "a.local.", "IP: 192.0.2.30:5630\n", "192.0.2.30"},
        {"each interface and family",
         {{2, "a.local.", Address("192.0.2.30", 5630), false},
          {2, "a.local.", Address("fe80::30", 5630, 2), false},
          {3, "a.local.", Address("10.0.0.30", 5630), false},
          {2, "a.local.", Address("fe80::31", 5630, 2), false}},
         "a.local.", "IP: 10.0.0.30:5630\nIP: 192.0.2.30:5630\nIP: fe80::31%2:5630\n", "10.0.0.30"},
        {"another host",
         {{2, "a.local.", Address("192.0.2.32", 5630), false},
          {2, "a.local.", Address("fe80::32", 5630, 2), false},
          {2, "b2.local.", Address("192.0.2.42", 5630), false}},
         "b2.local.", "IP: 192.0.2.42:5630\n", "192.0.2.42"},
        // Its first address is listed without the scope id its withdrawal
        // carries.
        {"first address withdrawn",
         {{2, "a.local.", Address("fe80::30", 5630, 2), false}, {2, "", Address("fe80::30", 5630, 2), true}},
         "a.local.", "", ""},
    };
    // Each case starts from empty records. In "moved to a lower address", the new address replaces
    // the old one even though it sorts first. A withdrawal on interface 3 leaves what interface 2
    // gave. A new host drops both of the old host's addresses.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::list<ServiceRecord> records;
        for (const Step& step : c.steps) {
            if (step.withdrawn)
                RemoveServiceAddress(records, "unit", "_t._tcp", step.interface_index, step.address);
            else
                AddServiceRecord(records, "unit", "_t._tcp", step.interface_index, step.host, step.address, kNivar);
        }
        // Withdrawals never remove the record itself, even when no address is left.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(ServiceDetails(records.front()), std::string("NAME: unit\nHOST: ") + c.host + "\n" + c.ip_lines +
                                                       "company: NIVAR Instruments\nmodel: NV-1\nver: 1.2\n");
        EXPECT_EQ(FirstIPv4Address(records.front()), c.ip);
        // ServiceDefines with an empty ConfigDoc sets "ip" to the same text as FirstIPv4Address.
        EXPECT_EQ(ServiceDefines(ConfigDoc(), records.front(), "/", "")["ip"], c.ip);
    }
    // Only the record of that name and type loses the address.
    std::list<ServiceRecord> records;
    AddServiceRecord(records, "unit", "_t._tcp", 2, "a.local.", Address("192.0.2.30", 5630), kNivar);
    // Removal needs the exact name, the type and the whole address, port included, and reports
    // whether it removed one. The record stays afterwards, with no addresses.
    EXPECT_FALSE(RemoveServiceAddress(records, "unit", "_u._tcp", 2, Address("192.0.2.30", 5630)));
    EXPECT_FALSE(RemoveServiceAddress(records, "Unit", "_t._tcp", 2, Address("192.0.2.30", 5630)));
    EXPECT_FALSE(RemoveServiceAddress(records, "unit", "_t._tcp", 2, Address("192.0.2.30", 5631)));
    EXPECT_TRUE(RemoveServiceAddress(records, "unit", "_t._tcp", 2, Address("192.0.2.30", 5630)));
    EXPECT_TRUE(records.front().addresses.empty());
}

TEST(ServiceRecords, FirstIPv4Address)
{
    ServiceRecord record;
    // FirstIPv4Address skips the IPv6 address, takes the lowest IPv4 address in the set's order,
    // and gives it without its port.
    record.addresses = {Address("fe80::1", 1, 2), Address("10.0.0.9", 1), Address("10.0.0.10", 1)};
    EXPECT_EQ(FirstIPv4Address(record), "10.0.0.9");
}

// Columns: the button's standalone flag, service and version; then whether a unit is selected, its
// type and version; then the result. A standalone button is always enabled. Otherwise a unit must
// be selected; an empty service or version matches any, and a non-empty one must equal the unit's.
TEST(ButtonEnabled, Table)
{
    struct Case {
        bool standalone;
        const char* service;
        const char* version;
        bool selected;
        const char* type;
        const char* selected_version;
        bool enabled;
    } cases[] = {
        {true, "_x", "9", false, "", "", true},     {false, "", "", false, "", "", false},
        {false, "", "", true, "_t", "1", true},     {false, "_t", "", true, "_t", "1", true},
        {false, "_x", "", true, "_t", "1", false},  {false, "_t", "1", true, "_t", "1", true},
        {false, "_t", "2", true, "_t", "1", false}, {true, "_x", "2", true, "_t", "1", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ButtonEnabled(c.standalone, c.service, c.version, c.selected, c.type, c.selected_version), c.enabled)
            << c.service << " " << c.version << " " << c.selected;
}

TEST(ProgramPaths, Table)
{
    // ConfigFilePath swaps the extension of the last path part for ".xml", or adds ".xml" when
    // that part has none. A dot in a folder name is left alone. Each row also gives the directory
    // that ProgramDirectory returns for that path.
    struct Case {
        const char* program;
        const char* config;
        const char* directory;
    } cases[] = {
        // Only the file's own extension gives way, never a dot of a folder.
        {"C:\\tools\\unit.old\\browser", "C:\\tools\\unit.old\\browser.xml", "C:\\tools\\unit.old\\"},
        {"/tmp/program.x1/unitbrowser", "/tmp/program.x1/unitbrowser.xml", "/tmp/program.x1/"},
        {"./unitbrowser", "./unitbrowser.xml", "./"},
        {"C:\\tools\\browser.exe", "C:\\tools\\browser.xml", "C:\\tools\\"},
        {"browser.exe", "browser.xml", "browser.exe"},
        {"C:\\a\\b/c.exe", "C:\\a\\b/c.xml", "C:\\a\\"},
        {"/opt/unit/unitbrowser", "/opt/unit/unitbrowser.xml", "/opt/unit/"},
        {"", ".xml", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConfigFilePath(c.program), c.config) << c.program;
        EXPECT_EQ(ProgramDirectory(c.program), c.directory) << c.program;
    }
}

// The TXT keys user, program_dir and ver share names with built-in defines, which shows which
// source wins for each.
ServiceRecord Unit()
{
    ServiceRecord record;
    record.name = "unit one";
    record.host = "unit1.local.";
    record.addresses = {Address("192.0.2.20", 5630)};
    record.txt = {{"user", "txtuser"}, {"program_dir", "txtdir"}, {"ver", "1.2"}};
    return record;
}

TEST(ServiceDefines, BuiltInEntriesAndTheirOrder)
{
    ConfigDoc doc;
    // Arguments: the document, the record, the program directory and the password.
    CommandDefines defines = ServiceDefines(doc, Unit(), "C:\\unit\\", "Tq3vex");
    EXPECT_EQ(defines["ip"], "192.0.2.20");
    EXPECT_EQ(defines["user"], "root");              // a TXT key does not beat the built-in user
    EXPECT_EQ(defines["program_dir"], "txtdir");     // but comes before the program directory
    EXPECT_EQ(defines["name"], "unit one");
    EXPECT_EQ(defines["host"], "unit1.local.");
    EXPECT_EQ(defines["ver"], "1.2");
    // ssh and scp are built from the user and from the password argument.
    EXPECT_EQ(defines["ssh"], "plink -l root -pw Tq3vex -C -ssh");
    EXPECT_EQ(defines["scp"], "pscp -l root -pw Tq3vex -C -scp");
    EXPECT_EQ(ExpandDefines(defines, "$(ssh) $(ip)"), "plink -l root -pw Tq3vex -C -ssh 192.0.2.20");

    // An empty record and password leave ip, name and pass empty, while program_dir falls back to
    // the directory argument.
    CommandDefines none = ServiceDefines(doc, ServiceRecord(), "/opt/", "");
    EXPECT_EQ(none["ip"], "");
    EXPECT_EQ(none["name"], "");
    EXPECT_EQ(none["pass"], "");
    EXPECT_EQ(none["program_dir"], "/opt/");
}

TEST(ServiceDefines, FileDefinesWin)
{
    ConfigDoc doc;
    std::istringstream in("<config><defines><d><name>user</name><value>admin</value></d>"
                          "<d><name>ip</name><value>10.9.9.9</value></d></defines></config>");
    std::ostringstream replies;
    doc.process_request(in, replies);
    // The file's user and ip beat the built-ins, and ssh picks up the file's user. DocumentDefines
    // holds only the file's two entries.
    CommandDefines defines = ServiceDefines(doc, Unit(), "/", "pw");
    EXPECT_EQ(defines["user"], "admin");
    EXPECT_EQ(defines["ip"], "10.9.9.9");
    EXPECT_EQ(defines["ssh"], "plink -l admin -pw pw -C -ssh");
    EXPECT_EQ(DocumentDefines(doc).size(), 2u);
}

// Which buttons need the unit's IPv4 address: those whose command text
// takes it, directly or through other defines, unless the file defines ip
// itself. A description is shown, never run.
TEST(ServiceDefines, ButtonsThatUseTheAddress)
{
    // Each case adds its defines and commands to a document with a single button at index 0. A
    // description that names $(ip) does not count, a file define of ip turns the need off, one
    // command of several is enough, and no commands give false.
    struct Case {
        const char* defines;
        const char* command;
        bool uses;
    } cases[] = {
        {"", "<c>socat TCP:$(ip):5630 STDOUT</c>", true},
        {"", "<c>$(ssh) $(name)</c>", false},
        {"", "<c description=\"to $(ip)\">$(ssh) $(name)</c>", false},
        {"<d><name>target</name><value>$(name)/$(ver)/$(ip)</value></d>", "<c>TARGET=$(target) run</c>", true},
        {"<d><name>ip</name><value>10.9.9.9</value></d>", "<c>socat TCP:$(ip):5630 STDOUT</c>", false},
        {"", "<c>$(ssh) $(name)</c><c>Confirm: Update $(ip)?</c>", true},
        {"", "", false},
    };
    for (const Case& c : cases) {
        ConfigDoc doc;
        std::istringstream in(std::string("<config><defines>") + c.defines + "</defines><buttons><b><caption>B</caption>"
                              "<cmds>" + c.command + "</cmds></b></buttons></config>");
        std::ostringstream replies;
        doc.process_request(in, replies);
        EXPECT_EQ(ButtonUsesAddress(doc, 0, Unit(), "/"), c.uses) << c.defines << c.command;
        // Whether the unit has an address now or not.
        EXPECT_EQ(ButtonUsesAddress(doc, 0, ServiceRecord(), "/"), c.uses) << c.defines << c.command;
        // Index 1 and index -1 name no button and give false.
        EXPECT_FALSE(ButtonUsesAddress(doc, 1, Unit(), "/"));
        EXPECT_FALSE(ButtonUsesAddress(doc, -1, Unit(), "/"));
    }
}

// The address a fresh look-up gave takes the place of every IPv4 address
// the record held; its IPv6 ones stay.
TEST(ServiceRecords, WithTheFreshIPv4Address)
{
    // Unit's own address, plus a second IPv4 address and one IPv6 address.
    ServiceRecord record = Unit();
    record.addresses.insert(Address("192.0.2.19", 5630));
    record.addresses.insert(Address("fe80::1", 5630, 2));
    // The result holds the fresh IPv4 address in place of both earlier ones. The IPv6 one stays,
    // and $(ip) follows the fresh address.
    ServiceRecord fresh = WithIPv4Address(record, Address("192.0.2.220", 5630));
    EXPECT_EQ(FirstIPv4Address(fresh), "192.0.2.220");
    EXPECT_EQ(fresh.addresses, (std::set<SocketAddress>{Address("192.0.2.220", 5630), Address("fe80::1", 5630, 2)}));
    EXPECT_EQ(ServiceDefines(ConfigDoc(), fresh, "/", "")["ip"], "192.0.2.220");
}

TEST(ByteHelpers, BuffersAndDump)
{
    std::vector<unsigned char> buffer;
    // Big-endian: 0x1234 gives 0x12, then 0x34.
    AppendUInt16(buffer, 0x1234);
    // One length byte, then the text's bytes.
    AppendShortText(buffer, "ab");
    EXPECT_EQ(buffer, (std::vector<unsigned char>{0x12, 0x34, 2, 'a', 'b'}));
    buffer.clear();
    // Text beyond 255 bytes is cut: 300 characters give a length byte of 255 plus 255 bytes, 256
    // bytes in all.
    AppendShortText(buffer, std::string(300, 'x'));
    EXPECT_EQ(buffer.size(), 256u);
    EXPECT_EQ(buffer[0], 255);
    std::ostringstream dump;
    // Sixteen bytes to a line, separated by spaces, each line ending in a newline. So 17 bytes
    // make one full line and a second line with a single byte.
    DumpHex(dump, std::vector<unsigned char>(17, 0xab));
    EXPECT_EQ(dump.str(), "ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab\nab\n");
    const unsigned char reversed[] = {'c', 'b', 'a'};
    // The bytes are compared with the text read backwards, and the byte count must equal the
    // text's length, so two bytes against "abc" fail.
    EXPECT_TRUE(BytesMatchReversedText(reversed, 3, "abc"));
    EXPECT_FALSE(BytesMatchReversedText(reversed, 3, "cba"));
    EXPECT_FALSE(BytesMatchReversedText(reversed, 2, "abc"));
}

}  // namespace
