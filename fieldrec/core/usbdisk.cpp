// The USB disk: its mount and unmount, the board event service's disk and
// mount signals, and the eject button.
#include "fieldrec.h"

#include <cerrno>
#include <iostream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/any.hpp>

#include "errors.h"
#include "superuser.h"

namespace {

// The disk the signals speak of; its first partition is the one mounted.
const char kDiskName[] = "sda";

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

}  // namespace

void FieldRec::CheckUsbDisk()
{
    try {
        if (IsMountPoint(paths_.data_dir)) {
            std::cout << "fieldrec: USB disk already mounted." << std::endl;
            logger_.SetDirectory(paths_.data_dir);
            usb_mounted_ = true;
            return;
        }
        std::cout << "fieldrec: attempting to mount USB disk." << std::endl;
        logger_.ClearDirectory();
        usb_mounted_ = false;
        Mount(paths_.usb_device, paths_.data_dir);
        std::cout << "fieldrec: successfully mounted USB disk." << std::endl;
    } catch (const std::exception& e) {
        std::cout << "fieldrec: unable to mount USB disk: " << e.what() << std::endl;
    }
}

void FieldRec::Mount(const std::string& device, const std::string& directory)
{
    if (usb_mounted_)
        return;
    // The files belong to the daemon's own user, taken before rights are raised.
    const std::string options = "uid=" + std::to_string(geteuid()) + ",gid=" + std::to_string(getegid()) +
                                ",fmask=0133,dmask=0022";
    MakeDirectory(directory);
    {
        SuperUser root;
        if (mount(device.c_str(), directory.c_str(), "vfat", 0, options.c_str()) < 0)
            throw ErrnoError("Unable to mount device: " + Quoted(device) + " to: " + Quoted(directory));
    }
    logger_.SetDirectory(directory);
    button_.SendMounted();
    usb_mounted_ = true;
    ejected_ = false;
}

void FieldRec::Unmount(const std::string& device, const std::string& directory)
{
    if (!usb_mounted_)
        return;
    logger_.ClearDirectory();
    sync();
    // Our own working directory would keep the mount busy.
    if (GetWorkingDirectory().compare(0, directory.size(), directory) == 0)
        ChangeDirectory("/");
    int result;
    int error_number;
    {
        SuperUser root;
        result = umount(directory.c_str());
        error_number = errno;
    }
    if (result < 0) {
        // A busy disk stays mounted: logging goes on there, and the lamp and
        // our flag say so. A disk that is no longer mounted at all clears the
        // flag, so that the next "add" mounts it again.
        bool mounted = true;
        try {
            mounted = IsMountPoint(directory);
        } catch (const std::exception&) {
        }
        if (mounted) {
            logger_.SetDirectory(directory);
            button_.SendMounted();
        } else {
            button_.SendUnmounted();
        }
        usb_mounted_ = mounted;
        throw ErrnoError("Unable to unmount device: " + Quoted(device) + " from: " + Quoted(directory), error_number);
    }
    button_.SendUnmounted();
    usb_mounted_ = false;
}

void FieldRec::DiskLost()
{
    button_.SendUnmounted();
    usb_mounted_ = false;
}

bool FieldRec::DiskPlugged() const
{
    struct stat info;
    return stat(paths_.usb_device.c_str(), &info) == 0;
}

void FieldRec::Eject()
{
    const bool mounted = usb_mounted_;
    Unmount(paths_.usb_device, paths_.data_dir);
    ejected_ = ejected_ || mounted;
}

// While the bus was away, the board's event service told nobody of a disk
// plugged or pulled.
void FieldRec::ConnectedAgain()
{
    try {
        const bool plugged = DiskPlugged();
        if (!plugged)
            ejected_ = false;
        if (!usb_mounted_ && plugged && !ejected_) {
            CheckUsbDisk();
        } else if (usb_mounted_ && !plugged) {
            std::cout << "fieldrec: USB disk removed while the system bus was away." << std::endl;
            Unmount(paths_.usb_device, paths_.data_dir);
        }
    } catch (const std::exception& e) {
        std::cout << "ERROR: " << e.what() << std::endl;
    }
}

void FieldRec::GotSignal(const std::string& path, const std::vector<boost::any>& arguments)
{
    std::cout << "GotSignal: path=" << path << std::endl;
    if (arguments.size() < 2)
        return;
    try {
        const std::string action = boost::any_cast<std::string>(arguments[0]);
        const std::string device = boost::any_cast<std::string>(arguments[1]);
        std::cout << "path=" << path << " action=" << action << " device=" << device << std::endl;
        if (device != kDiskName)
            return;
        if (path == kDiskSignalPath) {
            if (action == "add") {
                Mount(paths_.usb_device, paths_.data_dir);
            } else if (action == "remove") {
                ejected_ = false;
                Unmount(paths_.usb_device, paths_.data_dir);
            }
        } else if (path == kMountSignalPath) {
            // Mounts done by others: the lamp and the logger follow them, the
            // flag of our own mount stays as it is.
            if (action == "mount") {
                // A plain directory is the board's own file system, which
                // data files would fill.
                if (!IsMountPoint(paths_.data_dir)) {
                    std::cout << "Mount signal ignored: " << Quoted(paths_.data_dir) << " is not a mount point"
                              << std::endl;
                    return;
                }
                button_.SendMounted();
                logger_.SetDirectory(paths_.data_dir);
            } else if (action == "umount") {
                logger_.ClearDirectory();
                button_.SendUnmounted();
            }
        }
    } catch (const boost::bad_any_cast& e) {
        std::cout << "ERROR: Got bad_any_cast exception: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cout << "ERROR: " << e.what() << std::endl;
    }
}

// Every press unmounts a mounted disk; presses while it is not mounted do
// nothing but count.
void FieldRec::GotButtonDown()
{
    button_presses_.Report("Got USB eject button press.");
    Eject();
}

void FieldRec::MakeDirectory(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) < 0) {
        if (mkdir(path.c_str(), 0744) < 0)
            throw ErrnoError("Unable to create directory: " + Quoted(path));
    } else if (!S_ISDIR(info.st_mode)) {
        throw ErrnoError("File exists and is not a directory: " + Quoted(path), EEXIST);
    }
}

void FieldRec::ChangeDirectory(const std::string& path)
{
    if (chdir(path.c_str()) < 0)
        throw ErrnoError("Unable to change directory: " + Quoted(path));
}

std::string FieldRec::GetWorkingDirectory()
{
    char buffer[8192];
    if (!getcwd(buffer, sizeof buffer))
        throw ErrnoError("Unable to get current working directory");
    return buffer;
}
