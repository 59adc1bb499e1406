/*
 * Raises the effective user to root for the lifetime of a SuperUser and restores, on destruction,
 * the effective user seen at construction.
 */
#include "superuser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unistd.h>

// saved_euid_ is read before seteuid(), so the destructor restores the caller's user.
SuperUser::SuperUser()
    : saved_euid_(geteuid())
{
    if (seteuid(0) < 0) {
        int error_number = errno;
        throw std::runtime_error(std::string("Unable to gain super user priviledges: ") +
                                 std::strerror(error_number));
    }
}

SuperUser::~SuperUser()
{
    if (seteuid(saved_euid_) == 0)
        return;
    // Going on as root after a privileged scope would be worse than stopping.
    std::fprintf(stderr, "SuperUser: Unable to restore effective user %u: %s\n",
                 static_cast<unsigned>(saved_euid_), std::strerror(errno));
    std::abort();
}
