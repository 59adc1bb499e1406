/*
 * Tests StreamFileBase, which wraps one owned file descriptor, and StreamFile, which adds opening
 * a file by path. Small helpers build the expected "text: strerror" messages, probe descriptor
 * flags with fcntl and drain a descriptor. Pipe gives each test both ends of a close-on-exec pipe,
 * and an end handed to an object is then closed by that object. The tests cover the closed state,
 * refused descriptors, a failing close, reads capped at 4096 bytes, error text, copies that
 * duplicate descriptors, non-blocking mode, the stream views and file creation modes.
 */
#include "streamfile.h"

#include "test_support.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <istream>
#include <ostream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Builds the message an ErrnoError is expected to carry: the given text, a colon and a space, then
// strerror of the given error number.
std::string SystemText(const std::string& text, int error_number)
{
    return text + ": " + std::strerror(error_number);
}

bool IsOpenDescriptor(int fd)
{
    // F_GETFD fails on a number that is not an open descriptor, so a non-negative result means the
    // descriptor is open.
    return fcntl(fd, F_GETFD) >= 0;
}

bool IsCloseOnExec(int fd)
{
    // Only meaningful for a descriptor known to be open.
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

std::string ReadAll(int fd)
{
    std::string all;
    char buffer[512];
    ssize_t count;
    // Loops until read returns 0 at end of file or -1 on error, keeping everything read before
    // that.
    while ((count = read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, count);
    return all;
}

// Both ends of a pipe; the test hands the ends it wants to the objects under test.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe()
    {
        int ends[2];
        // O_CLOEXEC keeps both ends from being inherited across exec.
        EXPECT_EQ(0, pipe2(ends, O_CLOEXEC));
        read_end = ends[0];
        write_end = ends[1];
    }
};

TEST(StreamFileBase, ClosedObjectRefusesEveryUse)
{
    StreamFileBase closed;
    EXPECT_EQ(-1, closed.GetFd());
    char byte;
    std::string text;
    // Each entry performs one use of the closed object, and every one must throw
    // StreamFileBaseError with the same "file is closed" text.
    const std::function<void()> uses[] = {
        [&] { closed.Read(&byte, 1); },
        [&] { closed.Read(text); },
        [&] { closed.Write("x", 1); },
        [&] { closed.Write(std::string("x")); },
        [&] { closed.GetIStream(); },
        [&] { closed.GetOStream(); },
    };
    for (const auto& use : uses)
        ExpectError<StreamFileBaseError>("StreamFileBase: file is closed", use);
    // Closing an already closed object does nothing. SetNonBlocking instead reaches the system
    // with no descriptor and reports EBADF as an ErrnoError.
    EXPECT_NO_THROW(closed.Close());
    ExpectError<ErrnoError>(SystemText("StreamFileBase: unable to get file flags", EBADF),
                            [&] { closed.SetNonBlocking(); });
}

TEST(StreamFileBase, NegativeDescriptorIsRefused)
{
    ExpectError<StreamFileBaseError>("StreamFileBase: invalid file descriptor", [] { StreamFileBase bad(-1); });
}

TEST(StreamFileBase, AttachOfMinusOneClosesTheOldDescriptorFirst)
{
    Pipe pipe;
    StreamFileBase file(pipe.read_end);
    // Attach gives up the current descriptor before it checks the new one, so after the throw the
    // object is closed and the pipe's read end is gone.
    ExpectError<StreamFileBaseError>("StreamFileBase: invalid file descriptor", [&] { file.Attach(-1); });
    EXPECT_EQ(-1, file.GetFd());
    EXPECT_FALSE(IsOpenDescriptor(pipe.read_end));
    // No object owns the write end, so the test closes it itself.
    close(pipe.write_end);
}

TEST(StreamFileBase, FailedCloseLeavesTheObjectClosed)
{
    Pipe pipe;
    close(pipe.write_end);
    StreamFileBase file(pipe.read_end);
    close(pipe.read_end);   // gone behind the object's back
    // Close clears the stored descriptor even when close fails, so the object ends up closed.
    ExpectError<ErrnoError>(SystemText("StreamFileBase: unable to close file", EBADF), [&] { file.Close(); });
    EXPECT_EQ(-1, file.GetFd());
    // Nothing is closed a second time, so a descriptor reused meanwhile is safe.
    int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // open returns the lowest free number, normally the one just freed, so a second close by the
    // object would shut the new file.
    EXPECT_NO_THROW(file.Close());
    EXPECT_TRUE(IsOpenDescriptor(reused));
    close(reused);
}

TEST(StreamFileBase, ReadsAndWritesThroughTheDescriptor)
{
    Pipe pipe;
    StreamFileBase reader(pipe.read_end);
    StreamFileBase writer(pipe.write_end);
    EXPECT_EQ(5, writer.Write(std::string("hello")));
    std::string got;
    EXPECT_EQ(5, reader.Read(got));
    EXPECT_EQ("hello", got);

    // A pipe on Linux buffers more than 5000 bytes, so the write completes without a reader.
    EXPECT_EQ(5000, writer.Write(std::string(5000, 'z')));
    EXPECT_EQ(4096, reader.Read(got));   // one read of at most 4096 bytes
    EXPECT_EQ(std::string(4096, 'z'), got);
    char rest[2000];
    // 5000 - 4096 = 904 bytes are left, and the pointer overload reads up to sizeof rest.
    EXPECT_EQ(904, reader.Read(rest, sizeof rest));

    writer.Close();
    // With the only writer closed, read reports end of file as 0 and the string overload leaves
    // got empty.
    EXPECT_EQ(0, reader.Read(got));
    EXPECT_EQ("", got);
}

TEST(StreamFileBase, ReadAndWriteErrorsCarryTheSystemText)
{
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    StreamFileBase write_only(fd);
    char byte;
    // Reading from a write-only descriptor fails with EBADF, reported with Read's own prefix.
    ExpectError<ErrnoError>(SystemText("StreamFileBase: error in Read", EBADF), [&] { write_only.Read(&byte, 1); });

    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    StreamFileBase socket(pair[0]);
    close(pair[1]);
    // A peer that has gone is an ordinary error, not a SIGPIPE that ends us.
    ExpectError<ErrnoError>(SystemText("StreamFileBase: error in Write", EPIPE), [&] { socket.Write("x", 1); });
}

TEST(StreamFileBase, CopiesDuplicateTheDescriptorEvenDescriptorZero)
{
    TempDir dir;
    std::string path = dir.Write("zero", "on descriptor zero");
    // Stdin is saved on a number of at least 10, so descriptor 0 can be swapped for the file and
    // restored at the end.
    int saved_stdin = fcntl(0, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved_stdin, 0);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(0, dup2(fd, 0));
    close(fd);
    {
        StreamFileBase zero(0);
        StreamFileBase copy(zero);
        // Descriptor 0 is still held by zero, so the duplicate gets a higher number, and it must
        // carry close-on-exec.
        ASSERT_GT(copy.GetFd(), 0);
        EXPECT_TRUE(IsCloseOnExec(copy.GetFd()));
        std::string got;
        EXPECT_EQ(18, copy.Read(got));   // the two share one open file
        EXPECT_EQ("on descriptor zero", got);

        StreamFileBase assigned;
        // Assignment also duplicates, giving a third distinct descriptor. Self-assignment keeps
        // the same number, and assigning a closed temporary closes it.
        assigned = zero;
        EXPECT_GT(assigned.GetFd(), 0);
        EXPECT_NE(copy.GetFd(), assigned.GetFd());
        int before = assigned.GetFd();
        const StreamFileBase& itself = assigned;
        assigned = itself;
        EXPECT_EQ(before, assigned.GetFd());
        assigned = StreamFileBase();
        EXPECT_EQ(-1, assigned.GetFd());

        StreamFileBase closed;
        // Copying a closed object yields another closed object instead of throwing.
        StreamFileBase closed_copy(closed);
        EXPECT_EQ(-1, closed_copy.GetFd());
    }
    EXPECT_FALSE(IsOpenDescriptor(0));   // the object owned it and closed it
    // Puts the saved stdin back on 0 and releases the spare copy.
    dup2(saved_stdin, 0);
    close(saved_stdin);
}

TEST(StreamFileBase, SetNonBlockingAddsTheFlag)
{
    Pipe pipe;
    StreamFileBase reader(pipe.read_end);
    StreamFileBase writer(pipe.write_end);
    reader.SetNonBlocking();
    EXPECT_TRUE(fcntl(reader.GetFd(), F_GETFL) & O_NONBLOCK);
    char byte;
    // With O_NONBLOCK set and nothing written, read fails at once with EAGAIN instead of waiting.
    ExpectError<ErrnoError>(SystemText("StreamFileBase: error in Read", EAGAIN), [&] { reader.Read(&byte, 1); });
}

TEST(StreamFileBase, StreamViewsReadAndWriteTheDescriptor)
{
    Pipe pipe;
    StreamFileBase reader(pipe.read_end);
    {
        StreamFileBase writer(pipe.write_end);
        std::ostream& out = writer.GetOStream();
        // GetOStream returns the same stream object on every call.
        EXPECT_EQ(&out, &writer.GetOStream());
        out << "first line\n" << 42 << "\n";
        // Not flushed: closing the object must not lose what the view holds.
        writer.Close();
        ExpectError<StreamFileBaseError>("StreamFileBase: file is closed", [&] { writer.GetOStream(); });
    }
    std::istream& in = reader.GetIStream();
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ("first line", line);
    int number = 0;
    EXPECT_TRUE(in >> number);
    EXPECT_EQ(42, number);
    EXPECT_FALSE(in >> number);   // end of file
}

TEST(StreamFile, OpenFailureNamesThePathAndTheSystemText)
{
    TempDir dir;
    std::string missing = dir.path() + "/missing";
    // The message names the full path and then strerror(ENOENT), from the constructor and from
    // Open alike.
    ExpectError<ErrnoError>(SystemText("StreamFile: Unable to open " + missing, ENOENT),
                            [&] { StreamFile file(missing, O_RDONLY); });
    StreamFile file;
    ExpectError<ErrnoError>(SystemText("StreamFile: Unable to open " + missing, ENOENT),
                            [&] { file.Open(missing, O_RDWR); });
    // A failed Open leaves the object closed.
    EXPECT_EQ(-1, file.GetFd());
}

TEST(StreamFile, CreatesWithTheGivenModeAndCloseOnExec)
{
    TempDir dir;
    // A fixed umask makes the resulting modes predictable; the old one is restored after the loop.
    mode_t previous = umask(022);
    struct Case {
        const char* name;
        mode_t requested;
        mode_t expected;
    } cases[] = {
        {"private", 0600, 0600},
        {"shared", 0664, 0644},   // the umask still applies
    };
    for (const Case& c : cases) {
        std::string path = dir.path() + "/" + c.name;
        // O_EXCL fails if the file already exists, so each case must create a fresh file.
        StreamFile file(path, O_WRONLY | O_CREAT | O_EXCL, c.requested);
        EXPECT_TRUE(IsCloseOnExec(file.GetFd()));
        struct stat status;
        ASSERT_EQ(0, stat(path.c_str(), &status));
        // Masking with 07777 drops the file-type bits of st_mode. For "shared", 0664 with umask
        // 022 gives 0644.
        EXPECT_EQ(c.expected, status.st_mode & 07777) << c.name;
    }
    umask(previous);

    StreamFile file(dir.path() + "/private", O_RDWR);
    EXPECT_EQ(3, file.Write("abc", 3));
    file.Open(dir.path() + "/shared", O_RDONLY);   // the old file is closed first
    std::string got;
    // shared was created empty, so the first read returns 0.
    EXPECT_EQ(0, file.Read(got));
    // The temporary StreamFile lives until the end of the full expression, so its descriptor stays
    // open while ReadAll drains it.
    EXPECT_EQ("abc", ReadAll(StreamFile(dir.path() + "/private", O_RDONLY).GetFd()));
}

} // namespace
