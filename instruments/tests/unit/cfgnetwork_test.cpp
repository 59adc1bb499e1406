/*
 * Tests for the network branch: its default values, how address leaves parse text and mark a
 * change only when the address differs, and what a refused or unreadable address does in the
 * error-collecting and the throwing mode. Each test builds its own Doc, so marks and values never
 * carry over between checks.
 */
#include "cfgnetwork.h"

#include <gtest/gtest.h>
#include <sstream>

#include "cfgtestdoc.h"

namespace {

// The reply a fresh document gives to a query, and so also the defaults that later checks compare
// with, such as 192.168.1.95.
const char kNetworkItem[] =
    "<name>ch4-xxxx</name><configuration>auto</configuration><ipaddress>192.168.1.95</ipaddress>"
    "<netmask>255.255.255.0</netmask><gateway>192.168.1.1</gateway>";

}  // namespace

class CfgNetworkTest : public CfgTestDocFixture {};

TEST_F(CfgNetworkTest, WorkedRequests)
{
    // An IPv6 literal is taken although the doctype reply shows int.int.int.int, and spaces around
    // a gateway are dropped.
    ExpectReplies({
        {"<cfg><network>&query_item;</network></cfg>", kNetworkItem},
        {"<cfg><network>&query_doctype_item;</network></cfg>",
         "<name>{string:ch4-xxxx}</name><configuration>{auto|manual}</configuration>"
         "<ipaddress>{int.int.int.int}</ipaddress><netmask>{int.int.int.int}</netmask>"
         "<gateway>{int.int.int.int}</gateway>"},
        {"<cfg><network><configuration>manual</configuration><configuration>&query_item;</configuration></network></cfg>",
         "manual"},
        {"<cfg><network><configuration>dhcp</configuration></network></cfg>",
         "<Error Param=\"configuration\">invalid option: dhcp\n</Error>"},
        {"<cfg><network><ipaddress>fe80::1</ipaddress><ipaddress>&query_item;</ipaddress></network></cfg>",
         "fe80::1"},
        {"<cfg><network><gateway> 10.1.2.3 </gateway><gateway>&query_item;</gateway></network></cfg>",
         "10.1.2.3"},
    });
}

TEST_F(CfgNetworkTest, OnlyADifferentAddressMarks)
{
    Doc doc;
    // The default address again marks nothing; a new one marks the leaf, its branch and the
    // document but not the netmask or the clock branch, and a parsed address has port 0.
    EXPECT_EQ("", Request(doc, "<cfg><network><ipaddress>192.168.1.95</ipaddress></network></cfg>"));
    EXPECT_FALSE(doc.has_changed());
    EXPECT_FALSE(doc.network._ipaddress.has_changed());

    EXPECT_EQ("", Request(doc, "<cfg><network><ipaddress>10.0.0.7</ipaddress></network></cfg>"));
    EXPECT_TRUE(doc.network._ipaddress.has_changed());
    EXPECT_TRUE(doc.network.has_changed());
    EXPECT_TRUE(doc.has_changed());
    EXPECT_FALSE(doc.network._netmask.has_changed());
    EXPECT_FALSE(doc.clock.has_changed());
    EXPECT_EQ("10.0.0.7", doc.network._ipaddress.value().ToString());
    EXPECT_EQ(0, doc.network._ipaddress.value().GetPort());

    doc.set_changed(false);
    // set_value returns whether the value changed, so the same address gives false and leaves the
    // document unmarked.
    EXPECT_FALSE(doc.network._ipaddress.set_value(SocketAddress("10.0.0.7")));
    EXPECT_FALSE(doc.has_changed());
    EXPECT_TRUE(doc.network._ipaddress.set_value(SocketAddress("10.0.0.8")));
    EXPECT_TRUE(doc.has_changed());

    doc.set_changed(false);
    doc.network._ipaddress.set_default();
    EXPECT_EQ("192.168.1.95", doc.network._ipaddress.value().ToString());
    EXPECT_TRUE(doc.network._ipaddress.has_changed());
}

TEST_F(CfgNetworkTest, LocalSocketPathIsRefusedAndTheOldValueStays)
{
    // A socket path and a prefix-length text are both refused as IP addresses; in the default mode
    // the error is written into the reply and the old address stays, while throwing mode raises
    // Configurable::Error instead.
    for (const char* text : {"/run/fieldrec.sock", "10.0.0.1/24"}) {
        Doc doc;
        std::string request = std::string("<cfg><network><ipaddress>") + text +
                              "</ipaddress><netmask>255.255.0.0</netmask></network></cfg>";
        EXPECT_EQ(std::string("<Error Param=\"ipaddress\">illegal IP address: ") + text + "\n</Error>",
                  Request(doc, request));
        EXPECT_EQ("192.168.1.95", doc.network._ipaddress.value().ToString());
        EXPECT_FALSE(doc.network._ipaddress.has_changed());
        EXPECT_EQ("255.255.0.0", doc.network._netmask.value().ToString());   // the rest goes on

        Doc throwing;
        throwing.set_throw_errors(true);
        EXPECT_THROW(Request(throwing, request), Configurable::Error);
        EXPECT_EQ("192.168.1.95", throwing.network._ipaddress.value().ToString());
    }
}

TEST_F(CfgNetworkTest, TextThatIsNoAddressLeavesTheRequestInEveryMode)
{
    for (bool throwing : {false, true}) {
        Doc doc;
        doc.set_throw_errors(throwing);
        // Unparseable text raises SocketError whether or not errors are collected, so it never
        // becomes an Error element the way a refused address does.
        EXPECT_THROW(Request(doc, "<cfg><network><ipaddress>not.an.address</ipaddress>"
                                  "<gateway>10.0.0.1</gateway></network></cfg>"),
                     SocketError);
        EXPECT_EQ("192.168.1.95", doc.network._ipaddress.value().ToString());
        EXPECT_EQ("192.168.1.1", doc.network._gateway.value().ToString());   // not reached
    }
}

TEST_F(CfgNetworkTest, NothingToReadIsReported)
{
    ConfigIPAddress address("ipaddress", "192.168.1.95");
    std::istringstream in("");
    std::ostringstream err;
    // An empty stream sets the fail state and writes a line to err rather than throwing.
    address.read_value(in, err);
    EXPECT_TRUE(in.fail());
    EXPECT_EQ("unable to read IP address\n", err.str());
}
