/*
 * Tests FileReader, which reads a regular file through the PollProcessor loop. Open asks for
 * POLLIN, and a loop turn reads one 8192-byte chunk ahead and stops polling while that chunk is
 * held. TakeData hands out the held chunk or reads one at once, and a read that finds the end
 * closes the file. Other tests cover refused paths, open errors, and permissions checked from a
 * non-root child process.
 */
#include "filereader.h"

#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

void Turn()
{
    // One pass of the poll loop lets the reader act on POLLIN.
    PollProcessor::Instance()->Poll(0);
}

std::string Pattern(size_t size)
{
    std::string content(size, '\0');
    // Bytes repeat every 251, so a chunk out of order or repeated breaks the final comparison.
    for (size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>(i % 251);
    return content;
}

TEST(FileReader, StartsRegisteredAndUnpolled)
{
    FileReader reader;
    EXPECT_TRUE(reader.IsRegistered());
    EXPECT_EQ(0, reader.GetEvents());
    EXPECT_EQ(-1, reader.GetFd());
    EXPECT_STREQ("FileReader", reader.GetName());
    std::string out = "unchanged";
    // With no file open, TakeData returns 0 and leaves its argument untouched.
    EXPECT_EQ(0, reader.TakeData(out));
    EXPECT_EQ("unchanged", out);
}

TEST(FileReader, EmptyFileClosesAtTheFirstRead)
{
    TempDir dir;
    FileReader reader;
    reader.Open(dir.Write("empty", ""));
    EXPECT_EQ(POLLIN, reader.GetEvents());
    Turn();   // the loop reads ahead: 0 bytes, end of file
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(0, reader.GetEvents());
    std::string out;
    EXPECT_EQ(0, reader.TakeData(out));
}

TEST(FileReader, ReadsAheadOneChunkAtATime)
{
    TempDir dir;
    const std::string content = Pattern(20000);
    FileReader reader;
    reader.Open(dir.Write("data", content));
    int fd = reader.GetFd();
    EXPECT_EQ(O_RDONLY, fcntl(fd, F_GETFL) & O_ACCMODE);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    Turn();
    EXPECT_EQ(0, reader.GetEvents());   // a chunk is held: no further reading ahead
    Turn();
    // The second turn reads nothing more: the file offset is still one chunk in.
    EXPECT_EQ(8192, lseek(fd, 0, SEEK_CUR));

    std::string sent, chunk;
    EXPECT_EQ(8192, reader.TakeData(chunk));
    sent += chunk;
    EXPECT_EQ(POLLIN, reader.GetEvents());
    EXPECT_EQ(8192, reader.TakeData(chunk));   // nothing read ahead: read at once
    sent += chunk;
    Turn();
    // The 20000 bytes split as 8192, 8192 and the remaining 3616.
    EXPECT_EQ(3616, reader.TakeData(chunk));
    sent += chunk;
    EXPECT_TRUE(reader.IsOpen());
    EXPECT_EQ(0, reader.TakeData(chunk));   // the fourth read finds the end
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(content, sent);
}

TEST(FileReader, OpenWhileOpenKeepsTheOldFileAndCloseStops)
{
    TempDir dir;
    FileReader reader;
    reader.Open(dir.Write("first", "first file"));
    // The second Open is ignored while the first file is open, so TakeData reads the first file at
    // once.
    reader.Open(dir.Write("second", "second file"));
    std::string out;
    EXPECT_EQ(10, reader.TakeData(out));
    EXPECT_EQ("first file", out);

    reader.Close();
    EXPECT_EQ(0, reader.TakeData(out));
    EXPECT_EQ(0, reader.GetEvents());
    reader.Open(dir.path() + "/second");
    Turn();
    reader.Close();   // drops the chunk read ahead
    EXPECT_EQ(0, reader.TakeData(out));
}

TEST(FileReader, RefusesWhatIsNotARegularFile)
{
    TempDir dir;
    std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // A FIFO without a writer must be refused at once, not block the process.
    for (const std::string& path : {fifo, dir.path(), std::string("/dev/null")}) {
        FileReader reader;
        ExpectError<StreamFileBaseError>("FileReader: not a regular file: " + path, [&] { reader.Open(path); });
        EXPECT_FALSE(reader.IsOpen());
        EXPECT_EQ(0, reader.GetEvents());
    }
}

TEST(FileReader, MissingFileReportsTheOpenError)
{
    TempDir dir;
    std::string missing = dir.path() + "/missing";
    FileReader reader;
    ExpectError<ErrnoError>("StreamFile: Unable to open " + missing + ": " + std::strerror(ENOENT),
                            [&] { reader.Open(missing); });
    EXPECT_EQ(0, reader.GetEvents());
}

// Opens and reads in a child process that is not root (root would read
// anything) and prints the outcome for the parent to match.
void ReadAsUnprivilegedChild(const std::string& path)
{
    // setresuid changes all three user ids, so root cannot be regained. A failure exits with code
    // 2, which the parent's exit-code check rejects.
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) {
        std::fprintf(stderr, "cannot leave root\n");
        std::exit(2);
    }
    try {
        FileReader reader;
        reader.Open(path);
        std::string out;
        // The outcome goes to stderr because EXPECT_EXIT matches its pattern there.
        std::fprintf(stderr, "read %d\n", reader.TakeData(out));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    std::exit(0);
}

TEST(FileReader, NeedsReadAccessOnly)
{
    TempDir dir;
    // The child runs without root, so the directory must let others in to reach the files.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    struct Case {
        const char* name;
        mode_t mode;
        std::string outcome;
    } cases[] = {
        {"read-only", 0444, "read 3"},
        {"unreadable", 0200, "StreamFile: Unable to open " + dir.path() + "/unreadable: " + std::strerror(EACCES)},
    };
    for (const Case& c : cases) {
        std::string path = dir.Write(c.name, "abc");
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        // EXPECT_EXIT runs the read in a child process. The pattern requires the child's output to
        // start with the outcome followed by a newline.
        EXPECT_EXIT(ReadAsUnprivilegedChild(path), ::testing::ExitedWithCode(0), "^" + c.outcome + "\n");
    }
}

} // namespace
