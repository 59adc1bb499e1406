// Reads a regular file ahead in chunks of 8192 bytes for a socket to send.
#ifndef COMMON_FILEREADER_H
#define COMMON_FILEREADER_H

#include <string>
#include <vector>

#include "pollprocessor.h"
#include "streamfile.h"

class FileReader : public PollItem {
public:
    FileReader();
    ~FileReader() override;

    int GetFd() override;
    void HandleRead() override;
    const char* GetName() override { return "FileReader"; }

    void Open(const std::string& path);   // read-only; regular files only
    // Opens a regular file read-only, without waiting on a FIFO or device;
    // the caller owns the descriptor. Throws for anything else.
    static int OpenRegular(const std::string& path);
    // Takes over an open descriptor of a regular file the caller has already
    // checked, so the file sent is the one checked. Refused (the descriptor
    // closed, StreamFileBaseError) while a file is open.
    void Attach(int fd);
    int TakeData(std::string& out);       // 0: finished or closed
    void Close();
    bool IsOpen() const { return file_.IsOpen(); }

private:
    std::vector<char> chunk_;
    int pending_;
    StreamFile file_;
};

#endif
