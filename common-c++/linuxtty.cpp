/*
 * Opens Linux serial ports without blocking and wraps them in three roles: a control object that
 * puts the line in raw mode and writes back the settings read at open when it goes, a reader and a
 * writer that are poll items. Rates map both ways through one table of nine speeds. The settings
 * calls report failures on std::cerr and return false or default values, while opening throws
 * DeviceError. A poll item that meets a hang-up or hard error gives up once: it unregisters, drops
 * its own state, then logs or calls its lost handler last.
 */
#include "linuxtty.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

struct Rate {
    int baud;
    speed_t constant;
};

const Rate kRates[] = {
    {300, B300},     {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

// Example: 115200 sets constant to B115200 and returns true; 14400 is not in the table, so
// constant is left as given and false is returned.
bool SpeedOf(int baud, speed_t& constant)
{
    for (const Rate& rate : kRates) {
        if (rate.baud == baud) {
            constant = rate.constant;
            return true;
        }
    }
    return false;
}

// A speed the table lacks, such as B0, reads back as baud 0.
int BaudOf(speed_t constant)
{
    for (const Rate& rate : kRates) {
        if (rate.constant == constant)
            return rate.baud;
    }
    return 0;
}

// Messages of the settings operations, one line each so that a routed log
// keeps them apart. errno is taken before any text is built: an allocation
// may change it.
void ComplainWithSystemText(const char* text)
{
    const int error_number = errno;
    std::cerr << text << std::strerror(error_number) << std::endl;
}

// Always false, so a failed check can log and return in one statement.
template <typename T>
bool Refuse(const char* text, T value)
{
    std::cerr << text << value << std::endl;
    return false;
}

// Errors after which the same read or write may succeed later; the item keeps the port.
bool Transient(int error_number)
{
    return error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINTR;
}

}  // namespace

// A read of 0 bytes on a non-terminal is end of file; on a non-blocking terminal it can also mean
// no data yet, so there it counts as the end only when a zero-timeout poll reports hang-up, error
// or an invalid descriptor.
bool ReadOfNothingEnds(int fd)
{
    if (!::isatty(fd))
        return true;
    struct pollfd entry = {fd, 0, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

namespace {

// Only decides whether HandleError calls the failure a hang-up.
bool HungUp(int fd)
{
    struct pollfd entry = {fd, 0, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP) != 0;
}

}  // namespace

// ---------------------------------------------------------------- LinuxTTYBase

LinuxTTYBase::LinuxTTYBase(const std::string& path, int mode)
    : _ttyfd(-1)
{
    // kReadOnly and kWriteOnly narrow the access; any other mode opens read-write.
    int access = O_RDWR;
    if (mode == kReadOnly)
        access = O_RDONLY;
    else if (mode == kWriteOnly)
        access = O_WRONLY;
    // O_NONBLOCK keeps reads and writes from waiting, as the poll items need, and O_NOCTTY keeps
    // the port from becoming the process's controlling terminal.
    _ttyfd = ::open(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (_ttyfd < 0) {
        const int error_number = errno;
        throw DeviceError("LinuxTTY: Unable to open tty device: " + path + ": " + std::strerror(error_number));
    }
}

LinuxTTYBase::~LinuxTTYBase()
{
    assert(_ttyfd >= 0);
    ::close(_ttyfd);
}

int LinuxTTYBase::Fileno() const
{
    assert(_ttyfd>=0);
    return _ttyfd;
}

// ------------------------------------------------------------- LinuxTTYControl

LinuxTTYControl::LinuxTTYControl(const std::string& path)
    : LinuxTTYBase(path, kReadWrite), _saved(), _saved_valid(false)
{
    // Raw mode is made only from settings actually read: settings made up
    // from nothing would set a random line rate and framing.
    if (::tcgetattr(_ttyfd, &_saved) != 0) {
        const int error_number = errno;
        throw DeviceError("LinuxTTY: Unable to read settings for tty device: " + path + ": " + std::strerror(error_number));
    }
    _saved_valid = true;

    struct termios raw = _saved;
    raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | ICRNL);
    raw.c_oflag &= ~OPOST;
    raw.c_cflag &= ~CRTSCTS;
    raw.c_lflag &= ~(ISIG | ICANON | ECHO | IEXTEN);
    // With VMIN and VTIME 0 each read returns at once with whatever is there, possibly nothing.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    // A throw here runs only the base destructor, which closes the descriptor; the saved settings
    // are not written back.
    if (::tcsetattr(_ttyfd, TCSANOW, &raw) != 0)
        throw DeviceError("LinuxTTY: Unable to change settings for tty device: " + path);
}

LinuxTTYControl::~LinuxTTYControl()
{
    // Writes back the settings read at open; the result is not checked.
    if (_saved_valid)
        ::tcsetattr(_ttyfd, TCSANOW, &_saved);
}

struct termios LinuxTTYControl::ReadSettings()
{
    struct termios settings;
    if (::tcgetattr(_ttyfd, &settings) != 0) {
        const int error_number = errno;
        throw DeviceError(std::string("LinuxTTYControl: Unable to get configuration for tty device: ") + std::strerror(error_number));
    }
    return settings;
}

bool LinuxTTYControl::SetConfig(const LinuxTTYConfig& config)
{
    // Starts from the current settings, so flags this method does not touch are kept.
    struct termios settings = ReadSettings();

    speed_t speed = B0;
    if (!SpeedOf(config.baud, speed))
        return Refuse("LinuxTTYControl: Invalid baud rate: ", config.baud);
    if (config.data_bits != 7 && config.data_bits != 8)
        return Refuse("LinuxTTYControl: Invalid number of data bits: ", config.data_bits);
    if (config.stop_bits != 1 && config.stop_bits != 2)
        return Refuse("LinuxTTYControl: Invalid number of stop bits: ", config.stop_bits);
    // Parity 1 is even and 2 odd; 0, 3 and 4 all leave the parity bits cleared.
    if (config.parity < 0 || config.parity > 4)
        return Refuse("LinuxTTYControl: Invalid parity: ", config.parity);

    if (::cfsetospeed(&settings, speed) != 0 || ::cfsetispeed(&settings, speed) != 0) {
        ComplainWithSystemText("LinuxTTYControl: Unable to set baud rate: ");
        return false;
    }

    // Every bit set below is cleared first, so the config alone decides them; CLOCAL is cleared
    // with them and not set again.
    settings.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CLOCAL | CRTSCTS);
    // Example: data_bits 7, stop_bits 2, parity 2 give CS7, CSTOPB, PARENB and PARODD.
    settings.c_cflag |= config.data_bits == 7 ? CS7 : CS8;
    if (config.stop_bits == 2)
        settings.c_cflag |= CSTOPB;
    if (config.parity == 1)
        settings.c_cflag |= PARENB;
    else if (config.parity == 2)
        settings.c_cflag |= PARENB | PARODD;
    if (config.rts_cts)
        settings.c_cflag |= CRTSCTS;
    settings.c_iflag &= ~(IXON | IXOFF);
    if (config.xon_xoff)
        settings.c_iflag |= IXON | IXOFF;

    if (::tcsetattr(_ttyfd, TCSANOW, &settings) != 0) {
        ComplainWithSystemText("LinuxTTYControl: Unable to configure serial port: ");
        return false;
    }
    return true;
}

LinuxTTYConfig LinuxTTYControl::GetConfig()
{
    struct termios settings = ReadSettings();
    LinuxTTYConfig config;
    // Only the output speed is read back; a rate outside the table reads as 0.
    config.baud = BaudOf(::cfgetospeed(&settings));
    switch (settings.c_cflag & CSIZE) {
    case CS7: config.data_bits = 7; break;
    case CS8: config.data_bits = 8; break;
    default: config.data_bits = 0; break;
    }
    config.stop_bits = (settings.c_cflag & CSTOPB) ? 2 : 1;
    if (!(settings.c_cflag & PARENB))
        config.parity = 0;
    else
        config.parity = (settings.c_cflag & PARODD) ? 2 : 1;
    config.rts_cts = (settings.c_cflag & CRTSCTS) != 0;
    // Either IXON or IXOFF counts as software flow control on.
    config.xon_xoff = (settings.c_iflag & (IXON | IXOFF)) != 0;
    return config;
}

bool LinuxTTYControl::SetModemLines(const LinuxTTYLineStatus& lines)
{
    // Under CRTSCTS it returns false with no message and changes neither line.
    struct termios settings = ReadSettings();
    // Under hardware flow control the driver owns RTS.
    if (settings.c_cflag & CRTSCTS)
        return false;

    struct Line {
        bool on;
        int bit;
        const char* set_text;
        const char* clear_text;
    };
    const Line wanted[] = {
        {lines.rts, TIOCM_RTS, "LinuxTTYControl: Unable to set RTS: ", "LinuxTTYControl: Unable to clear RTS: "},
        {lines.dtr, TIOCM_DTR, "LinuxTTYControl: Unable to set DTR: ", "LinuxTTYControl: Unable to clear DTR: "},
    };
    // RTS is applied before DTR: a failure on RTS leaves DTR untouched, and a failure on DTR
    // leaves RTS as already changed.
    for (const Line& line : wanted) {
        int bit = line.bit;
        if (::ioctl(_ttyfd, line.on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
            ComplainWithSystemText(line.on ? line.set_text : line.clear_text);
            return false;
        }
    }
    return true;
}

LinuxTTYLineStatus LinuxTTYControl::GetLineStatus()
{
    LinuxTTYLineStatus status;
    int bits = 0;
    // On failure the status is returned as default-constructed.
    if (::ioctl(_ttyfd, TIOCMGET, &bits) != 0) {
        ComplainWithSystemText("LinuxTTYControl: Unable to read line status: ");
        return status;
    }
    status.rts = (bits & TIOCM_RTS) != 0;
    status.dtr = (bits & TIOCM_DTR) != 0;
    status.cts = (bits & TIOCM_CTS) != 0;
    status.dsr = (bits & TIOCM_DSR) != 0;
    return status;
}

LinuxTTYCounters LinuxTTYControl::GetLineCounters()
{
    LinuxTTYCounters counters;
    struct serial_icounter_struct kernel;
    std::memset(&kernel, 0, sizeof kernel);
    // On failure the counters are returned as default-constructed.
    if (::ioctl(_ttyfd, TIOCGICOUNT, &kernel) != 0) {
        ComplainWithSystemText("LinuxTTYControl: Unable to read line counters: ");
        return counters;
    }
    counters.cts = kernel.cts;
    counters.dsr = kernel.dsr;
    counters.rng = kernel.rng;
    counters.dcd = kernel.dcd;
    counters.rx = kernel.rx;
    counters.tx = kernel.tx;
    counters.frame = kernel.frame;
    counters.overrun = kernel.overrun;
    counters.parity = kernel.parity;
    counters.brk = kernel.brk;
    counters.buf_overrun = kernel.buf_overrun;
    return counters;
}

void LinuxTTYControl::SendBreak()
{
    // Duration 0 asks for the standard break length.
    if (::tcsendbreak(_ttyfd, 0) != 0)
        ComplainWithSystemText("LinuxTTYControl: Unable to send break signal: ");
}

// ------------------------------------------------------------ LinuxTTYPollItem

LinuxTTYPollItem::LinuxTTYPollItem(const std::string& path, int mode, uint16_t events)
    : LinuxTTYBase(path, mode), PollItem(events, true), _path(path), _is_lost(false)
{
}

LinuxTTYPollItem::~LinuxTTYPollItem()
{
    // Takes the item out of the poll loop before its members go.
    Unregister();
}

void LinuxTTYPollItem::HandleError()
{
    GiveUp(HungUp(_ttyfd) ? "hang-up" : "device error");
}

void LinuxTTYPollItem::GiveUp(const std::string& why)
{
    // Only the first failure counts; later ones on a lost port are ignored.
    if (_is_lost)
        return;
    _is_lost = true;
    // Unregistered first so the loop no longer polls the port, then Lost() lets the subclass drop
    // its state before the handler or the log hears of it.
    Unregister();
    Lost();
    if (!_lost) {
        std::cerr << GetName() << ": " << _path << ": " << why << "; port no longer used" << std::endl;
        return;
    }
    // The handler may delete this item: it runs from a copy, and last.
    const LostHandler lost = _lost;
    lost(why);
}

// -------------------------------------------------------------- LinuxTTYReader

LinuxTTYReader::LinuxTTYReader(const std::string& path)
    : LinuxTTYPollItem(path, kReadOnly, POLLIN), _listener(nullptr)
{
}

void LinuxTTYReader::HandleRead()
{
    ssize_t count = ::read(_ttyfd, _buffer, sizeof _buffer);
    if (count < 0) {
        const int error_number = errno;
        if (!Transient(error_number))
            GiveUp(std::string("read failed: ") + std::strerror(error_number));
        return;
    }
    if (count == 0) {
        if (ReadOfNothingEnds(_ttyfd))
            GiveUp("hang-up");
        return;
    }
    // With no listener the bytes read are dropped.
    if (_listener)
        _listener->GotTTYData(this, _buffer, static_cast<int>(count));
}

// -------------------------------------------------------------- LinuxTTYWriter

LinuxTTYWriter::LinuxTTYWriter(const std::string& path)
    : LinuxTTYPollItem(path, kWriteOnly, 0)
{
    // Reserved once, so appends up to the limit need no reallocation.
    _queue.reserve(kQueueLimit);
}

int LinuxTTYWriter::Write(const void* bytes, size_t length)
{
    if (IsLost() || _queue.size() >= kQueueLimit)
        return 0;
    // Takes only the room left under kQueueLimit: with 10 bytes of room, a 100-byte write queues
    // 10 and returns 10, and the caller must offer the rest again.
    size_t taken = std::min(length, kQueueLimit - _queue.size());
    if (taken == 0)
        return 0;
    _queue.append(static_cast<const char*>(bytes), taken);
    // POLLOUT is asked for only once something is queued.
    SetEvents(GetEvents() | POLLOUT);
    return static_cast<int>(taken);
}

int LinuxTTYWriter::Write(const std::string& text)
{
    return Write(text.data(), text.size());
}

void LinuxTTYWriter::HandleWrite()
{
    // POLLOUT is dropped on the first write event after the queue empties.
    if (_queue.empty()) {
        SetEvents(GetEvents() & ~POLLOUT);
        return;
    }
    ssize_t count = ::write(_ttyfd, _queue.data(), _queue.size());
    if (count < 0) {
        const int error_number = errno;
        if (!Transient(error_number))
            GiveUp(std::string("write failed: ") + std::strerror(error_number));
        return;
    }
    // After a partial write the rest stays at the front for the next write event.
    _queue.erase(0, static_cast<size_t>(count));
}

void LinuxTTYWriter::Lost()
{
    // Nothing queued can reach the port any more.
    std::string().swap(_queue);
}
