// Serial ports: raw mode and line settings (LinuxTTYControl), reading with a
// byte-received listener (LinuxTTYReader) and writing through a bounded queue
// (LinuxTTYWriter). Each owns its own descriptor on the same tty device.
#ifndef COMMON_LINUXTTY_H
#define COMMON_LINUXTTY_H

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <utility>

#include "pollprocessor.h"

// Whether a read of 0 bytes from a readable descriptor means the device is
// gone: always, except on a tty that has not hung up (in raw mode with no
// minimum count a read may find that another reader took the bytes first).
bool ReadOfNothingEnds(int fd);

class LinuxTTYBase {
public:
    class DeviceError : public std::runtime_error {
    public:
        explicit DeviceError(const std::string& text) : std::runtime_error(text) {}
    };

    enum { kReadOnly = 1, kWriteOnly = 2, kReadWrite = 3 };

    // Non-blocking, never the controlling terminal, closed on exec.
    LinuxTTYBase(const std::string& path, int mode);
    ~LinuxTTYBase();

    int Fileno() const;

    LinuxTTYBase(const LinuxTTYBase&) = delete;
    LinuxTTYBase& operator=(const LinuxTTYBase&) = delete;

protected:
    int _ttyfd;
};

struct LinuxTTYConfig {
    int baud = 9600;        // one of the nine rates; 0 for any other rate
    int stop_bits = 1;      // 1 or 2
    int parity = 0;         // 0 none, 1 even, 2 odd; 3 and 4 set none
    int data_bits = 8;      // 7 or 8; 0 for 5 or 6
    bool xon_xoff = false;
    bool rts_cts = false;
};

struct LinuxTTYLineStatus {
    bool rts = false;
    bool dtr = false;
    bool cts = false;
    bool dsr = false;
};

// The kernel's serial interrupt counters, in its order.
struct LinuxTTYCounters {
    uint32_t cts = 0;
    uint32_t dsr = 0;
    uint32_t rng = 0;
    uint32_t dcd = 0;
    uint32_t rx = 0;
    uint32_t tx = 0;
    uint32_t frame = 0;
    uint32_t overrun = 0;
    uint32_t parity = 0;
    uint32_t brk = 0;
    uint32_t buf_overrun = 0;
};

class LinuxTTYControl : public LinuxTTYBase {
public:
    // Puts the port in raw mode; the old settings come back on destruction.
    explicit LinuxTTYControl(const std::string& path);
    ~LinuxTTYControl();

    bool SetConfig(const LinuxTTYConfig& config);
    LinuxTTYConfig GetConfig();
    bool SetModemLines(const LinuxTTYLineStatus& lines);
    LinuxTTYLineStatus GetLineStatus();
    LinuxTTYCounters GetLineCounters();
    void SendBreak();

private:
    struct termios ReadSettings();

    struct termios _saved;
    bool _saved_valid;
};

// A port descriptor polled by the event loop. A port that hangs up or fails
// for good would be reported ready at every turn: it is polled no more, and
// its owner is told (or, without a lost handler, it is reported once).
class LinuxTTYPollItem : public LinuxTTYBase, public PollItem {
public:
    // Told why the port was lost ("hang-up", ...), as the item's last act:
    // the handler may delete the item.
    using LostHandler = std::function<void(const std::string& why)>;

    int GetFd() override { return _ttyfd; }
    // A hung-up port is reported in error as well: it is named for the hang-up.
    void HandleError() override;
    void HandleInvalid() override { GiveUp("invalid descriptor"); }
    void HandleHangUp() override { GiveUp("hang-up"); }

    void SetLostHandler(LostHandler handler) { _lost = std::move(handler); }
    bool IsLost() const { return _is_lost; }

    ~LinuxTTYPollItem() override;

protected:
    LinuxTTYPollItem(const std::string& path, int mode, uint16_t events);

    // Touches nothing of the item after the lost handler ran.
    void GiveUp(const std::string& why);
    virtual void Lost() {}

private:
    std::string _path;
    LostHandler _lost;
    bool _is_lost;
};

class LinuxTTYReader : public LinuxTTYPollItem {
public:
    class Listener {
    public:
        virtual ~Listener() {}
        // The bytes are valid only during the call.
        virtual void GotTTYData(LinuxTTYReader* reader, const char* bytes, int length) = 0;
    };

    static constexpr int kBufferSize = 4096;

    explicit LinuxTTYReader(const std::string& path);

    void SetListener(Listener* listener) { _listener = listener; }

    void HandleRead() override;
    const char* GetName() override { return "LinuxTTYReader"; }

private:
    Listener* _listener;
    char _buffer[kBufferSize];
};

class LinuxTTYWriter : public LinuxTTYPollItem {
public:
    static constexpr size_t kQueueLimit = 4096;

    explicit LinuxTTYWriter(const std::string& path);

    // Takes as much as fits in the queue and returns how much that was: 0
    // once the port is lost.
    int Write(const void* bytes, size_t length);
    int Write(const std::string& text);

    void HandleWrite() override;
    const char* GetName() override { return "LinuxTTYWriter"; }

protected:
    void Lost() override;

private:
    std::string _queue;
};

#endif
