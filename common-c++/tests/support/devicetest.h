// Test helpers for device code: a pty pair whose master the test drives, a
// bounded loop runner, and the escaped form of device streams kept in
// tests/data files.
#ifndef COMMON_TESTS_SUPPORT_DEVICETEST_H
#define COMMON_TESTS_SUPPORT_DEVICETEST_H

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "pollprocessor.h"

namespace devicetest {

inline void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A pty pair. The test keeps one slave descriptor of its own open, so the
// master does not see a hang-up while the code under test reopens the slave.
class PtyPair {
public:
    PtyPair()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        Check(master_ >= 0, "posix_openpt");
        Check(::grantpt(master_) == 0 && ::unlockpt(master_) == 0, "grantpt/unlockpt");
        char name[128];
        Check(::ptsname_r(master_, name, sizeof name) == 0, "ptsname_r");
        slave_path_ = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        Check(slave_ >= 0, "open slave");
        Check(::fcntl(master_, F_SETFL, O_NONBLOCK) == 0, "fcntl");
    }
    ~PtyPair()
    {
        CloseMaster();
        if (slave_ >= 0)
            ::close(slave_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const { return slave_path_; }
    int Master() const { return master_; }
    int Slave() const { return slave_; }

    // Raw mode on the slave, as the station's device set-up leaves it.
    void MakeRaw()
    {
        struct termios settings;
        Check(::tcgetattr(slave_, &settings) == 0, "tcgetattr");
        ::cfmakeraw(&settings);
        Check(::tcsetattr(slave_, TCSANOW, &settings) == 0, "tcsetattr");
    }

    struct termios SlaveSettings() const
    {
        struct termios settings;
        Check(::tcgetattr(slave_, &settings) == 0, "tcgetattr");
        return settings;
    }

    // Writes all bytes to the master, waiting (bounded) while it is full.
    void Send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (count > 0) {
                done += static_cast<size_t>(count);
                continue;
            }
            Check(count < 0 && errno == EAGAIN, "write to pty master");
            struct pollfd entry = {master_, POLLOUT, 0};
            Check(::poll(&entry, 1, 10000) == 1, "pty master stays full");
        }
    }

    // What the device side has written so far, without waiting.
    std::string Received()
    {
        std::string bytes;
        char buffer[512];
        ssize_t count;
        while ((count = ::read(master_, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<size_t>(count));
        return bytes;
    }

    void CloseMaster()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

// A device path of the test's own: a symbolic link in a fresh directory that
// can be pointed at another device, as a device that comes back under its
// old name after it hung up.
class DeviceLink {
public:
    DeviceLink()
    {
        char dir[] = "/tmp/devicelink-XXXXXX";
        Check(::mkdtemp(dir) != nullptr, "mkdtemp");
        dir_ = dir;
        path_ = dir_ + "/device";
    }
    ~DeviceLink()
    {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    const std::string& Path() const { return path_; }
    // Replaces the link at once (a rename), so no open finds it missing.
    void PointTo(const std::string& device)
    {
        const std::string next = dir_ + "/next";
        Check(::symlink(device.c_str(), next.c_str()) == 0, "symlink");
        Check(::rename(next.c_str(), path_.c_str()) == 0, "rename");
    }
    // The device is gone: opening the path fails.
    void Remove() { ::unlink(path_.c_str()); }

private:
    std::string dir_;
    std::string path_;
};

// Turns the event loop until done() holds or a minute passed (a bound, not a
// measurement: what is awaited may be a device opened again after a wait of
// 2 s, on a machine busy with other work); returns done().
inline bool PollUntil(const std::function<bool()>& done, int limit_ms = 60000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        PollProcessor::Instance()->Poll(50);
    }
    return true;
}

// A device that loses its pty twice (the master closes), as a cable pulled
// twice: the link points at a fresh raw pty before each loss, so the device
// is opened again on it.
class PtyThatGoesTwice {
public:
    PtyThatGoesTwice()
    {
        for (PtyPair& pty : ptys_)
            pty.MakeRaw();
        link_.PointTo(ptys_[0].SlavePath());
    }
    const std::string& Path() const { return link_.Path(); }

    // `between` runs once the device is open after the first loss, with the
    // pty it is on. False when the device was not closed or opened again in
    // time, or `between` failed.
    template <class Device>
    bool LoseTwice(Device& device, const std::function<bool(PtyPair&)>& between)
    {
        for (int loss = 0; loss < 2; ++loss) {
            link_.PointTo(ptys_[loss + 1].SlavePath());
            ptys_[loss].CloseMaster();
            if (!PollUntil([&] { return !device.IsOpen(); }) || !PollUntil([&] { return device.IsOpen(); }))
                return false;
            if (loss == 0 && !between(ptys_[1]))
                return false;
        }
        return true;
    }

private:
    PtyPair ptys_[3];
    DeviceLink link_;
};

// A fixed number of loop turns, for checks that something happens only once
// (a hang-up is seen at the first turn after it).
inline void TurnLoop(int turns = 50)
{
    for (int turn = 0; turn < turns; ++turn)
        PollProcessor::Instance()->Poll(10);
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of a text, without their line breaks.
inline std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The tab-separated words of a data line, its final line feed dropped.
inline std::vector<std::string> TabFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line.empty() || line.back() != '\n' ? line : line.substr(0, line.size() - 1));
    std::string field;
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

// A device stream written readably: "<STX>", "<ETX>", "<CR>", "<LF>" and
// "<xHH>" stand for their bytes; the file's own line breaks and lines
// starting with '#' are not part of the stream.
inline std::string DecodeStream(const std::string& text)
{
    std::string bytes;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '#')
            continue;
        for (size_t i = 0; i < line.size();) {
            const size_t close = line[i] == '<' ? line.find('>', i) : std::string::npos;
            const std::string token = close == std::string::npos ? "" : line.substr(i + 1, close - i - 1);
            char byte = 0;
            if (token == "STX")
                byte = 0x02;
            else if (token == "ETX")
                byte = 0x03;
            else if (token == "CR")
                byte = '\r';
            else if (token == "LF")
                byte = '\n';
            else if (token.size() == 3 && token[0] == 'x')
                byte = static_cast<char>(std::strtol(token.c_str() + 1, nullptr, 16));
            else {
                bytes.push_back(line[i++]);
                continue;
            }
            bytes.push_back(byte);
            i = close + 1;
        }
    }
    return bytes;
}

}  // namespace devicetest

#endif
