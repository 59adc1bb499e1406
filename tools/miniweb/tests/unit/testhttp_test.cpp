/*
 * Unit tests for testhttp. They check mime table parsing, which URLs are refused, case-insensitive
 * matching of credential header names, and opening files under a root whose symlinks may point
 * inside or outside it.
 */
#include "testhttp.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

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
    // The entry already in the map must survive loading, so LoadMimeTypes is expected to add to
    // the map rather than replace it.
    MimeMap map{{"", "text/plain"}};
    LoadMimeTypes(table, map);
    // Lines starting with "#" and blank or whitespace-only lines are skipped, and a type with no
    // extensions adds nothing. For "txt" the later line wins, so text/plain becomes text/x-later.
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
    // Refused cases include any path segment that is exactly "..", anything not starting with "/",
    // and an embedded NUL. A name like "...", "..x" or "x..", or ".." appearing only in the query,
    // passes.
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

namespace {
// Reads until read returns 0 or -1 and returns whatever bytes arrived before that.
std::string Slurp(int fd)
{
    std::string all;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        all.append(buffer, static_cast<size_t>(n));
    return all;
}
}

TEST(OpenUnderRoot, FollowsLinksOnlyWhileTheyStayUnderTheRoot)
{
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // literal.
    char made[] = "/tmp/testhttp_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(made));
    const std::string base = made, root = base + "/www";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir((base + "/outside").c_str(), 0755));
    // Each file holds its own path relative to base, for example "/www/file.txt", so the bytes
    // read back show which file was actually opened.
    for (const std::string& file : {root + "/file.txt", root + "/sub/deep.txt", base + "/outside/secret.txt"})
        std::ofstream(file) << file.substr(base.size());
    // Three links resolve inside root: a relative link, an absolute link and a directory link.
    // Three leave it: an absolute link to a sibling directory, a relative "../" link, and a link
    // to "/".
    ASSERT_EQ(0, symlink("file.txt", (root + "/inner.txt").c_str()));
    ASSERT_EQ(0, symlink((root + "/file.txt").c_str(), (root + "/absolute.txt").c_str()));
    ASSERT_EQ(0, symlink("sub", (root + "/dirlink").c_str()));
    ASSERT_EQ(0, symlink((base + "/outside").c_str(), (root + "/escape").c_str()));
    ASSERT_EQ(0, symlink("../outside/secret.txt", (root + "/up.txt").c_str()));
    ASSERT_EQ(0, symlink("/", (root + "/rootlink").c_str()));

    struct Case {
        std::string url;
        std::string content;   // of the file opened; empty when refused
        std::string error;
    } cases[] = {
        {"/file.txt", "/www/file.txt", ""},
        {"//file.txt", "/www/file.txt", ""},
        {"/inner.txt", "/www/file.txt", ""},
        {"/absolute.txt", "/www/file.txt", ""},
        {"/dirlink/deep.txt", "/www/sub/deep.txt", ""},
        {"/escape/secret.txt", "", "Refused path " + root + "/escape/secret.txt: outside " + root},
        {"/up.txt", "", "Refused path " + root + "/up.txt: outside " + root},
        {"/rootlink" + base + "/outside/secret.txt", "",
         "Refused path " + root + "/rootlink" + base + "/outside/secret.txt: outside " + root},
        {"/missing.txt", "", "Unable to open file: " + root + "/missing.txt: No such file or directory"},
    };
    // The kernel's resolution, and the check after opening of older kernels.
    for (bool kernel : {true, false}) {
        // Both modes must give the same result for each case: an opened case checks only content,
        // and a refused or missing case checks only the thrown message.
        for (const Case& c : cases) {
            try {
                int fd = OpenUnderRoot(root, c.url, kernel);
                EXPECT_EQ(c.content, Slurp(fd)) << c.url << " " << kernel;
                close(fd);
            } catch (const std::exception& e) {
                EXPECT_EQ(c.error, e.what()) << c.url << " " << kernel;
            }
        }
    }
    // Removes the whole temporary tree, links included.
    std::system(("rm -rf " + base).c_str());
}
