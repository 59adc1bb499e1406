/*
 * Tests atomic replacement of small system files, the cleanup after interrupted writers and
 * size-limited reading, each in a private TestDir tree. WriteFileAtomically and AtomicFile write
 * into a temporary file beside the target, and the target changes only when that temporary is
 * committed over it, so a reader sees either the old or the new content. A writer that dies before
 * committing leaves its temporary behind, and RemoveStaleTemporaries deletes such files by name
 * and file type. ReadSmallFile reads a file up to a byte limit.
 */
#include "systemfile.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_system.h"
#include "errors.h"

TEST(AtomicFile, ReplacesContentWithMode0644WhateverTheUmask)
{
    TestDir dir;
    dir.Write("etc/hostname", "old\n");
    chmod(dir.Path("etc/hostname").c_str(), 0600);
    // Under umask 077 a new file would get mode 0600, and the target itself had 0600, so the
    // expected 0644 shows the mode is set outright.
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
    // The rename replaces the link itself, so the file it pointed to keeps its content.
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
    // Destroying the writer removed its temporary, so etc is as it was before.
    EXPECT_EQ("timezone ", dir.Listing("etc"));
}

// A writer killed between creating its temporary and renaming it leaves the
// temporary behind; at start only those are removed, nothing that merely
// looks alike.
TEST(AtomicFile, StaleTemporariesOfKilledWritersAreRemoved)
{
    TestDir dir;
    dir.Write("etc/fieldrec.conf", "<nivar/>\n");
    for (const char* target : {"etc/fieldrec.conf", "etc/hostname"}) {
        // Each child creates a temporary and leaves through _exit; one target exists and one does
        // not, so a temporary is left behind for a new file as well.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            AtomicFile file(dir.Path(target));
            file.Write("half of it");
            _exit(0);   // no destructor runs, as under kill -9
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
    }
    // Names that look like temporaries but differ: a different suffix word, no tag, no target
    // name, a five-character suffix, no leading dot. The link below has a matching name but is a
    // symbolic link.
    for (const char* other : {".fieldrec.conf.swp", ".hostname.Ab12Cd", ".station-tmp.Ab12Cd",
                              ".hostname.station-tmp.Ab12C", "hostname.station-tmp.Ab12Cd"})
        dir.Write(std::string("etc/") + other, "not ours");
    dir.Symlink(dir.Path("etc/fieldrec.conf"), "etc/.timezone.station-tmp.Ab12Cd");
    const std::string before = dir.Listing("etc");
    ASSERT_NE(std::string::npos, before.find(".fieldrec.conf.station-tmp.")) << before;
    // Nine entries: the existing target, two temporaries, five look-alikes and the link; Listing
    // puts a blank after every name.
    ASSERT_EQ(9, std::count(before.begin(), before.end(), ' ')) << before;

    // Only the two temporaries are deleted and their count is returned; a missing directory gives
    // 0, not an error.
    EXPECT_EQ(2u, RemoveStaleTemporaries(dir.Path("etc")));
    EXPECT_EQ(".fieldrec.conf.swp .hostname.Ab12Cd .hostname.station-tmp.Ab12C .station-tmp.Ab12Cd "
              ".timezone.station-tmp.Ab12Cd fieldrec.conf hostname.station-tmp.Ab12Cd ",
              dir.Listing("etc"));
    EXPECT_EQ("<nivar/>\n", dir.Read("etc/fieldrec.conf"));
    EXPECT_EQ(0u, RemoveStaleTemporaries(dir.Path("nowhere")));
}

TEST(AtomicFile, MissingDirectoryIsAnErrnoError)
{
    TestDir dir;
    // The temporary is created in the target's directory, so a missing directory fails at that
    // step with ENOENT in the message.
    ExpectError<ErrnoError>("Unable to create temporary file for " + dir.Path("nowhere/hostname") + ": " +
                                strerror(ENOENT),
                            [&] { WriteFileAtomically(dir.Path("nowhere/hostname"), "x"); });
}

TEST(ReadSmallFile, ReadsAtMostTheLimit)
{
    TestDir dir;
    dir.Write("f", "0123456789");
    std::string content;
    // The limit caps the bytes read (4 gives "0123"); with the default limit all ten bytes are
    // read, and a missing file returns false and leaves the output empty.
    ASSERT_TRUE(ReadSmallFile(dir.Path("f"), content, 4));
    EXPECT_EQ("0123", content);
    ASSERT_TRUE(ReadSmallFile(dir.Path("f"), content));
    EXPECT_EQ("0123456789", content);
    EXPECT_FALSE(ReadSmallFile(dir.Path("missing"), content));
    EXPECT_EQ("", content);
}
