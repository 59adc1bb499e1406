/*
 * Helpers for the code that forks: flushing before fork, retrying waitpid after signals, pointing
 * a descriptor at /dev/null, and marking descriptors close-on-exec.
 */
#include "forking.h"

#include "errors.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t ForkFlushed()
{
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(nullptr);
    return fork();
}

pid_t WaitForChild(pid_t pid, int* status)
{
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

void OpenDevNullOn(int fd)
{
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        throw ErrnoError("Unable to open /dev/null");
    if (null_fd == fd) {
        // Opened right on the slot: only the close-on-exec flag must go.
        if (fcntl(fd, F_SETFD, 0) < 0)
            throw ErrnoError("Unable to open /dev/null");
        return;
    }
    // errno is saved before close() can change it, so the thrown error names the dup2 failure.
    int r = dup2(null_fd, fd);
    int saved = errno;
    close(null_fd);
    if (r < 0)
        throw ErrnoError("Unable to open /dev/null", saved);
}

void CloseOnExecFrom(int lowest)
{
    if (close_range(lowest, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // When close_range is refused, each descriptor below the open-file limit, capped at 65536,
    // gets the flag; one that is not open fails F_GETFD and is skipped.
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536)
        limit = 65536;
    for (int fd = lowest; fd < limit; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}
