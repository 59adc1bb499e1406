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

}  // namespace

Logger::Logger(UsbButtonDevice* button, const std::string& timezone, bool verbose)
    : PollTimer(kStatusPeriodMs, true),
      _button(button),
      _enable(true),
      _size(0),
      _failed(false),
      _failure_reported(false),
      _line_size(0),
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
    CheckFile();
    Continue(kStatusPeriodMs);
}

void Logger::CheckFile()
{
    if (!_file.IsOpen())
        return;
    if (!NameLeadsToFile()) {
        // Writing on would only fill a file nobody can find any more.
        std::cout << "Data file removed while open: " << _base << ".txt.part" << std::endl;
        CloseDescriptor();
        return;
    }
    if (_failed && HasRoomForNewFile(_line_size)) {
        Close(false);
        UpdateUSBStatus();
    }
}

bool Logger::NameLeadsToFile()
{
    struct stat open_file, named;
    if (fstat(_file.GetFd(), &open_file) != 0)
        return true;
    if (lstat((_base + ".txt.part").c_str(), &named) != 0)
        return errno != ENOENT && errno != ENOTDIR;
    return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

void Logger::RetryFailed()
{
    CheckFile();
    if (!_failed)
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
    return _failed ? kFailed : kWriting;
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
    if (directory == _directory)
        return;
    Close(false);
    _directory = directory;
    UpdateUSBStatus();
    _enable = true;
}

void Logger::ClearDirectory()
{
    Close(false);
    _directory.clear();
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
    if (!_file.IsOpen()) {
        if (!Open(line.size()))
            return;
        if (_split_interval > 0)
            _next_split = NextSplitTime(seconds, _split_interval);
    }
    Write(line);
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
    // A full disk gets no new file: it would hold no line, or only a header.
    if (!HasRoomForNewFile(first_line)) {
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
        _base = base;
        _size = 0;
        _failed = false;
        _failure_reported = false;
        std::cout << "Logging to file: " << _base << ".txt.part" << std::endl;
        Write(HeaderBlock());
        Write(_header);
        return true;
    }
    ReportFailure("Unable to open data file: every name taken for " + first + ".txt.part", EEXIST);
    return false;
}

void Logger::Write(const std::string& text)
{
    if (_failed)
        return;
    for (size_t done = 0; done < text.size();) {
        ssize_t count = write(_file.GetFd(), text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            const int error_number = count < 0 ? errno : ENOSPC;
            // A line cut short would be read as a record: the file ends with
            // its last whole line instead.
            if (done > 0 && ftruncate(_file.GetFd(), static_cast<off_t>(_size)) < 0)
                std::cout << "Unable to cut data file back to its last whole line: " << _base << ".txt.part: "
                          << std::strerror(errno) << std::endl;
            _failed = true;
            ReportFailure("Unable to write data file: " + _base + ".txt.part", error_number);
            _retry.Start(_retry_delay);
            return;
        }
        done += static_cast<size_t>(count);
    }
    _size += text.size();
    if (_button)
        _button->SendActivity();
    _freespace -= static_cast<float>(text.size());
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
    _failed = false;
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
