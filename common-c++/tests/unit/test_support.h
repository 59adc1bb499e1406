// Helpers shared by the library's unit tests.
#ifndef COMMON_TESTS_TEST_SUPPORT_H
#define COMMON_TESTS_TEST_SUPPORT_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

// Runs `action` and expects it to throw an `Error` whose text is `text`.
template <typename Error, typename Action>
void ExpectError(const std::string& text, Action action)
{
    try {
        action();
        ADD_FAILURE() << "no error; expected: " << text;
    } catch (const Error& e) {
        EXPECT_EQ(text, e.what());
    }
}

// A private directory under /tmp for one test, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/station-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

    // Writes a file below the directory and returns its path.
    std::string Write(const std::string& name, const std::string& content) const
    {
        std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::string path_;
};

#endif
