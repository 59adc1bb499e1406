// Helpers for tests of code that reads and replaces system files or follows
// the local time zone.
#ifndef COMMON_TESTS_TEST_SYSTEM_H
#define COMMON_TESTS_TEST_SYSTEM_H

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

#include "test_support.h"

// A private temporary directory with the file operations the tests need.
class TestDir : public TempDir {
public:
    std::string Path(const std::string& relative = "") const
    {
        return relative.empty() ? path() : path() + "/" + relative;
    }
    // Creates the parent directories as needed.
    void Write(const std::string& relative, const std::string& content) const
    {
        std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
        std::ofstream(Path(relative), std::ios::binary | std::ios::trunc) << content;
    }
    std::string Read(const std::string& relative) const
    {
        std::ifstream in(Path(relative), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }
    bool Exists(const std::string& relative) const
    {
        struct stat info;
        return lstat(Path(relative).c_str(), &info) == 0;
    }
    bool IsSymlink(const std::string& relative) const
    {
        struct stat info;
        return lstat(Path(relative).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    }
    std::string LinkTarget(const std::string& relative) const
    {
        std::error_code error;
        return std::filesystem::read_symlink(Path(relative), error).string();
    }
    mode_t Mode(const std::string& relative) const
    {
        struct stat info;
        return lstat(Path(relative).c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }
    void MakeDir(const std::string& relative) const
    {
        std::filesystem::create_directories(Path(relative));
    }
    void Symlink(const std::string& target, const std::string& relative) const
    {
        std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
        std::filesystem::create_symlink(target, Path(relative));
    }
    // The sorted names of the directory's entries, for spotting stray files.
    std::string Listing(const std::string& relative = "") const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(Path(relative)))
            names.insert(entry.path().filename().string());
        std::string listing;
        for (const std::string& name : names)
            listing += name + " ";
        return listing;
    }

};

// Local time under a fixed zone rule for one scope, whatever the machine's
// zone is.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* zone)
    {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTZ()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTZ(const ScopedTZ&) = delete;
    ScopedTZ& operator=(const ScopedTZ&) = delete;

private:
    bool had_;
    std::string old_;
};

#endif
