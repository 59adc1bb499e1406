// A character device read whenever it is readable (the PPS device, the USB
// button). A device that hangs up, reaches end of file or fails is closed,
// so the loop never spins on it, and opened again on a back-off timer.
#ifndef INSTRUMENTS_DEVICEFILE_H
#define INSTRUMENTS_DEVICEFILE_H

#include <string>

#include "devicerecovery.h"
#include "pollprocessor.h"
#include "streamfile.h"

class DeviceFile : public PollItem {
public:
    int GetFd() override { return _file.GetFd(); }
    void HandleError() override { Lose("device error"); }
    void HandleInvalid() override { Lose("invalid descriptor"); }
    void HandleHangUp() override { Lose("hang-up"); }

    const std::string& GetPath() const { return _path; }
    // False while the device is closed, waiting to be opened again.
    bool IsOpen() const { return _file.IsOpen(); }

protected:
    // Registers for reading, then opens path read-write (never as the
    // controlling terminal, closed on exec) with the extra open flags. An
    // open failure here throws to the creator. name: the driver's, for the
    // reports.
    DeviceFile(const char* name, const std::string& path, int extra_flags);
    ~DeviceFile() override;

    // One read: the count, or 0 when nothing is to be handled now.
    int ReadSome(void* buffer, size_t size);
    // Closes the device and has it opened again later.
    void Lose(const std::string& why);
    // The device sent a valid record: after its next loss it is opened again
    // as soon as after the first.
    void Delivered() { _recovery.Delivered(); }
    // Called when the device is open again, to set it up as before.
    virtual void Reopened() {}

    StreamFile _file;

private:
    void Open();

    std::string _path;
    int _flags;
    DeviceRecovery _recovery;
};

#endif
