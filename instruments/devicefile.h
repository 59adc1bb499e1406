// A character device read whenever it is readable (the PPS device, the USB
// button). A device that hangs up, reaches end of file or fails for good is
// reported once and polled no more, so the loop never spins on it.
#ifndef INSTRUMENTS_DEVICEFILE_H
#define INSTRUMENTS_DEVICEFILE_H

#include <string>

#include "pollprocessor.h"
#include "streamfile.h"

class DeviceFile : public PollItem {
public:
    int GetFd() override { return _file.GetFd(); }
    void HandleError() override { GiveUp("device error"); }
    void HandleInvalid() override { GiveUp("invalid descriptor"); }
    void HandleHangUp() override { GiveUp("hang-up"); }

    const std::string& GetPath() const { return _path; }

protected:
    // Registers for reading, then opens path read-write (never as the
    // controlling terminal, closed on exec) with the extra open flags.
    DeviceFile(const std::string& path, int extra_flags);
    ~DeviceFile() override;

    // One read: the count, or 0 when nothing is to be handled now.
    int ReadSome(void* buffer, size_t size);
    void GiveUp(const std::string& why);

    StreamFile _file;

private:
    std::string _path;
};

#endif
