// Devices that fail on the sandbox board, as a board meets it: serial ports
// that hang up, a PPS device whose read fails, a button that hangs up, and
// garbage on the devices. The daemon closes what failed and opens it again,
// so the data lines come back, and garbage costs a few lines of log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "devices.h"
#include "support/daemonside.h"
#include "lineclient.h"
#include "player_lines.h"
#include "program.h"
#include "records.h"

namespace {

const char kProgram[] = STATION_BINARY_DIR "/fieldrec/fieldrec";
constexpr int kPort = 50111;

// 2024-06-15 12:34:56 UTC, and the position of that second.
const std::string kTime = "$GPRMC,123456.00,A,1929.459,S,02410.381,E,74.00,16.78,150624,0.0,E,A*26\r\n";
const std::string kPosition = "$GPGGA,123456.00,1929.439,S,02410.387,E,1,04,2.8,100.00,M,-33.9,M,,0000*6b\r\n";
const std::string kGPSLine =
    "DATAGPS\t1718454896\t0\t128\t-19.49065\t24.1731166667\t100\t4\t2.8\t-33.9\t38.0689\t16.78\t136";
// The last of the Garmin set-up the daemon sends.
const std::string kSetupEnd = "$PGRMC,,,,,,,,,,8,,2,0\r\n";

const std::string kFrame = "\x02Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00,\x03" "11\r\n";
const std::string kSonicLine = "DATASONIC\t0\t0.013\t0.048\t0.008\t346.66\t25.19\t0\t0\t0\t0\t0\t058";

size_t Descriptors(pid_t pid)
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Resident memory in KiB.
long Resident(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The line rate the pty's slave has now.
speed_t Rate(const harness::PtyMaster& master)
{
    struct termios settings;
    return tcgetattr(master.fd(), &settings) == 0 ? cfgetospeed(&settings) : B0;
}

class DeviceFaults : public testing::Test {
protected:
    DeviceFaults() : gps(harness::PtyMaster::Attach("/dev/ttyO2")), sonic(harness::PtyMaster::Attach("/dev/ttyO4"))
    {
        gps.Flush();
        sonic.Flush();
    }

    void Stop(harness::Program& daemon)
    {
        daemon.Signal(SIGINT);
        const auto status = daemon.Wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->Success()) << status->ToString() << daemon.Output();
    }

    harness::PtyMaster gps;
    harness::PtyMaster sonic;
};

}  // namespace

// Both serial ports hang up, twice: each time the daemon closes them, opens
// them again a second later, sets the GPS receiver up afresh and the sonic
// port's rate again, and the data lines come back. Nothing is left open.
TEST_F(DeviceFaults, SerialPortsThatHangUpComeBackWithTheirDataLines)
{
    harness::Program daemon(kProgram, {});
    ASSERT_TRUE(gps.ReadThrough(kSetupEnd)) << daemon.Output();
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
    harness::LineClient client("::1", kPort);
    ASSERT_TRUE(client.ReadLineStartingWith("DATACH4H"));
    gps.Write(kTime + kPosition);
    EXPECT_EQ(kGPSLine, client.ReadLineStartingWith("DATAGPS\t").value_or("none"));
    sonic.Write(kFrame);
    EXPECT_EQ(kSonicLine, client.ReadLineStartingWith("DATASONIC\t").value_or("none"));
    const size_t descriptors = daemonside::StartedDescriptors(daemon.pid());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        gps.HangUp();
        sonic.HangUp();
        // The receiver is set up again on the port that came back; the
        // anemometer's port gets its rate again.
        const auto setup = gps.ReadThrough(kSetupEnd);
        ASSERT_TRUE(setup) << daemon.Output();
        EXPECT_EQ("$PGRMO,GPRMC,1\r\n", setup->substr(0, 16));
        ASSERT_TRUE(harness::WaitUntil([&] { return Rate(sonic) == B57600; })) << daemon.Output();

        gps.Write(kTime + kPosition);
        EXPECT_EQ(kGPSLine, client.ReadLineStartingWith("DATAGPS\t").value_or("none")) << daemon.Output();
        sonic.Write(kFrame);
        EXPECT_EQ(kSonicLine, client.ReadLineStartingWith("DATASONIC\t").value_or("none")) << daemon.Output();
        EXPECT_EQ(descriptors, Descriptors(daemon.pid()));
    }
    Stop(daemon);

    // Said once each; the second time within the minute only as a count.
    // The ports had delivered records in between: the second wait is as
    // short as the first.
    const std::string output = daemon.Output();
    for (const std::string device : {"GPSDevice: /dev/ttyO2", "SonicDevice: /dev/ttyO4"}) {
        const std::string lost = device + ": hang-up; closed, opened again in ";
        const std::string back = device + ": open again";
        EXPECT_EQ(1u, Count(output, lost + "1 s\n")) << output;
        EXPECT_EQ(1u, Count(output, lost + "1 s (repeated 1 more time)\n")) << output;
        EXPECT_EQ(1u, Count(output, back + "\n")) << output;
        EXPECT_EQ(1u, Count(output, back + " (repeated 1 more time)\n")) << output;
    }
}

namespace {

// Puts a file of the test's own in place of a device node of the sandbox for
// a while, and the node back at the end.
class DeviceStandIn {
public:
    DeviceStandIn(const std::string& device, const std::string& target)
        : device_(device), aside_(device + ".aside")
    {
        if (std::rename(device_.c_str(), aside_.c_str()) != 0 || ::symlink(target.c_str(), device_.c_str()) != 0)
            throw std::runtime_error("cannot stand in for " + device_ + ": " + std::strerror(errno));
    }
    ~DeviceStandIn() { Restore(); }

    void Restore()
    {
        if (restored_)
            return;
        restored_ = true;
        ::unlink(device_.c_str());
        std::rename(aside_.c_str(), device_.c_str());
    }

private:
    std::string device_;
    std::string aside_;
    bool restored_ = false;
};

}  // namespace

// A PPS device whose reads fail (reading the daemon's own memory at its start
// fails with EIO, as a broken device does) and a button that hangs up: both
// are closed and opened again, the button's lamp shows the disk's state
// again, and pulses and presses come through.
TEST_F(DeviceFaults, PPSAndButtonComeBackAfterAReadErrorOrAHangUp)
{
    harness::PtyMaster button = harness::PtyMaster::Attach("/dev/usb_btn");
    button.Flush();
    DeviceStandIn broken("/dev/nivar-pps", "/proc/self/mem");
    harness::Program daemon(kProgram, {"-d"});
    ASSERT_TRUE(daemon.WaitForOutput("PPSDevice: /dev/nivar-pps: read failed: Input/output error; closed, opened "
                                     "again in 1 s\n"))
        << daemon.Output();
    broken.Restore();
    harness::PpsFifo pps;
    pps.WritePulse(1718454896, 0);
    EXPECT_TRUE(daemon.WaitForOutput("PPS: 1718454896.000000000\n")) << daemon.Output();

    // The lamp shows 'N' at start: no disk in this test.
    EXPECT_EQ("N", button.ReadCount(1).value_or("none"));
    button.HangUp();
    ASSERT_TRUE(daemon.WaitForOutput("UsbButtonDevice: /dev/usb_btn: end of file; closed, opened again in 1 s\n"))
        << daemon.Output();
    EXPECT_EQ("N", button.ReadCount(1).value_or("none")) << daemon.Output();
    button.Write("D");
    EXPECT_TRUE(daemon.WaitForOutput("Got USB eject button press.\n")) << daemon.Output();
    Stop(daemon);
}

namespace {

// Bytes of no meaning, the same every run.
std::string Garbage(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

}  // namespace

// 1.26 MB of garbage on the PPS device, and lines that never end on both
// serial ports: each kind of trouble is said once, and counted at the end;
// the station keeps measuring.
TEST_F(DeviceFaults, GarbageCostsAFewLinesOfLogAndTheStationGoesOn)
{
    const std::string garbage = Garbage(1260000);
    size_t bad = 0;
    int32_t first = 0, last = 0;
    for (size_t at = 0; at + 8 <= garbage.size(); at += 8) {
        int32_t nanoseconds;
        std::memcpy(&nanoseconds, garbage.data() + at + 4, sizeof nanoseconds);
        if (nanoseconds >= 0 && nanoseconds <= 999999999)
            continue;
        if (bad++ == 0)
            first = nanoseconds;
        last = nanoseconds;
    }
    ASSERT_GT(bad, 100000u);

    harness::PpsFifo pps;
    harness::Program daemon(kProgram, {});
    ASSERT_TRUE(gps.ReadThrough(kSetupEnd)) << daemon.Output();
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
    harness::LineClient client("::1", kPort);
    ASSERT_TRUE(client.ReadLineStartingWith("DATACH4H"));
    [[maybe_unused]] const long resident = Resident(daemon.pid());

    pps.WriteRaw(garbage);
    std::string long_lines;
    for (int i = 0; i < 50; ++i)
        long_lines += std::string(2000, 'x') + "\r";
    gps.Write(long_lines);
    sonic.Write(long_lines);
    ASSERT_TRUE(harness::WaitUntil([&] { return pps.Pending() == 0; })) << pps.Pending();
#ifndef __SANITIZE_ADDRESS__
    // Garbage passes through; nothing of it is kept. (A sanitizer build keeps
    // freed memory aside for a while, so there the figure says nothing.)
    EXPECT_LT(Resident(daemon.pid()) - resident, 1024) << resident;
#endif
    gps.Write(kTime + kPosition);
    EXPECT_EQ(kGPSLine, client.ReadLineStartingWith("DATAGPS\t").value_or("none")) << daemon.Output();
    sonic.Write(kFrame);
    EXPECT_EQ(kSonicLine, client.ReadLineStartingWith("DATASONIC\t").value_or("none")) << daemon.Output();
    Stop(daemon);

    const std::string output = daemon.Output();
    const std::string pulse = "PPSDevice: /dev/nivar-pps: pulse record with nanoseconds ";
    EXPECT_EQ(1u, Count(output, pulse + std::to_string(first) + " dropped\n")) << output.substr(0, 2000);
    EXPECT_EQ(1u, Count(output, pulse + std::to_string(last) + " dropped (repeated " + std::to_string(bad - 1) +
                                    " more times)\n"))
        << output.substr(0, 2000);
    EXPECT_EQ(2u, Count(output, "PPSDevice"));
    for (const std::string device : {"GPSDevice: /dev/ttyO2", "SonicDevice: /dev/ttyO4"}) {
        const std::string dropped = device + ": line longer than 1024 bytes dropped";
        EXPECT_EQ(1u, Count(output, dropped + "\n")) << output.substr(0, 2000);
        EXPECT_EQ(1u, Count(output, dropped + " (repeated 49 more times)\n")) << output.substr(0, 2000);
    }
    EXPECT_LT(Count(output, "\n"), 20u) << output.substr(0, 2000);
}

namespace {

// A disk in the slot, not yet mounted: the daemon mounts it at start.
class UsbDiskIn {
public:
    UsbDiskIn()
    {
        ::umount2(kDataDir, MNT_DETACH);
        std::filesystem::create_directories(harness::SandboxSetting(harness::kUsbDiskDirEnv));
    }
    ~UsbDiskIn() { ::umount2(kDataDir, MNT_DETACH); }

private:
    static constexpr const char* kDataDir = "/home/nivar/data";
};

}  // namespace

// A port and the button that hang up as soon as they are open, again and
// again: the waits before each is opened again double (1, 2, 4, 8 s), so in
// 12 s each is opened about three times, not every second. Each open shows
// on the device: the receiver gets its set-up, the lamp its state.
TEST_F(DeviceFaults, DevicesThatFailAtOnceAreOpenedAgainLessAndLessOften)
{
    harness::PtyMaster button = harness::PtyMaster::Attach("/dev/usb_btn");
    button.Flush();
    const UsbDiskIn disk;
    harness::Program daemon(kProgram, {});
    ASSERT_TRUE(gps.ReadThrough(kSetupEnd)) << daemon.Output();
    ASSERT_TRUE(button.ReadThrough("NY")) << daemon.Output();
    gps.HangUp();
    button.HangUp();

    int gps_opens = 0;
    int button_opens = 0;
    const harness::Deadline window(std::chrono::seconds(12));
    while (!window.Expired()) {
        if (gps.ReadThrough(kSetupEnd, std::chrono::milliseconds(10))) {
            ++gps_opens;
            gps.HangUp();
        }
        if (button.ReadCount(1, std::chrono::milliseconds(10))) {
            ++button_opens;
            button.HangUp();
        }
    }
    EXPECT_GE(gps_opens, 2) << daemon.Output();
    EXPECT_LE(gps_opens, 4) << daemon.Output();
    EXPECT_GE(button_opens, 2) << daemon.Output();
    EXPECT_LE(button_opens, 4) << daemon.Output();
    Stop(daemon);

    // Said once; the count at the end carries the wait reached.
    const std::string output = daemon.Output();
    const std::string lost = "GPSDevice: /dev/ttyO2: hang-up; closed, opened again in ";
    EXPECT_EQ(1u, Count(output, lost + "1 s\n")) << output;
    EXPECT_EQ(1u, Count(output, lost + std::to_string(1 << gps_opens) + " s (repeated " + std::to_string(gps_opens) +
                                    (gps_opens == 1 ? " more time)\n" : " more times)\n")))
        << output;
    EXPECT_EQ(1u, Count(output, "GPSDevice: /dev/ttyO2: open again\n")) << output;
}

// 100 kB of garbage on the button's device while the disk is mounted: the
// first 'D' ejects the disk; the rest find it gone and do no harm. The
// presses cost a line and a count, not a line each.
TEST_F(DeviceFaults, GarbageOnTheButtonCostsALineAndOneEject)
{
    const UsbDiskIn disk;
    harness::PtyMaster button = harness::PtyMaster::Attach("/dev/usb_btn");
    button.Flush();
    harness::Program daemon(kProgram, {});
    ASSERT_TRUE(daemon.WaitForOutput("fieldrec: successfully mounted USB disk.\n")) << daemon.Output();
    ASSERT_TRUE(button.ReadThrough("NY")) << daemon.Output();

    const std::string garbage = Garbage(100000);
    const auto presses = std::count(garbage.begin(), garbage.end(), 'D');
    ASSERT_GT(presses, 300);
    button.Write(garbage);
    // Everything sent has been read by the daemon.
    const int device = ::open("/dev/usb_btn", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(device, 0) << std::strerror(errno);
    EXPECT_TRUE(harness::WaitUntil([&] {
        int pending = -1;
        return ::ioctl(device, FIONREAD, &pending) == 0 && pending == 0;
    }));
    ::close(device);
    EXPECT_EQ("N", button.ReadCount(1).value_or("none")) << daemon.Output();
    Stop(daemon);

    const std::string output = daemon.Output();
    size_t umounts = 0;
    for (const harness::ShimCall& call : harness::ReadShimCalls())
        umounts += call.call == "umount" && call.Get("pid") == std::to_string(daemon.pid());
    EXPECT_EQ(1u, umounts);
    EXPECT_EQ(1u, Count(output, "Got USB eject button press.\n")) << output.substr(0, 2000);
    // The pty may still hold the last bytes when the daemon stops, so the
    // count it gives is at most one for every press after the first.
    const std::string repeated = "Got USB eject button press. (repeated ";
    const size_t at = output.find(repeated);
    ASSERT_NE(std::string::npos, at) << output.substr(0, 2000);
    EXPECT_EQ(1u, Count(output, repeated)) << output.substr(0, 2000);
    const long more = std::strtol(output.c_str() + at + repeated.size(), nullptr, 10);
    EXPECT_GE(more, presses / 2) << output.substr(0, 2000);
    EXPECT_LE(more, presses - 1) << output.substr(0, 2000);
    EXPECT_EQ(at + repeated.size() + std::to_string(more).size(), output.find(" more times)\n", at))
        << output.substr(0, 2000);
    EXPECT_LT(Count(output, "\n"), 20u) << output.substr(0, 2000);
}

namespace {

// The instruments as a board has them while they work: the anemometer sends
// a frame every 50 ms, numbered in its first analog value; the receiver its
// time and position for every second of the real clock. Writes that the pty
// does not take while the port is closed are dropped, as a device's are.
class Instruments {
public:
    Instruments(const harness::PtyMaster& gps, const harness::PtyMaster& sonic)
        : gps_(gps.fd()), sonic_(sonic.fd()), thread_([this] { Play(); })
    {
    }
    ~Instruments()
    {
        stop_ = true;
        thread_.join();
    }

    // The number of the last frame, and the last second, written so far.
    long Frame() const { return frame_; }
    long Second() const { return second_; }

private:
    void Play()
    {
        auto tick = std::chrono::steady_clock::now();
        time_t second = 0;
        for (long frame = 1; !stop_; ++frame) {
            char line[256];
            const std::string body = "Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00," + std::to_string(frame) + ",";
            const int length = player_sonic_frame(line, sizeof line, body.c_str());
            [[maybe_unused]] ssize_t written = ::write(sonic_, line, length);
            frame_ = frame;
            const time_t now = std::time(nullptr);
            if (now != second) {
                second = now;
                player_sample sample;
                player_sample_at(0, &sample);
                std::string sentences;
                player_gps_rmc(line, sizeof line, now, &sample);
                sentences += line;
                player_gps_gga(line, sizeof line, now, &sample);
                sentences += line;
                written = ::write(gps_, sentences.data(), sentences.size());
                second_ = now;
            }
            tick += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(tick);
        }
    }

    int gps_;
    int sonic_;
    std::atomic<bool> stop_{false};
    std::atomic<long> frame_{0};
    std::atomic<long> second_{0};
    std::thread thread_;
};

// One field of a tab-separated line, as a number.
long Field(const std::string& line, int index)
{
    size_t at = 0;
    for (int i = 0; i < index && at != std::string::npos; ++i)
        at = line.find('\t', at + 1);
    return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + 1, nullptr, 10);
}

}  // namespace

// Both ports hang up again and again while the instruments deliver valid
// records, a few seconds apart and also at once after the records came back:
// a port that delivered is opened again 1 s after each hang-up, so its
// records are back within a second or two every time, not after waits that
// double. The gap and the records lost at each hang-up are printed.
TEST_F(DeviceFaults, PortsThatHangUpWhileDeliveringAreBackWithinASecondOrTwo)
{
    harness::Program daemon(kProgram, {});
    ASSERT_TRUE(gps.ReadThrough(kSetupEnd)) << daemon.Output();
    ASSERT_TRUE(harness::WaitForListen(kPort)) << daemon.Output();
    harness::LineClient client("::1", kPort);
    ASSERT_TRUE(client.ReadLineStartingWith("DATACH4H"));
    const size_t descriptors = daemonside::StartedDescriptors(daemon.pid());

    // A record is numbered by the instruments: its frame, or its second.
    // Records written before a hang-up may still be on their way; those
    // written after it show the port back.
    struct Port {
        std::string prefix;
        int field;                  // the number's field in the data line
        long cut = 0;               // the last number written before the hang-up
        long before = -1;           // the newest record received from before it
        long after = -1;            // the first record received from after it
        std::chrono::steady_clock::time_point back{};
    };
    Port sonic_port{"DATASONIC\t", 7};
    Port gps_port{"DATAGPS\t", 1};
    // Reads data lines until both ports delivered a record from after the
    // cut, or the time is up.
    auto read_until_back = [&](std::chrono::milliseconds timeout) {
        const harness::Deadline deadline(timeout);
        while (!(sonic_port.after > 0 && gps_port.after > 0) && !deadline.Expired()) {
            const auto line = client.ReadLine(std::chrono::milliseconds(100));
            for (Port* port : {&sonic_port, &gps_port}) {
                if (!line || line->rfind(port->prefix, 0) != 0)
                    continue;
                const long number = Field(*line, port->field);
                if (number <= port->cut) {
                    port->before = number;
                } else if (port->after < 0) {
                    port->after = number;
                    port->back = std::chrono::steady_clock::now();
                }
            }
        }
        return sonic_port.after > 0 && gps_port.after > 0;
    };

    const Instruments instruments(gps, sonic);
    ASSERT_TRUE(read_until_back(harness::kDefaultTimeout)) << daemon.Output();
    for (Port* port : {&sonic_port, &gps_port})
        port->before = port->after;
    // Seconds the ports deliver before the next hang-up.
    const std::vector<int> spacing = {0, 2, 0, 5, 1, 0};
    std::string table = "hang-up  sonic gap (s)  sonic lost  GPS gap (s)  GPS lost\n";
    for (size_t round = 0; round < spacing.size(); ++round) {
        SCOPED_TRACE(round);
        std::this_thread::sleep_for(std::chrono::seconds(spacing[round]));
        sonic_port.cut = instruments.Frame();
        gps_port.cut = instruments.Second();
        const auto hang_up = std::chrono::steady_clock::now();
        gps.HangUp();
        sonic.HangUp();
        for (Port* port : {&sonic_port, &gps_port})
            port->after = -1;
        // Generous: the old back-off had doubled to 32 s by the sixth.
        ASSERT_TRUE(read_until_back(std::chrono::seconds(60))) << daemon.Output();
        const auto gap = [&](const Port& port) { return std::chrono::duration<double>(port.back - hang_up).count(); };
        // Written by the instrument and never received.
        const auto lost = [](const Port& port) { return port.after - port.before - 1; };
        char row[128];
        std::snprintf(row, sizeof row, "%7zu  %13.1f  %10ld  %11.1f  %8ld\n", round + 1, gap(sonic_port),
                      lost(sonic_port), gap(gps_port), lost(gps_port));
        table += row;
        for (Port* port : {&sonic_port, &gps_port})
            port->before = port->after;
        // About a second alone; a busy machine may add a few. Waits that
        // double reach 16 s by the fifth hang-up.
        EXPECT_LT(gap(sonic_port), 12.0) << table;
        EXPECT_LT(gap(gps_port), 12.0) << table;
    }
    std::cout << table;
    EXPECT_EQ(descriptors, Descriptors(daemon.pid()));
    Stop(daemon);

    // Each wait was 1 s, the last as the first; the ports are open at the
    // end, and the last line of each says so.
    const std::string output = daemon.Output();
    for (const std::string device : {"GPSDevice: /dev/ttyO2", "SonicDevice: /dev/ttyO4"}) {
        const std::string lost = device + ": hang-up; closed, opened again in 1 s";
        const std::string back = device + ": open again";
        EXPECT_EQ(1u, Count(output, lost + "\n")) << output;
        EXPECT_EQ(1u, Count(output, back + "\n")) << output;
        const std::string counts = lost + " (repeated 5 more times)\n" + back + " (repeated 5 more times)\n";
        EXPECT_EQ(1u, Count(output, counts)) << output;
        EXPECT_EQ(4u, Count(output, device)) << output;
    }
}
