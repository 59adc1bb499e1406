#include "filereader.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const size_t kChunkSize = 8192;
}

// Not polled until a file is open: the mask stays 0 and GetFd() is -1.
FileReader::FileReader() : PollItem(0, true), pending_(0)
{
}

FileReader::~FileReader() = default;

int FileReader::GetFd()
{
    return file_.GetFd();
}

void FileReader::Open(const std::string& path)
{
    if (file_.IsOpen())
        return;
    pending_ = 0;
    file_.Attach(OpenRegular(path));
    SetEvents(POLLIN);
}

int FileReader::OpenRegular(const std::string& path)
{
    // Read-only, and without waiting: a FIFO or device must be refused, not
    // block the loop until someone opens its other end. O_NONBLOCK has no
    // effect on the regular files that are kept.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw ErrnoError("StreamFile: Unable to open " + path);
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        ErrnoError error("FileReader: unable to examine " + path);
        ::close(fd);
        throw error;
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        throw StreamFileBaseError("FileReader: not a regular file: " + path);
    }
    return fd;
}

void FileReader::Attach(int fd)
{
    if (file_.IsOpen()) {
        if (fd >= 0)
            ::close(fd);
        throw StreamFileBaseError("FileReader: a file is already open");
    }
    pending_ = 0;
    file_.Attach(fd);
    SetEvents(POLLIN);
}

void FileReader::HandleRead()
{
    // A chunk not yet taken is never overwritten.
    if (!file_.IsOpen() || pending_ > 0)
        return;
    if (chunk_.size() < kChunkSize)
        chunk_.resize(kChunkSize);
    pending_ = file_.Read(chunk_.data(), chunk_.size());
    SetEvents(0);   // no reading ahead until this chunk is taken
    if (pending_ == 0)
        Close();
}

int FileReader::TakeData(std::string& out)
{
    if (pending_ == 0)
        HandleRead();
    if (pending_ == 0)
        return 0;
    int count = pending_;
    out.assign(chunk_.data(), count);
    pending_ = 0;
    if (file_.IsOpen())
        SetEvents(POLLIN);
    return count;
}

void FileReader::Close()
{
    if (!file_.IsOpen())
        return;
    SetEvents(0);
    pending_ = 0;
    file_.Close();
}
