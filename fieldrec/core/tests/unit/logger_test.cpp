// The data-file logger on a temporary directory, with the real zip for the
// archives and a pty standing in for the eject button's lamp. This program is
// linked with --wrap=gettimeofday (time stands still until a case moves it),
// and with --wrap=write and --wrap=statfs64 for a disk that fills up.
#include "logger.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "../../../../common-c++/tests/support/coutcapture.h"
#include "../../../../common-c++/tests/support/devicetest.h"
#include "../../../../common-c++/tests/support/fakeclock.h"
#include "runprogram.h"
#include "usbbuttondevice.h"

// The disk under one directory fills up: with `room` at 0 or more, writes to
// files there take that many bytes more and then fail with ENOSPC, and the
// disk tells that much room left.
struct FakeDisk {
    std::string dir;
    long room = -1;   // below 0: as much as the real disk has
    int room_asked = 0;

    static FakeDisk& Instance()
    {
        static FakeDisk disk;
        return disk;
    }
    bool Holds(int fd) const
    {
        char target[4096];
        const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
        return length > 0 && std::string(target, length).rfind(dir + "/", 0) == 0;
    }
};

extern "C" ssize_t __real_write(int fd, const void* data, size_t count);
extern "C" ssize_t __wrap_write(int fd, const void* data, size_t count)
{
    FakeDisk& disk = FakeDisk::Instance();
    if (disk.room < 0 || fd <= 2 || !disk.Holds(fd))
        return __real_write(fd, data, count);
    if (disk.room == 0) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t written = __real_write(fd, data, std::min(count, static_cast<size_t>(disk.room)));
    if (written > 0)
        disk.room -= written;
    return written;
}

extern "C" int __real_statfs64(const char* path, struct statfs64* info);
extern "C" int __wrap_statfs64(const char* path, struct statfs64* info)
{
    const int result = __real_statfs64(path, info);
    FakeDisk& disk = FakeDisk::Instance();
    if (result == 0 && disk.room >= 0 && std::string(path).rfind(disk.dir, 0) == 0) {
        info->f_bavail = static_cast<unsigned long>(disk.room) / info->f_bsize;
        ++disk.room_asked;
    }
    return result;
}

namespace {

namespace fs = std::filesystem;

const std::string kHeader = "DATAH\tDATE\tCHK\nDATADIAGH\tNO_GPS\n";
const std::string kBase = "STN-0001-2013-05-17T143005";

std::string HeaderBlock(const std::string& serial, const std::string& time = "14:30:05")
{
    return "Model:\tGPS Logger\nFile Type:\t2\nInstrument:\tSTN-0001\nSerial Number:\t" + serial +
           "\nSoftware Version:\t1.0.0\nTimestamp:\t2013-05-17 " + time + "\nTimezone:\tEurope/Zurich\n";
}

// Writes past the limit fail with EFBIG (without the signal), as at the
// largest file a file system allows, for the life of the object.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : old_handler_(signal(SIGXFSZ, SIG_IGN))
    {
        EXPECT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved_));
        struct rlimit small = saved_;
        small.rlim_cur = bytes;
        EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    }
    ~FileSizeLimit()
    {
        EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved_));
        signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit saved_;
    void (*old_handler_)(int);
};

// Time on the loop's clock passes only here.
void Later(int ms)
{
    g_fake_now.tv_usec += ms * 1000;
    NormalizeTimeval(g_fake_now);
}

class LoggerTest : public ::testing::Test {
protected:
    LoggerTest() : button(lamp.SlavePath()), logger(&button, "Europe/Zurich", false)
    {
        lamp.MakeRaw();
        char pattern[] = "/tmp/fieldrec-logger-XXXXXX";
        dir = mkdtemp(pattern);
        FakeDisk::Instance() = FakeDisk{dir};
    }
    ~LoggerTest() override
    {
        FakeDisk::Instance() = FakeDisk();
        fs::remove_all(dir);
    }

    // A logger that can write: disk, identity, header and record time.
    void Ready()
    {
        logger.SetDirectory(dir);
        logger.SetInstrument("STN-0001");
        logger.SetSerialNumber("FR-0001");
        logger.SetVersion("1.0.0");
        logger.SetHeader(kHeader);
        logger.SetDateTime("2013-05-17", "14:30:05");
    }

    // An empty data directory and a logger that can write into it.
    void Afresh()
    {
        fs::remove_all(dir);
        fs::create_directory(dir);
        Ready();
    }

    // What a file that filled the disk and the one after it print.
    std::string FilledAndFollowed() const
    {
        return "Logging to file: " + Path(kBase + ".txt.part") + "\n" +
               "Unable to write data file: " + Path(kBase + ".txt.part") + ": No space left on device\n" +
               "Stopped logging to file: " + Path(kBase + ".txt.part") + "\n" +
               "Logging to file: " + Path(kBase + "-1.txt.part") + "\n";
    }

    std::string Path(const std::string& name) const { return dir + "/" + name; }
    bool Exists(const std::string& name) const { return fs::exists(Path(name)); }
    std::string Content(const std::string& name) const { return devicetest::ReadFile(Path(name)); }

    devicetest::PtyPair lamp;
    UsbButtonDevice button;
    std::string dir;
    Logger logger;
};

TEST_F(LoggerTest, FileGetsHeaderBlockAndLinesAndLosesPartWhenClosed)
{
    Ready();
    EXPECT_EQ(Logger::kNoFile, logger.GetState());
    CoutCapture printed;
    logger.WriteRecord("DATA\tone\n", 100);
    logger.WriteRecord("DATA\ttwo\n", 101);
    EXPECT_EQ(Logger::kWriting, logger.GetState());
    EXPECT_EQ(Path(kBase + ".txt.part"), logger.CurrentFile());
    EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + "DATA\tone\nDATA\ttwo\n", Content(kBase + ".txt.part"));
    // The lamp flashes at each write: header block, header text, two lines.
    EXPECT_EQ("AAAA", lamp.Received());

    // A new header goes into the open file at once.
    logger.SetHeader("DATAH\tnew\n");
    logger.Stop();
    EXPECT_EQ(Logger::kNoFile, logger.GetState());
    EXPECT_FALSE(Exists(kBase + ".txt.part"));
    EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + "DATA\tone\nDATA\ttwo\nDATAH\tnew\n", Content(kBase + ".txt"));
    EXPECT_EQ("Logging to file: " + Path(kBase + ".txt.part") + "\nStopped logging to file: " +
                  Path(kBase + ".txt.part") + "\n",
              printed.str());
}

TEST_F(LoggerTest, NoFileWithoutEverythingAFileNeeds)
{
    struct Case {
        const char* what;
        std::function<void(Logger&)> spoil;
    } cases[] = {
        {"no instrument name", [](Logger& l) { l.SetInstrument(""); }},
        {"a path as name", [](Logger& l) { l.SetInstrument("../escape"); }},
        {"name '.'", [](Logger& l) { l.SetInstrument("."); }},
        {"name '..'", [](Logger& l) { l.SetInstrument(".."); }},
        {"no record time", [](Logger& l) { l.SetDateTime("", ""); }},
        {"stopped", [](Logger& l) { l.Stop(); }},
        {"no disk", [](Logger& l) { l.ClearDirectory(); }},
    };
    for (const Case& c : cases) {
        Ready();
        c.spoil(logger);
        logger.WriteRecord("DATA\tdropped\n", 100);
        EXPECT_TRUE(logger.CurrentFile().empty()) << c.what;
        EXPECT_TRUE(fs::is_empty(dir)) << c.what;
        EXPECT_FALSE(fs::exists(fs::path(dir).parent_path() / "escape-2013-05-17T143005.txt.part")) << c.what;
        logger.Start();
    }
    EXPECT_EQ(Logger::kNoDirectory, logger.GetState());

    // After a stop, Start or a disk given again allows files again.
    Ready();
    logger.Stop();
    logger.WriteRecord("DATA\tdropped\n", 100);
    logger.Start();
    logger.WriteRecord("DATA\tkept\n", 101);
    EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + "DATA\tkept\n", Content(kBase + ".txt.part"));
    logger.Stop();
    logger.ClearDirectory();
    logger.SetDirectory(dir);
    EXPECT_TRUE(logger.IsEnabled());
}

TEST_F(LoggerTest, ChangedIdentityArchivesTheFileWithZip)
{
    Ready();
    logger.WriteRecord("DATA\tone\n", 100);
    logger.SetSerialNumber("FR-0001");   // the same: the file stays open
    EXPECT_FALSE(logger.CurrentFile().empty());

    CoutCapture printed;
    logger.SetSerialNumber("FR-0002");
    EXPECT_TRUE(logger.CurrentFile().empty());
    EXPECT_NE(std::string::npos, printed.str().find("Zipping up file: " + Path(kBase + ".txt") + "\n"));
    // zip runs detached; it removes the text file once the archive tested good.
    ASSERT_TRUE(devicetest::PollUntil([&] { return !Exists(kBase + ".txt") && Exists(kBase + ".zip"); }, 20000));
    std::string listing;
    ASSERT_EQ(0, RunProgramWithOutput(ProgramCommand({"/usr/bin/unzip", "-l", Path(kBase + ".zip")}), listing));
    EXPECT_NE(std::string::npos, listing.find(" " + kBase + ".txt\n")) << listing;   // stored without its directory
    EXPECT_NE(std::string::npos, listing.find("1 file")) << listing;

    // The next record opens a new file; its name is taken by the archive, so
    // it gets a distinct one, and its header shows the new serial number.
    logger.WriteRecord("DATA\ttwo\n", 101);
    EXPECT_EQ(Path(kBase + "-1.txt.part"), logger.CurrentFile());
    EXPECT_EQ(HeaderBlock("FR-0002") + kHeader + "DATA\ttwo\n", Content(kBase + "-1.txt.part"));
}

TEST_F(LoggerTest, ArchiveNamesAreTakenLiterally)
{
    // zip's own wildcards would match (and move) the neighbour.
    logger.SetDirectory(dir);
    logger.SetInstrument("st[n]*");
    logger.SetDateTime("2013-05-17", "14:30:05");
    std::ofstream(Path("stn-2013-05-17T143005.txt")) << "neighbour\n";
    logger.WriteRecord("DATA\tone\n", 100);
    logger.SetVersion("2.0.0");
    const std::string base = "st[n]*-2013-05-17T143005";
    ASSERT_TRUE(devicetest::PollUntil([&] { return !Exists(base + ".txt") && Exists(base + ".zip"); }, 20000));
    EXPECT_EQ("neighbour\n", Content("stn-2013-05-17T143005.txt"));
    std::string listing;
    ASSERT_EQ(0, RunProgramWithOutput(ProgramCommand({"/usr/bin/unzip", "-l", Path(base + ".zip")}), listing));
    EXPECT_NE(std::string::npos, listing.find("1 file")) << listing;
}

TEST_F(LoggerTest, TakenNamesAreNeverOverwritten)
{
    Ready();
    // Left by an earlier run within the same second.
    std::ofstream(Path(kBase + ".txt.part")) << "earlier part\n";
    std::ofstream(Path(kBase + "-1.txt")) << "earlier text\n";
    logger.WriteRecord("DATA\tone\n", 100);
    EXPECT_EQ(Path(kBase + "-2.txt.part"), logger.CurrentFile());

    // A finished name that appeared meanwhile is not replaced either: the
    // file keeps its ".part" ending.
    std::ofstream(Path(kBase + "-2.txt")) << "appeared\n";
    logger.Stop();
    EXPECT_EQ("earlier part\n", Content(kBase + ".txt.part"));
    EXPECT_EQ("earlier text\n", Content(kBase + "-1.txt"));
    EXPECT_EQ("appeared\n", Content(kBase + "-2.txt"));
    EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + "DATA\tone\n", Content(kBase + "-2.txt.part"));
}

TEST_F(LoggerTest, UnwritableDiskIsReportedOnceAndLoggingGoesOn)
{
    Ready();
    logger.SetDirectory(dir + "/missing");
    CoutCapture printed;
    logger.WriteRecord("DATA\tone\n", 100);
    logger.WriteRecord("DATA\ttwo\n", 101);
    EXPECT_EQ(Logger::kNoFile, logger.GetState());
    EXPECT_EQ("Unable to open data file: " + dir + "/missing/" + kBase + ".txt.part: No such file or directory\n",
              printed.str());

    // A disk that fills up.
    logger.SetDirectory(dir);
    logger.WriteRecord("DATA\tthree\n", 102);
    FakeDisk::Instance().room = 100;
    logger.WriteRecord(std::string(300, 'x') + "\n", 103);
    logger.WriteRecord("DATA\tfour\n", 104);
    EXPECT_EQ(Logger::kFailed, logger.GetState());
    const std::string report = "Unable to write data file: " + Path(kBase + ".txt.part") + ": No space left on device\n";
    const size_t first = printed.str().find(report);
    ASSERT_NE(std::string::npos, first) << printed.str();
    EXPECT_EQ(std::string::npos, printed.str().find(report, first + 1)) << printed.str();

    // Closing ends the failed state. The line cut short is gone, and
    // nothing was written after it.
    logger.Stop();
    EXPECT_EQ(Logger::kNoFile, logger.GetState());
    EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + "DATA\tthree\n", Content(kBase + ".txt"));
}

// A write that failed leaves the file failed only while the disk cannot take
// a new file: then the file is closed with its whole lines, and the next
// record, even of the same second, opens a new file beside it. The status
// update looks, and so does a retry a second after the failure.
TEST_F(LoggerTest, AFailedFileIsClosedOnceTheDiskHasRoomAndTheNextRecordOpensANewOne)
{
    struct Case {
        const char* what;
        std::function<bool(Logger&)> look;   // true once the logger looked
    } cases[] = {
        {"status update", [](Logger& l) { l.HandleTimeout(); return true; }},
        {"retry",
         [](Logger& l) {
             Later(Logger::kFirstRetryMs);
             return devicetest::PollUntil([&] { return l.GetState() != Logger::kFailed; });
         }},
    };
    for (const Case& c : cases) {
        Afresh();
        CoutCapture printed;
        logger.WriteRecord("DATA\tthree\n", 102);
        FakeDisk::Instance().room = 0;
        logger.WriteRecord("DATA\tlost\n", 102);
        ASSERT_EQ(Logger::kFailed, logger.GetState()) << c.what;
        FakeDisk::Instance().room = -1;

        ASSERT_TRUE(c.look(logger)) << c.what;
        EXPECT_EQ(Logger::kNoFile, logger.GetState()) << c.what;
        EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + "DATA\tthree\n", Content(kBase + ".txt")) << c.what;
        logger.WriteRecord("DATA\tfour\n", 102);
        EXPECT_EQ(Logger::kWriting, logger.GetState()) << c.what;
        EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + "DATA\tfour\n", Content(kBase + "-1.txt.part")) << c.what;
        EXPECT_EQ(FilledAndFollowed(), printed.str()) << c.what;
        logger.Stop();
        logger.Start();
    }
}

// One record a second, as the station merges them: once a full disk has room
// again, the next record goes into a new file, however long the disk was
// full and however far the failed file's back-off has grown. A full disk
// is asked for its room at most once a second, whatever the records' rate.
TEST_F(LoggerTest, OnceAFullDiskHasRoomTheNextRecordStartsANewFile)
{
    struct Case {
        const char* what;
        int full_seconds;   // records dropped while the disk is full
    } cases[] = {{"full for no time", 0}, {"full for 100 s", 100}};
    for (const Case& c : cases) {
        Afresh();
        CoutCapture printed;
        int32_t second = 100;
        auto record = [&] {
            logger.WriteRecord("DATA\t" + std::to_string(second) + "\n", second);
            ++second;
            Later(1000);
            devicetest::TurnLoop(1);   // the back-off's and the status update's timers
        };
        record();
        FakeDisk::Instance().room = 0;
        record();   // the disk is full
        for (int dropped = 0; dropped < c.full_seconds; ++dropped)
            record();
        FakeDisk::Instance().room = -1;
        const int32_t first_after = second;
        record();
        record();
        EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + "DATA\t100\n", Content(kBase + ".txt")) << c.what;
        EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + "DATA\t" + std::to_string(first_after) + "\nDATA\t" +
                      std::to_string(first_after + 1) + "\n",
                  Content(kBase + "-1.txt.part"))
            << c.what;
        EXPECT_EQ(FilledAndFollowed(), printed.str()) << c.what;
        logger.Stop();
        logger.Start();
    }

    // Ten records a second for five seconds on a full disk: it is asked for
    // its room once a second, with a file failed and with none open.
    Afresh();
    logger.WriteRecord("DATA\tfirst\n", 100);
    FakeDisk::Instance().room = 0;
    for (Logger::State state : {Logger::kFailed, Logger::kNoFile}) {
        if (state == Logger::kNoFile) {
            logger.Stop();
            logger.Start();
        }
        FakeDisk::Instance().room_asked = 0;
        for (int tenth = 0; tenth < 50; ++tenth) {
            logger.WriteRecord("DATA\tdropped\n", 101);
            Later(100);
        }
        EXPECT_EQ(state, logger.GetState());
        EXPECT_LE(FakeDisk::Instance().room_asked, 5) << state;
        EXPECT_GE(FakeDisk::Instance().room_asked, 4) << state;
    }
}

// A file that reaches the largest size its file system allows is finished,
// and the record that did not fit starts the next file: none is lost. A limit
// that not even a fresh file's header fits under is a failure like a full
// disk's, told once.
TEST_F(LoggerTest, AFileAtItsSizeLimitIsFinishedAndTheRecordStartsTheNext)
{
    Ready();
    CoutCapture printed;
    {
        // The header block and the column headers take 186 bytes, each
        // record 8: fourteen records fill a file.
        FileSizeLimit limit(300);
        for (int i = 10; i < 40; ++i)
            logger.WriteRecord("DATA\t" + std::to_string(i) + "\n", 100);
    }
    EXPECT_EQ(Logger::kWriting, logger.GetState());
    auto records = [](int from, int to) {
        std::string text;
        for (int i = from; i <= to; ++i)
            text += "DATA\t" + std::to_string(i) + "\n";
        return text;
    };
    EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + records(10, 23), Content(kBase + ".txt"));
    EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + records(24, 37), Content(kBase + "-1.txt"));
    EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + records(38, 39), Content(kBase + "-2.txt.part"));
    EXPECT_EQ("Logging to file: " + Path(kBase + ".txt.part") + "\n"
              "Stopped logging to file: " + Path(kBase + ".txt.part") + "\n"
              "Logging to file: " + Path(kBase + "-1.txt.part") + "\n"
              "Stopped logging to file: " + Path(kBase + "-1.txt.part") + "\n"
              "Logging to file: " + Path(kBase + "-2.txt.part") + "\n",
              printed.str());

    {
        FileSizeLimit limit(100);
        logger.WriteRecord("DATA\t40\n", 100);
        logger.WriteRecord("DATA\t41\n", 100);
    }
    EXPECT_EQ(Logger::kFailed, logger.GetState());
    EXPECT_EQ("", Content(kBase + "-3.txt.part"));
    EXPECT_EQ("Stopped logging to file: " + Path(kBase + "-2.txt.part") + "\n"
              "Logging to file: " + Path(kBase + "-3.txt.part") + "\n"
              "Unable to write data file: " + Path(kBase + "-3.txt.part") + ": File too large\n",
              printed.str().substr(printed.str().find("Stopped logging to file: " + Path(kBase + "-2.txt.part"))));
}

// A record looks at its file at most once a second: four records a second,
// the file removed just before a look loses none of them, just after one
// loses the three records until the next look. The record that finds the
// name gone starts the new file.
TEST_F(LoggerTest, ARemovedFileIsGivenUpByTheRecordsWithinASecond)
{
    struct Case {
        const char* what;
        int removed_after;   // records after the one that opened the file
        int lost;
    } cases[] = {{"removed just before a look", 3, 0}, {"removed just after a look", 4, 3}};
    const std::string part = kBase + ".txt.part";
    for (const Case& c : cases) {
        Afresh();
        CoutCapture printed;
        int record = 0;
        auto write = [&] {
            logger.WriteRecord("DATA\t" + std::to_string(record++) + "\n", 100);
            Later(250);
        };
        for (int i = 0; i <= c.removed_after; ++i)
            write();
        fs::remove(Path(part));
        const int first_after = record;
        for (int i = 0; i < 8; ++i)
            write();

        std::string kept;
        for (int i = first_after + c.lost; i < record; ++i)
            kept += "DATA\t" + std::to_string(i) + "\n";
        EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + kept, Content(part)) << c.what;
        EXPECT_EQ("Logging to file: " + Path(part) + "\n"
                  "Data file removed while open: " + Path(part) + "\n"
                  "Logging to file: " + Path(part) + "\n",
                  printed.str())
            << c.what;
        logger.Stop();
        logger.Start();
    }
}

// The data directory stands for the disk mounted on it. Once it is no longer
// on that disk (the disk unmounted by someone else, the bare mount point left
// behind), the logger says so once, lets go of it and writes nothing there;
// the file it had open stays on the disk as it was.
TEST_F(LoggerTest, ADirectoryNoLongerOnItsDiskIsLetGo)
{
    char pattern[] = "/dev/shm/fieldrec-bare-XXXXXX";
    const std::string bare = mkdtemp(pattern);
    struct stat on_disk, board;
    ASSERT_EQ(0, stat(dir.c_str(), &on_disk));
    ASSERT_EQ(0, stat(bare.c_str(), &board));
    ASSERT_NE(on_disk.st_dev, board.st_dev) << "the bare directory must be on another file system";
    const std::string data = Path("data");
    int lost = 0;
    logger.SetDiskLostHandler([&] { ++lost; });

    struct Case {
        const char* what;
        bool file_open;
        std::function<void(Logger&)> look;
    } cases[] = {
        {"file open, the next record", true,
         [](Logger& l) {
             Later(Logger::kLookMs);
             l.WriteRecord("DATA\tnowhere\n", 100);
         }},
        {"no file, the next record", false, [](Logger& l) { l.WriteRecord("DATA\tnowhere\n", 100); }},
        {"file open, the status update", true, [](Logger& l) { l.HandleTimeout(); }},
        {"no file, the status update", false, [](Logger& l) { l.HandleTimeout(); }},
    };
    for (const Case& c : cases) {
        fs::remove_all(data);
        fs::remove_all(Path("gone"));
        fs::create_directory(data);
        Ready();
        logger.SetDirectory(data);
        lost = 0;
        if (c.file_open)
            logger.WriteRecord("DATA\tone\n", 100);
        // The disk goes; its mount point shows the board's own directory.
        fs::rename(data, Path("gone"));
        fs::create_directory_symlink(bare, data);
        CoutCapture printed;
        c.look(logger);
        logger.WriteRecord("DATA\tnowhere\n", 101);

        EXPECT_EQ(1, lost) << c.what;
        EXPECT_EQ(Logger::kNoDirectory, logger.GetState()) << c.what;
        EXPECT_EQ(0.0f, logger.GetCapacity()) << c.what;
        EXPECT_TRUE(fs::is_empty(bare)) << c.what;
        const std::string told = "USB disk no longer mounted: \"" + data + "\"\n";
        if (c.file_open) {
            EXPECT_EQ(told + "Stopped logging to file: " + data + "/" + kBase + ".txt.part\n", printed.str()) << c.what;
            EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + "DATA\tone\n", Content("gone/" + kBase + ".txt.part"))
                << c.what;
        } else {
            EXPECT_EQ(told, printed.str()) << c.what;
            EXPECT_TRUE(fs::is_empty(Path("gone"))) << c.what;
        }
        fs::remove(data);
    }
    fs::remove_all(bare);
}

// A file that someone removed, moved or replaced while it was open is given
// up at the status update, with one line; the next record opens a new file.
// What now stands under the old name is not touched.
TEST_F(LoggerTest, AFileNoLongerUnderItsNameIsGivenUpAtTheStatusUpdate)
{
    const std::string part = kBase + ".txt.part";
    const std::string first = HeaderBlock("FR-0001") + kHeader + "DATA\tone\n";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> meddle;   // given the open file's path
        bool lost;
        std::string next;   // the file the next record goes into
        std::string other;  // a file left as it was, with its content
        std::string other_content;
    } cases[] = {
        {"left alone", [](const std::string&) {}, false, part, "", ""},
        {"removed", [](const std::string& path) { fs::remove(path); }, true, part, "", ""},
        {"moved away", [&](const std::string& path) { fs::rename(path, Path("kept.txt")); }, true, part, "kept.txt",
         first},
        {"replaced",
         [](const std::string& path) {
             fs::remove(path);
             std::ofstream(path) << "someone else's\n";
         },
         true, kBase + "-1.txt.part", part, "someone else's\n"},
    };
    for (const Case& c : cases) {
        Afresh();
        logger.WriteRecord("DATA\tone\n", 100);
        c.meddle(Path(part));
        CoutCapture printed;
        logger.HandleTimeout();
        logger.WriteRecord("DATA\ttwo\n", 101);
        EXPECT_EQ(Path(c.next), logger.CurrentFile()) << c.what;
        if (c.lost) {
            EXPECT_EQ("Data file removed while open: " + Path(part) + "\n" + "Logging to file: " + Path(c.next) + "\n",
                      printed.str())
                << c.what;
            EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + "DATA\ttwo\n", Content(c.next)) << c.what;
        } else {
            EXPECT_EQ("", printed.str()) << c.what;
            EXPECT_EQ(first + "DATA\ttwo\n", Content(c.next)) << c.what;
        }
        if (!c.other.empty()) {
            EXPECT_EQ(c.other_content, Content(c.other)) << c.what;
        }
        logger.Stop();
        logger.Start();
    }

    // Closed before the status update noticed: the other file keeps its name.
    fs::remove_all(dir);
    fs::create_directory(dir);
    logger.WriteRecord("DATA\tone\n", 100);
    fs::remove(Path(part));
    std::ofstream(Path(part)) << "someone else's\n";
    logger.Stop();
    EXPECT_EQ("someone else's\n", Content(part));
    EXPECT_FALSE(Exists(kBase + ".txt"));
}

TEST_F(LoggerTest, CapacityAndFreeSpaceFollowTheDisk)
{
    EXPECT_EQ(0.0f, logger.GetCapacity());
    logger.SetDirectory(dir);
    EXPECT_GT(logger.GetCapacity(), 0.0f);
    EXPECT_GT(logger.GetFreeSpace(), 0.0f);
    EXPECT_LE(logger.GetFreeSpace(), logger.GetCapacity());

    // Between the minute's refreshes each write counts against the free space.
    Ready();
    const float before = logger.GetFreeSpace();
    logger.WriteRecord(std::string(1 << 20, 'x') + "\n", 100);
    EXPECT_LT(logger.GetFreeSpace(), before);

    logger.ClearDirectory();
    EXPECT_EQ(0.0f, logger.GetCapacity());
    EXPECT_EQ(0.0f, logger.GetFreeSpace());
    EXPECT_EQ(Logger::kNoDirectory, logger.GetState());

    // The refresh runs on the loop's timer, every minute.
    EXPECT_TRUE(logger.IsArmed());
}

TEST(LoggerSplitTest, NextBoundary)
{
    EXPECT_EQ(120, Logger::NextSplitTime(100, 60));
    EXPECT_EQ(180, Logger::NextSplitTime(120, 60));
    EXPECT_EQ(0, Logger::NextSplitTime(100, 0));
}

}  // namespace
