/*
 * Wraps a POSIX file descriptor in an owner whose reads, writes and close throw ErrnoError or
 * StreamFileBaseError on failure, and StreamFile adds opening by path. Istream and ostream views
 * are built on request, each with its own 8192-byte buffer that reads or writes the descriptor
 * directly. The owner deletes the views, flushing pending output, before it closes the descriptor.
 * Copying duplicates the descriptor, so each copy closes its own, and sockets are detected at the
 * first Write.
 */
#include "streamfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <istream>
#include <ostream>
#include <streambuf>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const size_t kViewBufferSize = 8192;
const size_t kReadStringSize = 4096;

[[noreturn]] void ThrowClosed()
{
    throw StreamFileBaseError("StreamFileBase: file is closed");
}

// A standard stream buffer that reads or writes the descriptor directly; it
// does not own the descriptor.
class DescriptorBuffer : public std::streambuf {
public:
    // An input buffer starts with an empty get area so that the first read calls underflow(); an
    // output buffer gets the whole vector as its put area.
    DescriptorBuffer(int fd, std::ios_base::openmode mode) : fd_(fd), buffer_(kViewBufferSize)
    {
        char* begin = buffer_.data();
        if (mode & std::ios_base::in)
            setg(begin, begin, begin);
        else
            setp(begin, begin + buffer_.size());
    }
    ~DescriptorBuffer() override
    {
        Flush();   // what the view still holds is written before it goes
    }

protected:
    // Refills the get area with one read(), retried on EINTR. End of file and errors both end the
    // stream.
    int_type underflow() override
    {
        ssize_t count;
        do
            count = ::read(fd_, buffer_.data(), buffer_.size());
        while (count < 0 && errno == EINTR);
        if (count <= 0)
            return traits_type::eof();
        setg(buffer_.data(), buffer_.data(), buffer_.data() + count);
        return traits_type::to_int_type(*gptr());
    }

    // Called when the put area is full. It is written out first, then ch goes into the freshly
    // reset area, so the extra character always fits.
    int_type overflow(int_type ch) override
    {
        if (!Flush())
            return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    int sync() override
    {
        return Flush() ? 0 : -1;
    }

private:
    // Writes the put area in a loop because write() may take only part of it, for example 8192
    // pending bytes written as 5000 and then 3192. On an input buffer pbase() is null, so nothing
    // happens.
    bool Flush()
    {
        const char* next = pbase();
        while (next != nullptr && next < pptr()) {
            ssize_t count = ::write(fd_, next, pptr() - next);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return false;
            next += count;
        }
        if (pbase() != nullptr)
            setp(buffer_.data(), buffer_.data() + buffer_.size());
        return true;
    }

    int fd_;
    std::vector<char> buffer_;
};

template <typename Stream, std::ios_base::openmode Mode>
class DescriptorStream : public Stream {
public:
    // The base is built with no buffer because buffer_ does not exist yet. rdbuf() installs it
    // afterwards and clears the state flags set by the null buffer.
    explicit DescriptorStream(int fd) : Stream(nullptr), buffer_(fd, Mode)
    {
        this->rdbuf(&buffer_);
    }

private:
    DescriptorBuffer buffer_;
};

// Creates the view on first use; one that is bad at once is refused.
template <typename View, typename Stream>
Stream& MakeView(Stream*& view, int fd, const char* failure)
{
    if (fd < 0)
        ThrowClosed();
    // The view is cached, and later calls return the same stream until DeleteViews() drops it.
    if (view == nullptr) {
        Stream* made = new View(fd);
        if (!*made) {
            delete made;
            throw StreamFileBaseError(failure);
        }
        view = made;
    }
    return *view;
}

int Duplicate(int fd)
{
    if (fd < 0)
        return -1;
    // The copy is the lowest free descriptor number and carries close-on-exec, like descriptors
    // from Open().
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        int error_number = errno;
        throw ErrnoError("StreamFileBase: unable to duplicate file descriptor", error_number);
    }
    return copy;
}

} // namespace

StreamFileBase::StreamFileBase() : fd_(-1), ostream_(nullptr), istream_(nullptr), kind_(Kind::kUnknown)
{
}

StreamFileBase::StreamFileBase(int fd) : StreamFileBase()
{
    if (fd < 0)
        throw StreamFileBaseError("StreamFileBase: invalid file descriptor");
    Adopt(fd);
}

// Views and the read buffer are not copied; the copy starts without views on its own duplicate.
StreamFileBase::StreamFileBase(const StreamFileBase& other) : StreamFileBase()
{
    if (other.fd_ >= 0)
        Adopt(Duplicate(other.fd_));
}

StreamFileBase& StreamFileBase::operator=(const StreamFileBase& other)
{
    // The guard matters because Close() would otherwise shut the very descriptor about to be
    // duplicated. If Duplicate throws, this object is left closed.
    if (this != &other) {
        Close();
        if (other.fd_ >= 0)
            Adopt(Duplicate(other.fd_));
    }
    return *this;
}

StreamFileBase::~StreamFileBase()
{
    try {
        Close();
    } catch (...) {
        // Nothing to tell from a destructor; the descriptor is gone either way.
    }
}

void StreamFileBase::Adopt(int fd)
{
    // The new descriptor may be a socket even when the old one was not, so its kind is learnt
    // again at the next Write.
    kind_ = Kind::kUnknown;
    fd_ = fd;
}

void StreamFileBase::SetNonBlocking()
{
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) {
        int error_number = errno;
        throw ErrnoError("StreamFileBase: unable to get file flags", error_number);
    }
    if (::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
        int error_number = errno;
        throw ErrnoError("StreamFileBase: unable to set file flags", error_number);
    }
}

void StreamFileBase::Attach(int fd)
{
    if (fd < 0) {
        Close();
        throw StreamFileBaseError("StreamFileBase: invalid file descriptor");
    }
    try {
        Close();
    } catch (...) {
        Adopt(fd);   // the new descriptor is ours even when the old one failed to close
        throw;
    }
    Adopt(fd);
}

void StreamFileBase::DeleteViews()
{
    delete ostream_;   // its buffer writes out what it still holds
    ostream_ = nullptr;
    delete istream_;
    istream_ = nullptr;
}

void StreamFileBase::Close()
{
    // Views go first so that the ostream's pending bytes reach the descriptor while it is still
    // open.
    DeleteViews();
    if (fd_ < 0)
        return;
    // Linux releases the descriptor even when close() reports an error, so it
    // is never closed twice: a retry could close a descriptor reused meanwhile.
    int fd = fd_;
    fd_ = -1;
    kind_ = Kind::kUnknown;
    if (::close(fd) != 0) {
        int error_number = errno;
        throw ErrnoError("StreamFileBase: unable to close file", error_number);
    }
}

int StreamFileBase::Read(void* buffer, size_t size)
{
    if (fd_ < 0)
        ThrowClosed();
    // Clamping to INT_MAX keeps the count representable in the int result. A return of 0 means end
    // of file.
    ssize_t count = ::read(fd_, buffer, std::min<size_t>(size, INT_MAX));
    if (count < 0) {
        int error_number = errno;
        throw ErrnoError("StreamFileBase: error in Read", error_number);
    }
    return static_cast<int>(count);
}

int StreamFileBase::Read(std::string& out)
{
    // The member buffer is grown once and reused. out receives exactly the bytes read, and it is
    // empty at end of file.
    if (read_buffer_.size() < kReadStringSize)
        read_buffer_.resize(kReadStringSize);
    int count = Read(read_buffer_.data(), kReadStringSize);
    out.assign(read_buffer_.data(), count);
    return count;
}

int StreamFileBase::Write(const void* data, size_t length)
{
    if (fd_ < 0)
        ThrowClosed();
    length = std::min<size_t>(length, INT_MAX);
    if (kind_ == Kind::kUnknown) {
        struct stat status;
        kind_ = ::fstat(fd_, &status) == 0 && S_ISSOCK(status.st_mode) ? Kind::kSocket : Kind::kOther;
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error thrown below instead of a SIGPIPE. The
    // count may be less than length.
    ssize_t count = kind_ == Kind::kSocket ? ::send(fd_, data, length, MSG_NOSIGNAL) : ::write(fd_, data, length);
    if (count < 0) {
        int error_number = errno;
        throw ErrnoError("StreamFileBase: error in Write", error_number);
    }
    return static_cast<int>(count);
}

int StreamFileBase::Write(const std::string& data)
{
    return Write(data.data(), data.size());
}

std::istream& StreamFileBase::GetIStream()
{
    return MakeView<DescriptorStream<std::istream, std::ios_base::in>>(
        istream_, fd_, "StreamFileBase: unable to create istream");
}

std::ostream& StreamFileBase::GetOStream()
{
    return MakeView<DescriptorStream<std::ostream, std::ios_base::out>>(
        ostream_, fd_, "StreamFileBase: unable to create ostream");
}

StreamFile::StreamFile(const std::string& path, int flags, mode_t mode)
{
    Open(path, flags, mode);
}

void StreamFile::Open(const std::string& path, int flags, mode_t mode)
{
    // Closing first means that a failed open() leaves the object closed, not still on the old
    // file.
    Close();
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
        int error_number = errno;
        throw ErrnoError("StreamFile: Unable to open " + path, error_number);
    }
    Attach(fd);
}
