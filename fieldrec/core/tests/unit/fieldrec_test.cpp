// The central object's own helpers that need no station around them.
#include "fieldrec.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(MountPointTest, Cases)
{
    char pattern[] = "/tmp/fieldrec-mount-XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::ofstream(dir + "/file") << "x";
    mkdir((dir + "/sub").c_str(), 0755);

    EXPECT_TRUE(FieldRec::IsMountPoint("/"));
    EXPECT_TRUE(FieldRec::IsMountPoint("/proc"));
    EXPECT_TRUE(FieldRec::IsMountPoint("/proc/"));
    EXPECT_FALSE(FieldRec::IsMountPoint(dir));
    EXPECT_FALSE(FieldRec::IsMountPoint(dir + "/sub/"));
    EXPECT_FALSE(FieldRec::IsMountPoint(dir + "/file"));
    EXPECT_FALSE(FieldRec::IsMountPoint(dir + "/missing"));
    EXPECT_FALSE(FieldRec::IsMountPoint(dir + "/file/below"));

    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir("/"));
    EXPECT_TRUE(FieldRec::IsMountPoint("proc"));
    EXPECT_FALSE(FieldRec::IsMountPoint(dir.substr(1)));
    ASSERT_EQ(0, chdir(cwd));
    std::filesystem::remove_all(dir);
}

}  // namespace
