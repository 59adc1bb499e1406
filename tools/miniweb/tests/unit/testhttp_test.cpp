#include "testhttp.h"

#include <gtest/gtest.h>
#include <sstream>

TEST(MimeTypes, LinesCommentsAndOverrides)
{
    std::istringstream table(
        "# comment line txt\n"
        "\n"
        "text/html\t\thtml htm\n"
        "application/x-nothing\n"
        "text/plain txt\n"
        "   \n"
        "text/x-later  txt  conf\n"
        "#text/never never\n");
    MimeMap map{{"", "text/plain"}};
    LoadMimeTypes(table, map);
    EXPECT_EQ((MimeMap{{"", "text/plain"}, {"html", "text/html"}, {"htm", "text/html"},
                       {"txt", "text/x-later"}, {"conf", "text/x-later"}}),
              map);
}

TEST(RefusedURL, OnlyURLsThatCouldLeaveTheRoot)
{
    struct Case {
        std::string url;
        bool refused;
    } cases[] = {
        {"/index.html", false},
        {"/", false},
        {"/a/b.c/d", false},
        {"/...", false},
        {"/..x/y", false},
        {"/x..", false},
        {"/index.html?x=..", false},
        {"/%2e%2e/etc/passwd", false},   // not decoded: a literal name under the root
        {"/..", true},
        {"/../etc/passwd", true},
        {"/a/../b", true},
        {"/a/..", true},
        {"//..", true},
        {"index.html", true},
        {"", true},
        {"*", true},
        {"http://host/x", true},
        {std::string("/a\0b", 4), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.refused, IsRefusedURL(c.url)) << c.url;
}

TEST(CredentialHeaders, MatchedWithoutRegardToCase)
{
    for (const char* name : {"Authorization", "authorization", "Proxy-Authorization", "COOKIE", "Cookie"})
        EXPECT_TRUE(IsCredentialHeader(name)) << name;
    for (const char* name : {"Host", "Set-Cookie", "Cookies", "X-Authorization", ""})
        EXPECT_FALSE(IsCredentialHeader(name)) << name;
}
