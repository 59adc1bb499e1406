// The data-file logger on a temporary directory, with the real zip for the
// archives and a pty standing in for the eject button's lamp.
#include "logger.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include "runprogram.h"
#include "usbbuttondevice.h"

namespace {

namespace fs = std::filesystem;

const std::string kHeader = "DATAH\tDATE\tCHK\nDATADIAGH\tNO_GPS\n";
const std::string kBase = "STN-0001-2013-05-17T143005";

std::string HeaderBlock(const std::string& serial, const std::string& time = "14:30:05")
{
    return "Model:\tGPS Logger\nFile Type:\t2\nInstrument:\tSTN-0001\nSerial Number:\t" + serial +
           "\nSoftware Version:\t1.0.0\nTimestamp:\t2013-05-17 " + time + "\nTimezone:\tEurope/Zurich\n";
}

// Writes past the limit fail as on a full disk (without the signal), for the
// life of the object.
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

class LoggerTest : public ::testing::Test {
protected:
    LoggerTest() : button(lamp.SlavePath()), logger(&button, "Europe/Zurich", false)
    {
        lamp.MakeRaw();
        char pattern[] = "/tmp/fieldrec-logger-XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~LoggerTest() override { fs::remove_all(dir); }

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

    // A full disk: the file size limit fails the writes the same way.
    logger.SetDirectory(dir);
    {
        FileSizeLimit limit(200);
        logger.WriteRecord("DATA\tthree\n", 102);
        logger.WriteRecord(std::string(300, 'x') + "\n", 103);
        logger.WriteRecord("DATA\tfour\n", 104);
    }
    EXPECT_EQ(Logger::kFailed, logger.GetState());
    const std::string report = "Unable to write data file: " + Path(kBase + ".txt.part") + ": File too large\n";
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
        {"retry", [](Logger& l) { return devicetest::PollUntil([&] { return l.GetState() != Logger::kFailed; }); }},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir);
        fs::create_directory(dir);
        Ready();
        CoutCapture printed;
        {
            FileSizeLimit limit(200);
            logger.WriteRecord("DATA\tthree\n", 102);
            logger.WriteRecord(std::string(300, 'x') + "\n", 102);
        }
        ASSERT_EQ(Logger::kFailed, logger.GetState()) << c.what;

        ASSERT_TRUE(c.look(logger)) << c.what;
        EXPECT_EQ(Logger::kNoFile, logger.GetState()) << c.what;
        EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + "DATA\tthree\n", Content(kBase + ".txt")) << c.what;
        logger.WriteRecord("DATA\tfour\n", 102);
        EXPECT_EQ(Logger::kWriting, logger.GetState()) << c.what;
        EXPECT_EQ(HeaderBlock("FR-0001") + kHeader + "DATA\tfour\n", Content(kBase + "-1.txt.part")) << c.what;
        EXPECT_EQ("Logging to file: " + Path(kBase + ".txt.part") + "\n"
                  "Unable to write data file: " + Path(kBase + ".txt.part") + ": File too large\n"
                  "Stopped logging to file: " + Path(kBase + ".txt.part") + "\n"
                  "Logging to file: " + Path(kBase + "-1.txt.part") + "\n",
                  printed.str())
            << c.what;
        logger.Stop();
        logger.Start();
    }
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
        fs::remove_all(dir);
        fs::create_directory(dir);
        Ready();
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
