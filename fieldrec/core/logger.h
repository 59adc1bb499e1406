// The data-file logger: merged DATA lines go into text files on the USB disk,
// one file at a time, each opened with a header block naming the instrument.
// A finished file loses its ".part" ending; when the instrument's identity
// changed it is moved into a zip archive beside it.
#ifndef FIELDREC_LOGGER_H
#define FIELDREC_LOGGER_H

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

#include "pollprocessor.h"
#include "streamfile.h"

class UsbButtonDevice;

class Logger : public PollTimer {
public:
    static constexpr int kStatusPeriodMs = 60000;
    // After a failed write the disk is looked at again after 1 s, the wait
    // doubling up to 30 s, until it has room for a new file.
    static constexpr int kFirstRetryMs = 1000;
    static constexpr int kLongestRetryMs = 30000;
    // A record looks at its file at most this often: whether the file is
    // still under its name on the disk, and whether a full disk has room.
    static constexpr int kLookMs = 1000;
    // A taken name gets "-1", "-2", ... up to this before the record is dropped.
    static constexpr int kMaxNameSuffix = 999;
    static constexpr const char* kNice = "/bin/nice";
    static constexpr const char* kZip = "/usr/bin/zip";

    // The numbers of the USB field of DATASTAT.
    enum State { kNoDirectory = 0, kWriting = 1, kNoFile = 2, kFailed = 3 };

    // The button (not owned, may be null) shows write activity.
    Logger(UsbButtonDevice* button, const std::string& timezone, bool verbose);
    ~Logger() override;

    // The status update: capacity and free space, whether the open file is
    // to be given up and whether the disk is still there (see CheckFile).
    void HandleTimeout() override;
    void UpdateUSBStatus();
    int GetState() const;
    float GetCapacity() const { return _capacity; }
    float GetFreeSpace() const { return _freespace; }

    void Start();
    void Stop();
    // The directory is taken as the disk's mount point: files are written
    // only while it stays on the device it is on now.
    void SetDirectory(const std::string& directory);
    void ClearDirectory();
    // Called once the directory was found no longer on its disk (unmounted
    // by someone else), after the logger let go of it.
    void SetDiskLostHandler(std::function<void()> handler) { _disk_lost = std::move(handler); }

    // Each closes and archives an open file when the value changes.
    void SetInstrument(const std::string& instrument);
    void SetVersion(const std::string& version);
    void SetSerialNumber(const std::string& serial);
    const std::string& GetSerialNumber() const { return _serial; }
    void SetTimezone(const std::string& timezone);

    void SetDateTime(const std::string& date, const std::string& time);
    // Written to an open file at once; never opens one.
    void SetHeader(const std::string& header);
    // Opens a file first when none is open; a line that finds no file is dropped.
    void WriteRecord(const std::string& line, int32_t seconds);
    void Close(bool archive);

    // The next split boundary after t for an interval above 0. Files are not
    // split: nothing sets the interval.
    static int32_t NextSplitTime(int32_t t, int32_t interval);

    // The open file's path ("...txt.part"), empty when none is open.
    std::string CurrentFile() const;
    const std::string& GetDirectory() const { return _directory; }
    bool IsEnabled() const { return _enable; }

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    // Looks at a failed file's disk again, on the back-off.
    class Retry : public PollTimer {
    public:
        explicit Retry(Logger& logger) : PollTimer(-1, true), _logger(logger) {}
        void HandleTimeout() override { _logger.RetryFailed(); }

    private:
        Logger& _logger;
    };

    // The open file is given up when its name no longer leads to it (removed
    // or moved by someone), and a failed one is closed once its disk has
    // room for a new file; either way the next record opens a new one. A
    // directory no longer on its disk is let go of. From a record, a failed
    // file is looked at only for a full disk: other failures keep to the
    // back-off.
    void CheckFile(bool from_record);
    bool NameLeadsToFile() const;
    bool LookDue() const;
    // Whether the directory is still on the device it was given on; true
    // when that cannot be told.
    bool OnItsDisk() const;
    void LoseDisk();
    // Ends the descriptor of the open file; its name is left alone.
    void CloseDescriptor();
    void RetryFailed();
    std::string HeaderBlock() const;
    // Whether the data directory's disk takes a new file whose first line
    // has `first_line` bytes; true when the disk cannot be asked.
    bool HasRoomForNewFile(size_t first_line) const;
    // Opens a file for a first line of `first_line` bytes.
    bool Open(size_t first_line);
    // The whole text goes into the open file or none of it: 0, or the error
    // that stopped the write, the file cut back to its last whole write.
    int Append(const std::string& text);
    // Append, a failure leaving the file failed until it is closed.
    void Write(const std::string& text);
    void Fail(int error_number);
    // Stores the value; an open file belongs to the old one and is archived.
    void ChangeIdentity(std::string& field, const std::string& value);
    void Archive();
    void ReportFailure(const std::string& text, int error_number);

    UsbButtonDevice* _button;
    std::string _directory;
    std::string _instrument;
    std::string _base;
    bool _enable;
    StreamFile _file;
    dev_t _file_device;      // the open file's identity, for the look at its name
    ino_t _file_inode;
    off_t _size;             // what the open file holds: whole writes only
    bool _holds_record;      // the open file took a record, not only its header
    int _error;              // of the failed write: the file stays failed until closed
    bool _failure_reported;  // one message until a file opens again
    size_t _line_size;       // of the last record, for the room a new file needs
    bool _awaiting_room;     // no file opened for a full disk: asked again at the next look
    int _next_look;          // on the loop's clock
    bool _disk_known;        // the directory's device when it was given
    dev_t _disk;
    std::function<void()> _disk_lost;
    Retry _retry;
    int _retry_delay;        // back to the first only once a file stayed writing
    float _capacity;
    float _freespace;
    std::string _date;
    std::string _time;
    bool _verbose;
    std::string _header;
    std::string _serial;
    std::string _version;
    std::string _timezone;
    int32_t _split_interval;
    int32_t _next_split;
};

#endif
