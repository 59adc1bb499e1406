// Daemon start: detaching from the terminal, and the pid file that makes one
// instance the running one and lets others signal it.
#ifndef COMMON_DAEMON_H
#define COMMON_DAEMON_H

#include <cstddef>
#include <string>

// Detaches the process: true in the detached grandchild, false in the caller,
// which is to end (with status 0). A failure in either fork is thrown in the
// caller. In the grandchild the working directory is "/", the file-mode mask
// 0, descriptors 0 to 2 read and write "/dev/null", and the descriptors it
// inherited up to 63 are closed; its own close-on-exec ones stay open.
bool daemon_init();

// Raises the soft limit on open descriptors to the hard one, where the
// process may; the soft limit in force afterwards.
size_t RaiseDescriptorLimit();

class DaemonApp {
public:
    explicit DaemonApp(const std::string& pid_path);
    virtual ~DaemonApp();   // unlinks the pid file while still locked, then closes it

    // Creates, locks and rewrites the pid file; the lock is held for the life
    // of the object.
    void CreatePidFile();
    void LockPidFile();

    // Sends the signal to the process named in the pid file, only when that
    // process is above 1 and holds the file's lock.
    void SignalRunning(int sig);

    DaemonApp(const DaemonApp&) = delete;
    DaemonApp& operator=(const DaemonApp&) = delete;

private:
    bool HoldsFileAtPath() const;

    std::string pid_path_;
    int pid_fd_;
};

#endif
