#include "devicefile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <unistd.h>

#include "linuxtty.h"

DeviceFile::DeviceFile(const std::string& path, int extra_flags)
    : PollItem(POLLIN, true), _path(path)
{
    _file.Open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | extra_flags);
}

DeviceFile::~DeviceFile()
{
    Unregister();
}

int DeviceFile::ReadSome(void* buffer, size_t size)
{
    const ssize_t count = ::read(_file.GetFd(), buffer, size);
    if (count > 0)
        return static_cast<int>(count);
    if (count < 0) {
        const int error_number = errno;
        if (error_number != EAGAIN && error_number != EWOULDBLOCK && error_number != EINTR)
            GiveUp(std::string("read failed: ") + std::strerror(error_number));
        return 0;
    }
    if (ReadOfNothingEnds(_file.GetFd()))
        GiveUp("end of file");
    return 0;
}

void DeviceFile::GiveUp(const std::string& why)
{
    if (!IsRegistered())
        return;
    Unregister();
    std::cout << GetName() << ": " << _path << ": " << why << "; device no longer read" << std::endl;
}
