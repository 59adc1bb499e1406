#include "logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "runprogram.h"
#include "str_util.h"
#include "usbbuttondevice.h"

namespace {

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// The finished name must not replace another file: the disk's file system
// may not know the no-replace flag, so fall back on a test first.
bool RenameNoReplace(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return !Exists(to) && rename(from.c_str(), to.c_str()) == 0;
}

// The failures that room on the disk mends.
bool IsFullDisk(int error_number)
{
    return error_number == ENOSPC || error_number == EDQUOT;
}

}  // namespace

Logger::Logger(UsbButtonDevice* button, const std::string& timezone, bool verbose)
    : PollTimer(kStatusPeriodMs, true),
      _button(button),
      _enable(true),
      _file_device(0),
      _file_inode(0),
      _size(0),
      _holds_record(false),
      _error(0),
      _failure_reported(false),
      _line_size(0),
      _awaiting_room(false),
      _next_look(PollProcessor::Now()),
      _disk_known(false),
      _disk(0),
      _retry(*this),
      _retry_delay(kFirstRetryMs),
      _capacity(0),
      _freespace(0),
      _verbose(verbose),
      _timezone(timezone),
      _split_interval(0),
      _next_split(0)
{
}

Logger::~Logger()
{
    Stop();
}

void Logger::HandleTimeout()
{
    UpdateUSBStatus();
    if (GetState() == kWriting)
        _retry_delay = kFirstRetryMs;
    CheckFile(false);
    Continue(kStatusPeriodMs);
}

void Logger::CheckFile(bool from_record)
{
    // The timers' looks keep to their own times.
    if (from_record)
        _next_look = PollProcessor::ClockAdd(PollProcessor::Now(), kLookMs);
    if (_directory.empty())
        return;
    if (!_file.IsOpen()) {
        if (!OnItsDisk())
            LoseDisk();
        return;
    }
    if (!NameLeadsToFile()) {
        // The name now leads into the bare mount point: the disk went.
        if (!OnItsDisk()) {
            LoseDisk();
            return;
        }
        // Writing on would only fill a file nobody can find any more.
        std::cout << "Data file removed while open: " << _base << ".txt.part" << std::endl;
        CloseDescriptor();
        return;
    }
    if (_error != 0 && (!from_record || IsFullDisk(_error)) && HasRoomForNewFile(_line_size)) {
        Close(false);
        UpdateUSBStatus();
    }
}

bool Logger::NameLeadsToFile() const
{
    struct stat named;
    if (lstat((_base + ".txt.part").c_str(), &named) != 0)
        return errno != ENOENT && errno != ENOTDIR;
    return named.st_dev == _file_device && named.st_ino == _file_inode;
}

bool Logger::LookDue() const
{
    return PollProcessor::ClockDiff(_next_look, PollProcessor::Now()) <= 0;
}

bool Logger::OnItsDisk() const
{
    if (!_disk_known)
        return true;
    struct stat info;
    if (stat(_directory.c_str(), &info) != 0)
        return errno != ENOENT && errno != ENOTDIR;
    return info.st_dev == _disk;
}

void Logger::LoseDisk()
{
    std::cout << "USB disk no longer mounted: \"" << _directory << "\"" << std::endl;
    ClearDirectory();
    if (_disk_lost)
        _disk_lost();
}

void Logger::RetryFailed()
{
    CheckFile(false);
    if (_error == 0)
        return;
    _retry_delay = std::min(2 * _retry_delay, kLongestRetryMs);
    _retry.Start(_retry_delay);
}

void Logger::UpdateUSBStatus()
{
    _capacity = 0;
    _freespace = 0;
    struct statfs info;
    if (!_directory.empty() && statfs(_directory.c_str(), &info) == 0) {
        _capacity = static_cast<float>(info.f_bsize) * static_cast<float>(info.f_blocks);
        _freespace = static_cast<float>(info.f_bsize) * static_cast<float>(info.f_bavail);
    }
    if (_verbose)
        std::cout << "Updating USB status: _capacity=" << _capacity << " _freespace=" << _freespace << std::endl;
}

int Logger::GetState() const
{
    if (_directory.empty())
        return kNoDirectory;
    if (!_file.IsOpen())
        return kNoFile;
    return _error != 0 ? kFailed : kWriting;
}

void Logger::Start()
{
    _enable = true;
}

void Logger::Stop()
{
    _enable = false;
    Close(false);
}

void Logger::SetDirectory(const std::string& directory)
{
    // The same path with another disk mounted on it is another directory.
    struct stat info;
    const bool known = stat(directory.c_str(), &info) == 0;
    const dev_t disk = known ? info.st_dev : 0;
    if (directory == _directory && known == _disk_known && disk == _disk)
        return;
    Close(false);
    _directory = directory;
    _disk_known = known;
    _disk = disk;
    _awaiting_room = false;
    UpdateUSBStatus();
    _enable = true;
}

void Logger::ClearDirectory()
{
    Close(false);
    _directory.clear();
    _disk_known = false;
    _awaiting_room = false;
    _capacity = 0;
    _freespace = 0;
}

void Logger::ChangeIdentity(std::string& field, const std::string& value)
{
    if (field == value)
        return;
    field = value;
    Close(true);
}

void Logger::SetInstrument(const std::string& instrument)
{
    ChangeIdentity(_instrument, instrument);
}

void Logger::SetVersion(const std::string& version)
{
    ChangeIdentity(_version, version);
}

void Logger::SetSerialNumber(const std::string& serial)
{
    ChangeIdentity(_serial, serial);
}

void Logger::SetTimezone(const std::string& timezone)
{
    ChangeIdentity(_timezone, timezone);
}

void Logger::SetDateTime(const std::string& date, const std::string& time)
{
    _date = date;
    _time = time;
}

void Logger::SetHeader(const std::string& header)
{
    _header = header;
    if (_file.IsOpen())
        Write(_header);
}

void Logger::WriteRecord(const std::string& line, int32_t seconds)
{
    _line_size = line.size();
    if (_file.IsOpen() && _split_interval > 0 && seconds >= _next_split)
        Close(false);
    // Most records cost a reading of the clock here: the look at the file
    // and its disk comes once a second.
    const bool look = LookDue();
    if (look && _file.IsOpen())
        CheckFile(true);
    if (!_file.IsOpen()) {
        if (_awaiting_room && !look)
            return;
        if (!Open(line.size()))
            return;
        if (_split_interval > 0)
            _next_split = NextSplitTime(seconds, _split_interval);
    }
    if (_error != 0)
        return;
    int error_number = Append(line);
    // A file at the largest size its file system allows is finished, and
    // the line starts the next one. A limit that not even a header and one
    // line fit under is a failure like any other.
    if (error_number == EFBIG && _holds_record) {
        Close(false);
        if (!Open(line.size()) || _error != 0)
            return;
        error_number = Append(line);
    }
    if (error_number != 0)
        Fail(error_number);
    else
        _holds_record = true;
}

int32_t Logger::NextSplitTime(int32_t t, int32_t interval)
{
    if (interval <= 0)
        return 0;
    return interval * (t / interval + 1);
}

std::string Logger::CurrentFile() const
{
    return _file.IsOpen() ? _base + ".txt.part" : std::string();
}

std::string Logger::HeaderBlock() const
{
    return "Model:\tGPS Logger\n"
           "File Type:\t2\n"
           "Instrument:\t" + _instrument + "\n"
           "Serial Number:\t" + _serial + "\n"
           "Software Version:\t" + _version + "\n"
           "Timestamp:\t" + _date + " " + _time + "\n"
           "Timezone:\t" + _timezone + "\n";
}

bool Logger::HasRoomForNewFile(size_t first_line) const
{
    struct statfs disk;
    if (statfs(_directory.c_str(), &disk) != 0)
        return true;
    return static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_bsize) >=
           static_cast<double>(HeaderBlock().size() + _header.size() + first_line);
}

bool Logger::Open(size_t first_line)
{
    // The host name reaches the board from clients; it must name a file in
    // the data directory, never a path out of it.
    if (!_enable || _directory.empty() || _instrument.empty() || _date.empty() || _time.empty() ||
        _instrument.find('/') != std::string::npos || _instrument == "." || _instrument == "..")
        return false;

    // Data files are never overwritten nor appended to: a taken name (after
    // a restart within the same second, say) gets a numbered one.
    const std::string first = _directory + "/" + _instrument + "-" + _date + "T" + RemoveChar(_time, ':');
    // Only on the disk: a disk gone leaves the bare mount point of the
    // board's own file system behind.
    if (!OnItsDisk()) {
        LoseDisk();
        return false;
    }
    // A full disk gets no new file: it would hold no line, or only a header.
    _awaiting_room = !HasRoomForNewFile(first_line);
    if (_awaiting_room) {
        _next_look = PollProcessor::ClockAdd(PollProcessor::Now(), kLookMs);
        ReportFailure("Unable to open data file: " + first + ".txt.part", ENOSPC);
        return false;
    }
    for (int suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
        std::string base = suffix == 0 ? first : first + "-" + std::to_string(suffix);
        if (Exists(base + ".txt") || Exists(base + ".zip"))
            continue;
        int fd = open((base + ".txt.part").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            ReportFailure("Unable to open data file: " + base + ".txt.part", errno);
            return false;
        }
        _file.Attach(fd);
        struct stat info;
        if (fstat(fd, &info) == 0) {
            _file_device = info.st_dev;
            _file_inode = info.st_ino;
        }
        _base = base;
        _size = 0;
        _holds_record = false;
        _error = 0;
        _failure_reported = false;
        _next_look = PollProcessor::ClockAdd(PollProcessor::Now(), kLookMs);
        std::cout << "Logging to file: " << _base << ".txt.part" << std::endl;
        Write(HeaderBlock());
        Write(_header);
        return true;
    }
    ReportFailure("Unable to open data file: every name taken for " + first + ".txt.part", EEXIST);
    return false;
}

int Logger::Append(const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t count = write(_file.GetFd(), text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            const int error_number = count < 0 ? errno : ENOSPC;
            // A line cut short would be read as a record: the file ends with
            // its last whole line instead.
            if (done > 0 && ftruncate(_file.GetFd(), _size) < 0)
                std::cout << "Unable to cut data file back to its last whole line: " << _base << ".txt.part: "
                          << std::strerror(errno) << std::endl;
            return error_number;
        }
        done += static_cast<size_t>(count);
    }
    _size += static_cast<off_t>(text.size());
    if (_button)
        _button->SendActivity();
    _freespace -= static_cast<float>(text.size());
    return 0;
}

void Logger::Write(const std::string& text)
{
    if (_error != 0)
        return;
    if (int error_number = Append(text))
        Fail(error_number);
}

void Logger::Fail(int error_number)
{
    _error = error_number;
    ReportFailure("Unable to write data file: " + _base + ".txt.part", error_number);
    _retry.Start(_retry_delay);
    // A file that fails before it took a record fails at once: the next
    // one waits longer.
    if (!_holds_record)
        _retry_delay = std::min(2 * _retry_delay, kLongestRetryMs);
}

void Logger::ReportFailure(const std::string& text, int error_number)
{
    // A full or read-only disk is told once, not at every record.
    if (_failure_reported)
        return;
    _failure_reported = true;
    std::cout << text << ": " << std::strerror(error_number) << std::endl;
}

void Logger::Close(bool archive)
{
    if (!_file.IsOpen())
        return;
    // Another file under that name is not ours to finish.
    const bool ours = NameLeadsToFile();
    CloseDescriptor();
    const bool renamed = ours && RenameNoReplace(_base + ".txt.part", _base + ".txt");
    std::cout << "Stopped logging to file: " << _base << ".txt.part" << std::endl;
    if (archive && renamed)
        Archive();
}

void Logger::CloseDescriptor()
{
    try {
        _file.Close();
    } catch (const std::exception& e) {
        // The kernel may tell of a lost write only now.
        std::cout << "Error closing data file: " << _base << ".txt.part: " << e.what() << std::endl;
    }
    _error = 0;
    _retry.StartAt(nullptr);
}

void Logger::Archive()
{
    const std::string text = _base + ".txt";
    std::cout << "Zipping up file: " << text << std::endl;
    // Each path is one argument of its own, taken literally: no shell, and
    // zip's own wildcards are off (-nw), so that no other file is moved.
    ProgramCommand command({kNice, "-n", "10", kZip, "-T", "-m", "-j", "-nw", _base + ".zip", "--", text});
    try {
        RunProgram(command);
    } catch (const std::exception& e) {
        std::cout << "Unable to start zip: " << e.what() << std::endl;
    }
}
