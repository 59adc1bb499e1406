/*
 * Wraps a character device as a poll item. ReadSome performs one read and turns a hard error or
 * end of file into Lose, as the poll handlers do for errors and hang-ups. Lose unregisters and
 * closes the file and hands the reason to the recovery timer, whose callback later opens and
 * registers the device again and then calls Reopened.
 */
#include "devicefile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "linuxtty.h"

DeviceFile::DeviceFile(const char* name, const std::string& path, int extra_flags)
    : PollItem(POLLIN, true),
      _path(path),
      _flags(O_RDWR | O_NOCTTY | O_CLOEXEC | extra_flags),
      _recovery(std::string(name) + ": " + path, [this] {
          Open();
          Reopened();
      })
{
    // Unlike Open, this does not call Register. An open failure propagates out of the constructor.
    _file.Open(_path, _flags);
}

DeviceFile::~DeviceFile()
{
    Unregister();
}

void DeviceFile::Open()
{
    _file.Open(_path, _flags);
    Register();
}

int DeviceFile::ReadSome(void* buffer, size_t size)
{
    const ssize_t count = ::read(_file.GetFd(), buffer, size);
    if (count > 0)
        return static_cast<int>(count);
    if (count < 0) {
        const int error_number = errno;
        // EAGAIN, EWOULDBLOCK and EINTR only mean there is nothing to read now, so the device
        // stays open.
        if (error_number != EAGAIN && error_number != EWOULDBLOCK && error_number != EINTR)
            Lose(std::string("read failed: ") + std::strerror(error_number));
        return 0;
    }
    // A read of zero bytes counts as a loss only when ReadOfNothingEnds says so for this
    // descriptor. Otherwise 0 is returned and the device stays registered.
    if (ReadOfNothingEnds(_file.GetFd()))
        Lose("end of file");
    return 0;
}

void DeviceFile::Lose(const std::string& why)
{
    // Once the device is closed, further losses are ignored, so each loss starts recovery only
    // once.
    if (!_file.IsOpen())
        return;
    Unregister();
    _file.Close();
    _recovery.Lost(why);
}
