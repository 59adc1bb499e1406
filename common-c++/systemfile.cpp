/*
 * Reads small files with a size cap, and replaces files through a temporary that sits beside the
 * target and is synced, closed and renamed over it. AtomicFile's constructor creates the
 * temporary, Write fills it and Commit turns it into the target. Fail and the destructor drop the
 * temporary on any error, or when Commit was never reached. RemoveStaleTemporaries finds
 * left-behind temporaries by the same naming pattern the constructor builds. WriteFileAtomically
 * runs the whole sequence in one call.
 */
#include "systemfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "errors.h"

bool ReadSmallFile(const std::string& path, std::string& content, size_t limit)
{
    content.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    bool ok = true;
    while (content.size() < limit) {
        // Each read asks for no more than the room left. For example, with limit 65536 and 65000
        // bytes held, it asks for 536. A file longer than limit stops the loop at the cap and
        // still answers true.
        ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit - content.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Zero means end of file and the read succeeded. An error answers false, and content
            // keeps the bytes read before it.
            ok = n == 0;
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

AtomicFile::AtomicFile(const std::string& path, mode_t mode)
    : path_(path), fd_(-1)
{
    // For example, "/etc/timezone" gives "/etc/.timezone.station-tmp.XXXXXX", and a path without a
    // slash gives a temporary in the current directory. Keeping the temporary in the target's
    // directory keeps the rename on one file system.
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = dir + "." + base + kTemporaryMarker + "XXXXXX";
    // mkostemp rewrites the X's in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0)
        throw ErrnoError("Unable to create temporary file for " + path);
    // A non-empty temp_path_ marks a temporary that still has to be removed.
    temp_path_ = name.data();
    // mkstemp makes the file 0600; the target gets the mode asked for,
    // whatever the process's file-creation mask is.
    if (fchmod(fd_, mode) != 0)
        Fail(errno);
}

AtomicFile::~AtomicFile()
{
    if (fd_ >= 0)
        close(fd_);
    if (!temp_path_.empty())
        unlink(temp_path_.c_str());
}

void AtomicFile::Fail(int error_number)
{
    if (fd_ >= 0)
        close(fd_);
    // After this reset the destructor neither closes nor unlinks a second time.
    fd_ = -1;
    unlink(temp_path_.c_str());
    temp_path_.clear();
    throw ErrnoError("Unable to write " + path_, error_number);
}

void AtomicFile::Write(const void* data, size_t length)
{
    if (fd_ < 0)
        throw ErrnoError("Unable to write " + path_, EBADF);
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd_, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail(errno);
        }
        // A short write only advances past the bytes taken, and the loop sends the rest.
        p += n;
        length -= static_cast<size_t>(n);
    }
}

void AtomicFile::Commit()
{
    if (fd_ < 0)
        throw ErrnoError("Unable to write " + path_, EBADF);
    if (fsync(fd_) != 0)
        Fail(errno);
    // fd_ is cleared before close, so a failing close does not make Fail close the descriptor
    // again.
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0)
        Fail(errno);
    if (rename(temp_path_.c_str(), path_.c_str()) != 0)
        Fail(errno);
    // Once renamed, there is nothing left for the destructor to remove.
    temp_path_.clear();
}

namespace {

// "." + a target's name + the marker + the six characters mkstemp chose.
bool IsTemporaryName(const char* name)
{
    const size_t length = strlen(name);
    const size_t marker = strlen(AtomicFile::kTemporaryMarker);
    // The shortest name is '.' plus at least one character of the target, the marker, and six
    // characters.
    if (name[0] != '.' || length < 2 + marker + 6)
        return false;
    const char* suffix = name + length - 6;
    for (const char* c = suffix; *c; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9')))
            return false;
    // The marker must stand directly before the six-character suffix.
    return strncmp(suffix - marker, AtomicFile::kTemporaryMarker, marker) == 0;
}

}  // namespace

size_t RemoveStaleTemporaries(const std::string& directory)
{
    DIR* dir = opendir(directory.c_str());
    if (!dir)
        return 0;
    size_t removed = 0;
    while (struct dirent* entry = readdir(dir)) {
        if (!IsTemporaryName(entry->d_name))
            continue;
        // Only the regular files that AtomicFile makes; a link or a directory
        // of that name is someone else's.
        struct stat info;
        // AT_SYMLINK_NOFOLLOW examines the entry itself, not what a link points to.
        if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        // Entries that fail to unlink are not counted.
        if (unlinkat(dirfd(dir), entry->d_name, 0) == 0)
            ++removed;
    }
    closedir(dir);
    return removed;
}

void WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode)
{
    // If Write or Commit throws, the destructor drops the temporary and the target stays as it
    // was.
    AtomicFile file(path, mode);
    file.Write(content);
    file.Commit();
}
