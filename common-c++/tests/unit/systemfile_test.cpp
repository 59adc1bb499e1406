#include "systemfile.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_system.h"
#include "errors.h"

TEST(AtomicFile, ReplacesContentWithMode0644WhateverTheUmask)
{
    TestDir dir;
    dir.Write("etc/hostname", "old\n");
    chmod(dir.Path("etc/hostname").c_str(), 0600);
    mode_t saved = umask(077);
    WriteFileAtomically(dir.Path("etc/hostname"), "station-1\n");
    umask(saved);
    EXPECT_EQ("station-1\n", dir.Read("etc/hostname"));
    EXPECT_EQ(0644u, dir.Mode("etc/hostname"));
    EXPECT_EQ("hostname ", dir.Listing("etc"));   // no temporary file left
}

TEST(AtomicFile, ReplacesASymbolicLinkWithoutWritingThroughIt)
{
    TestDir dir;
    dir.Write("zoneinfo/Europe/Berlin", "BERLIN");
    dir.Symlink(dir.Path("zoneinfo/Europe/Berlin"), "etc/localtime");
    WriteFileAtomically(dir.Path("etc/localtime"), "UTC");
    EXPECT_FALSE(dir.IsSymlink("etc/localtime"));
    EXPECT_EQ("UTC", dir.Read("etc/localtime"));
    EXPECT_EQ("BERLIN", dir.Read("zoneinfo/Europe/Berlin"));
}

TEST(AtomicFile, UncommittedWriteLeavesTheOldFileAndNoTemporary)
{
    TestDir dir;
    dir.Write("etc/timezone", "UTC\n");
    {
        AtomicFile file(dir.Path("etc/timezone"));
        file.Write("Europe/Ber");
        // Destroyed before Commit, as when an error leaves the writer.
    }
    EXPECT_EQ("UTC\n", dir.Read("etc/timezone"));
    EXPECT_EQ("timezone ", dir.Listing("etc"));
}

TEST(AtomicFile, MissingDirectoryIsAnErrnoError)
{
    TestDir dir;
    ExpectError<ErrnoError>("Unable to create temporary file for " + dir.Path("nowhere/hostname") + ": " +
                                strerror(ENOENT),
                            [&] { WriteFileAtomically(dir.Path("nowhere/hostname"), "x"); });
}

TEST(ReadSmallFile, ReadsAtMostTheLimit)
{
    TestDir dir;
    dir.Write("f", "0123456789");
    std::string content;
    ASSERT_TRUE(ReadSmallFile(dir.Path("f"), content, 4));
    EXPECT_EQ("0123", content);
    ASSERT_TRUE(ReadSmallFile(dir.Path("f"), content));
    EXPECT_EQ("0123456789", content);
    EXPECT_FALSE(ReadSmallFile(dir.Path("missing"), content));
    EXPECT_EQ("", content);
}
