// Owners of one file descriptor whose reads and writes throw on failure.
#ifndef COMMON_STREAMFILE_H
#define COMMON_STREAMFILE_H

#include <iosfwd>
#include <string>
#include <vector>
#include <sys/types.h>

#include "errors.h"

class StreamFileBase {
public:
    StreamFileBase();
    explicit StreamFileBase(int fd);
    StreamFileBase(const StreamFileBase& other);   // dup() of the descriptor
    StreamFileBase& operator=(const StreamFileBase& other);
    virtual ~StreamFileBase();

    void SetNonBlocking();
    void Attach(int fd);
    void Close();
    int Read(void* buffer, size_t size);
    int Read(std::string& out);                    // up to 4096 bytes
    int Write(const void* data, size_t length);
    int Write(const std::string& data);
    std::istream& GetIStream();
    std::ostream& GetOStream();
    int GetFd() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }

private:
    void Adopt(int fd);
    void DeleteViews();

    int fd_;
    std::ostream* ostream_;   // each view owns its buffer on the descriptor
    std::istream* istream_;
    std::vector<char> read_buffer_;
    // Sockets are written with send() so a gone peer is no SIGPIPE; learnt
    // at the first write, so that taking over a descriptor costs no call.
    enum class Kind { kUnknown, kSocket, kOther };
    Kind kind_;
};

class StreamFile : public StreamFileBase {
public:
    StreamFile() = default;
    // mode is passed to open() and matters only with O_CREAT.
    StreamFile(const std::string& path, int flags, mode_t mode = 0644);
    StreamFile(const StreamFile& other) = default;
    StreamFile& operator=(const StreamFile& other) = default;

    void Open(const std::string& path, int flags, mode_t mode = 0644);
};

#endif
