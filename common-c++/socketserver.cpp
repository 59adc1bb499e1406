#include "socketserver.h"

#include "filereader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <csignal>
#include <stdexcept>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
const int kMaxRead = 4096;
const int kBacklog = 1024;
// The most one sendfile() call is asked for; the socket takes what fits.
const size_t kMaxSendFile = 1 << 30;

// sendfile() cannot be told MSG_NOSIGNAL: a peer that leaves during a file
// would end the process with SIGPIPE. Once a program sends files, a write to
// a gone peer is the ordinary EPIPE error instead.
void IgnoreBrokenPipe()
{
    static bool done = false;
    if (done)
        return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0)
        throw ErrnoError("SocketClient: unable to ignore SIGPIPE");
    done = true;
}

void PrintException(const char* where, const std::exception& e)
{
    std::cout << where << "Got exception " << e.what() << std::endl;
}

// Buffers that grew past this give their memory back once emptied.
const size_t kKeepCapacity = DelimParser::kKeepCapacity;

// Empties the buffer and frees its memory; true when that was a large block.
bool Release(std::string& buffer)
{
    bool large = buffer.capacity() > kKeepCapacity;
    std::string().swap(buffer);
    return large;
}

// The same for a buffer that is already empty and grew large.
bool ReleaseIfEmptyAndLarge(std::string& buffer)
{
    return buffer.empty() && buffer.capacity() > kKeepCapacity && Release(buffer);
}

// The peer closed or reset the connection: an ordinary end, not an error.
bool PeerLeft(int error)
{
    return error == EPIPE || error == ECONNRESET;
}
}

// ---------------------------------------------------------------- PeerAddress

PeerAddress::PeerAddress(const sockaddr* address, socklen_t length)
{
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        address_.assign(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr), 4);
    } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
            address_.assign(reinterpret_cast<const char*>(&v6->sin6_addr) + 12, 4);
        else
            address_.assign(reinterpret_cast<const char*>(&v6->sin6_addr), 16);
        loopback_ = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    } else {
        loopback_ = true;   // a local socket
    }
    if (address_.size() == 4)
        loopback_ = static_cast<unsigned char>(address_[0]) == 127;
    // Keys of different lengths never meet: 4 bytes IPv4, 8 a /64, 16 a
    // link-local address, 0 the loopback.
    if (loopback_)
        key_.clear();
    else if (address_.size() == 16 && !(static_cast<unsigned char>(address_[0]) == 0xfe &&
                                        (static_cast<unsigned char>(address_[1]) & 0xc0) == 0x80))
        key_ = address_.substr(0, 8);
    else
        key_ = address_;
}

std::string PeerAddress::ToString() const
{
    char text[INET6_ADDRSTRLEN] = "local";
    if (address_.size() == 4 || address_.size() == 16)
        inet_ntop(address_.size() == 4 ? AF_INET : AF_INET6, address_.data(), text, sizeof(text));
    return text;
}

// Marks a client's handler as running, so the server does not delete it.
class SocketClient::BusyScope {
public:
    explicit BusyScope(SocketClient* client) : client_(client) { ++client_->busy_; }
    ~BusyScope()
    {
        // A client closed by its own handler frees its buffers only now:
        // a listener may still be reading the record it was handed.
        if (--client_->busy_ == 0 && !client_->IsOpen())
            client_->ReleaseBuffers();
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    SocketClient* client_;
};

template <typename Call>
void SocketClient::Notify(Call call)
{
    server_->ForEachListener(call);
}

template <typename Call>
void SocketClient::NotifyData(Call call)
{
    // Once a listener has closed the client, later listeners and later
    // records of the same read must not reach it.
    server_->ForEachListener([&](SocketServerListener* listener) {
        if (IsOpen())
            call(listener);
    });
}

// ---------------------------------------------------------------- SocketClient

SocketClient::SocketClient(SocketServer* server, int accepted_fd)
    : PollItem(POLLIN, false), server_(server), sent_(0), flags_(0), file_offset_(0), file_left_(-1),
      busy_(0), outgoing_(false), held_(false), low_water_set_(false), written_(0), hold_until_(0), taken_error_(0)
{
    socket_.Attach(accepted_fd);   // accepted non-blocking and close-on-exec
    Register();
}

SocketClient::SocketClient(SocketServer* server, const SocketAddress& address, int seconds)
    : PollItem(POLLIN | POLLOUT, false), server_(server), sent_(0), flags_(0), file_offset_(0),
      file_left_(-1), busy_(0), outgoing_(true), held_(false), low_water_set_(false), written_(0), hold_until_(0), taken_error_(0)
{
    socket_.Create(address.GetFamily(), SOCK_STREAM);
    socket_.SetNonBlocking();
    socket_.ConnectTimeout(address, seconds);
    // The first write readiness reports the finished connect.
    Register();
}

SocketClient::~SocketClient()
{
    Unregister();
}

void SocketClient::ReportConnected()
{
    if (flags_ & kConnected)
        return;
    if (outgoing_)
        CheckConnectResult();
    flags_ |= kConnected;
    Notify([&](SocketServerListener* l) { l->ClientConnected(this); });
}

void SocketClient::CheckConnectResult()
{
    int error = PendingError();
    if (error != 0)
        throw ErrnoError("Socket: unable to connect", error);
}

int SocketClient::PendingError()
{
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(socket_.GetFd(), SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        return errno;
    return error;
}

template <typename Body>
void SocketClient::RunHandler(const char* where, Body body)
{
    BusyScope busy(this);
    if (!IsOpen())
        return;
    try {
        ReportConnected();
        if (IsOpen())
            body();
    } catch (const std::exception& e) {
        PrintException(where, e);
        Close();
    }
}

// After a failed send or receive: nothing to do until the next chance when
// the call would have blocked or was interrupted; a peer that left ends the
// connection quietly; any other error is thrown.
void SocketClient::TransferFailed(const char* what)
{
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
        return;
    if (!PeerLeft(error))
        throw ErrnoError(what, error);
    Close();
}

void SocketClient::HandleRead()
{
    RunHandler("SocketClient::HandleRead(): ", [&] {
        // Buffers shared by every client: handlers never run at once, and
        // the bytes are handed on before another read. A client keeps no
        // read buffer of its own, which would stay until it is deleted.
        static char chunk[kMaxRead];
        static std::string& bytes = *new std::string;
        // Records read earlier still wait for their turn: nothing more is
        // read meanwhile. Only a client that waits is told so, so that one
        // that keeps up never has its events changed for it.
        if (held_ || HasBacklog()) {
            SetEvents(GetEvents() & ~POLLIN);
            return;
        }
        ssize_t n = ::recv(socket_.GetFd(), chunk, kMaxRead, 0);
        if (n < 0) {
            TransferFailed("Socket: error in Recv");
            return;
        }
        if (n > 0) {
            bytes.assign(chunk, static_cast<size_t>(n));
            GotData(bytes);
            return;
        }
        GotEndOfData();
        SetEvents(GetEvents() & ~POLLIN);
        flags_ |= kReadClosed;
        Notify([&](SocketServerListener* l) { l->ClientReadClosed(this); });
        // The peer is done: what is queued for it still goes out, then the
        // connection ends instead of lingering half-closed.
        CloseWhenDone();
    });
}

bool SocketClient::OutputDrained() const
{
    return sent_ == sending_.size() && output_.empty() && !file_.IsOpen();
}

void SocketClient::FillSendBuffer()
{
    // The file goes out between the send buffer and the queue.
    if (sent_ < sending_.size() || file_.IsOpen())
        return;
    // A large queue moves over without a copy.
    sending_.clear();
    sent_ = 0;
    sending_.swap(output_);
}

void SocketClient::SendFileBytes()
{
    size_t count = file_left_ < 0 ? kMaxSendFile : static_cast<size_t>(std::min<int64_t>(file_left_, kMaxSendFile));
    ssize_t n = ::sendfile(socket_.GetFd(), file_.GetFd(), &file_offset_, count);
    if (n < 0) {
        TransferFailed("Socket: error in SendFile");
        return;
    }
    to_kernel_ += static_cast<uint64_t>(n);
    if (n == 0) {
        // The file ended before the length promised: the connection closes
        // so the peer sees the reply cut short.
        int64_t missing = file_left_;
        EndFile();
        if (missing > 0)
            throw std::runtime_error("SocketClient: file ended " + std::to_string(missing) + " bytes before its length");
        return;
    }
    if (file_left_ > 0) {
        file_left_ -= n;
        if (file_left_ == 0)
            EndFile();
    }
}

void SocketClient::EndFile()
{
    file_left_ = -1;
    file_offset_ = 0;
    file_.Close();
}

void SocketClient::HandleWrite()
{
    RunHandler("SocketClient::HandleWrite(): ", [&] {
        FillSendBuffer();
        if (sent_ < sending_.size()) {
            // Held back while a file follows, so that a reply's header and
            // its body leave together.
            int more = file_.IsOpen() ? MSG_MORE : 0;
            ssize_t n = ::send(socket_.GetFd(), sending_.data() + sent_, sending_.size() - sent_,
                               MSG_NOSIGNAL | more);
            if (n < 0) {
                TransferFailed("Socket: error in Send");
                return;
            }
            sent_ += static_cast<size_t>(n);
            written_ += static_cast<uint64_t>(n);
            to_kernel_ += static_cast<uint64_t>(n);
            if (sent_ == sending_.size()) {
                sending_.clear();
                sent_ = 0;
            }
        }
        if (sent_ == sending_.size() && file_.IsOpen())
            SendFileBytes();
        if (!IsOpen())
            return;
        if (held_ && HoldOver()) {
            held_ = false;
            RecountInput();
            UpdateReading();
        }
        if (OutputDrained()) {
            // A held client waits for the kernel to report its unsent bytes
            // below the low-water mark, which only then reports it writable.
            if (!held_)
                SetEvents(GetEvents() & ~POLLOUT);
            if (ReleaseIfEmptyAndLarge(sending_) | ReleaseIfEmptyAndLarge(output_))
                server_->ReleasedMemory();
            if (flags_ & kCloseWhenDone) {
                Shutdown();
                if (flags_ & kReadClosed)
                    Close();
            }
        }
    });
}

void SocketClient::HandleError()
{
    CloseOnEvent("SocketClient::HandleError()");
}

void SocketClient::HandleInvalid()
{
    CloseOnEvent("SocketClient::HandleInvalid()");
}

void SocketClient::HandleHangUp()
{
    CloseOnEvent("SocketClient::HandleHangUp()");
}

void SocketClient::CloseOnEvent(const char* line)
{
    BusyScope busy(this);
    if (!IsOpen() || close_after_backlog_)
        return;
    // A peer that reset or closed the connection is leaving, not a fault of
    // this connection, also when a write took the reset before this event.
    int error = PendingError();
    if (error == 0)
        error = taken_error_;
    if (error != 0 && !PeerLeft(error))
        std::cout << line << std::endl;
    // Records read before the end still have their turns, as they would
    // have had if the end had come later; the connection is not polled
    // meanwhile, as it would only report its end again.
    if (HasBacklog() && !held_) {
        SetEvents(0);
        CloseAfterBacklog();
        return;
    }
    Close();
}

void SocketClient::GotData(const std::string& bytes)
{
    NotifyData([&](SocketServerListener* l) { l->GotRequest(this, bytes); });
}

void SocketClient::HoldInput()
{
    if (!IsOpen())
        return;
    const size_t pending = GetPendingOutput();
    const size_t limit = server_->GetReadLimit();
    const bool kernel_full = limit > 0 && KernelUnsent() >= limit;
    if (pending == 0 && !kernel_full)
        return;
    if (limit > 0 && !low_water_set_ && limit <= INT_MAX) {
        // Writable is then reported only once the kernel's unsent bytes are
        // well below the limit, which is what ends the hold: however the
        // socket's buffer grows meanwhile, a hold never waits on a writable
        // socket alone. The connection keeps the mark from then on.
        int unsent = static_cast<int>(limit);
        low_water_set_ =
            ::setsockopt(socket_.GetFd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof(unsent)) == 0;
    }
    held_ = true;
    hold_until_ = written_ + pending;
    SetEvents((GetEvents() & ~POLLIN) | POLLOUT);
    RecountInput();
}

void SocketClient::HoldInputAtLimit()
{
    const size_t limit = server_->GetReadLimit();
    if (limit == 0 || held_)
        return;
    const size_t pending = GetPendingOutput();
    if (pending >= limit || (pending + UnsentAtMost() >= limit && pending + KernelUnsent() >= limit))
        HoldInput();
}

bool SocketClient::HoldOver()
{
    const size_t limit = server_->GetReadLimit();
    return written_ >= hold_until_ && (limit == 0 || UnsentAtMost() < limit || KernelUnsent() < limit);
}

size_t SocketClient::KernelUnsent()
{
    int unsent = 0;
    if (::ioctl(socket_.GetFd(), SIOCOUTQNSD, &unsent) < 0 || unsent < 0)
        unsent = 0;
    unsent_asked_ = static_cast<size_t>(unsent);
    to_kernel_asked_ = to_kernel_;
    return unsent_asked_;
}

void SocketClient::UpdateReading()
{
    if (!IsOpen())
        return;
    const bool backlog = HasBacklog();
    if (!(flags_ & kReadClosed) && !held_ && !backlog)
        SetEvents(GetEvents() | POLLIN);
    else
        SetEvents(GetEvents() & ~POLLIN);
    if (backlog && !held_)
        server_->ScheduleTurn(this);
}

void SocketClient::RecordsWaiting()
{
    if (IsOpen() && !held_)
        server_->ScheduleTurn(this);
}

void SocketClient::CloseAfterBacklog(const std::string& why)
{
    close_after_backlog_ = true;
    if (!why.empty())
        farewell_ = server_->Refusal(why);
    flags_ |= kReadClosed;
    SetEvents(GetEvents() & ~POLLIN);
    if (HasBacklog())
        RecordsWaiting();
    else
        EndAfterBacklog();
}

void SocketClient::EndAfterBacklog()
{
    // Written now or never: the connection does not linger for a peer that
    // may not read.
    if (!farewell_.empty() && OutputDrained())
        WriteNow(farewell_);
    Close();
}

void SocketClient::CountInput(size_t bytes)
{
    if (!counted_ || bytes == input_counted_)
        return;
    server_->input_ = server_->input_ - input_counted_ + bytes;
    if (share_)
        share_->input = share_->input - input_counted_ + bytes;
    input_counted_ = bytes;
}

std::string SocketClient::InputOverBound()
{
    if (!counted_)
        return std::string();
    const SocketServer::ClientBounds& bounds = server_->bounds_;
    if (server_->CountsPerAddress(peer_) && bounds.input_per_address > 0 &&
        share_->input > bounds.input_per_address)
        return "Too much unfinished input: at most " + std::to_string(bounds.input_per_address) +
               " bytes from one address; the line is dropped";
    while (bounds.input > 0 && server_->input_ > bounds.input) {
        if (!server_->DropLineOfHostHoldingMost(this))
            return "Too much unfinished input: at most " + std::to_string(bounds.input) +
                   " bytes for all connections; the line is dropped";
    }
    return std::string();
}

void SocketClient::LineDropped(const std::string& why)
{
    server_->dropped_.Report("SocketServer: dropped a line from " + peer_.ToString() + ": " + why);
    Send(server_->Refusal(why));
    // A peer that does not read its refusals is not read either.
    HoldInputAtLimit();
}

bool SocketClient::HasTurnWork()
{
    if (!IsOpen() || !HasBacklog())
        return false;
    // A client whose output reached the read limit hands on nothing more
    // until that has gone out.
    HoldInputAtLimit();
    return !held_;
}

size_t SocketClient::HandOnOne()
{
    const uint64_t before = server_->built_;
    size_t length = 0;
    RunHandler("SocketClient::HandleRead(): ", [&] {
        length = HandOnRecord();
        if (HasBacklog())
            return;
        if (close_after_backlog_)
            EndAfterBacklog();
        else
            UpdateReading();
    });
    return length + static_cast<size_t>(server_->built_ - before);
}

void SocketClient::StopReading()
{
    SetEvents(GetEvents() & ~POLLIN);
    flags_ |= kReadClosed;   // no more input, as if the peer had ended
    CloseWhenDone();
}

bool SocketClient::RefusesOutput() const
{
    return !IsOpen() || (flags_ & (kCloseWhenDone | kWriteClosed));
}

void SocketClient::Send(const std::string& text)
{
    if (RefusesOutput())
        return;
    server_->CountBuilt(text.size());
    size_t written = 0;
    // Nothing is ahead of it: the text goes out now rather than at the next
    // turn of the loop, and only what the kernel does not take waits.
    if (OutputDrained() && (!outgoing_ || (flags_ & kConnected)))
        written = WriteNow(text);
    if (written == text.size())
        return;
    output_.append(text, written, std::string::npos);
    SetEvents(GetEvents() | POLLOUT);
}

size_t SocketClient::WriteNow(const std::string& text)
{
    ssize_t n = ::send(socket_.GetFd(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        written_ += static_cast<uint64_t>(n);
        to_kernel_ += static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
    }
    // The write handler or the event that follows deals with a failure; the
    // socket's pending error that this call took is kept for them.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        taken_error_ = errno;
    return 0;
}

void SocketClient::SendFile(const std::string& path, int64_t length)
{
    if (RefusesOutput())
        return;
    if (file_.IsOpen())
        throw std::logic_error("SocketClient: a file is already being sent");
    // A failure leaves the queue and the buffers as they were.
    SendFile(FileReader::OpenRegular(path), length, std::string());
}

void SocketClient::SendFile(int fd, int64_t length, const std::string& ahead)
{
    if (RefusesOutput()) {
        ::close(fd);
        return;
    }
    if (file_.IsOpen()) {
        ::close(fd);
        throw std::logic_error("SocketClient: a file is already being sent");
    }
    file_.Attach(fd);
    StartFile(length, ahead);
}

void SocketClient::StartFile(int64_t length, const std::string& ahead)
{
    IgnoreBrokenPipe();
    file_offset_ = 0;
    file_left_ = length;
    if (length == 0)
        EndFile();
    // What was queued before the call goes out ahead of the file.
    if (sent_ == sending_.size()) {
        sending_.clear();
        sent_ = 0;
        sending_.swap(output_);
    } else {
        sending_.append(output_);
        output_.clear();
    }
    sending_.append(ahead);
    if (flags_ & kConnected) {
        // Most replies fit the socket at once: no turn of the loop waiting
        // for it to become writable.
        HandleWrite();
        if (IsOpen() && !OutputDrained())
            SetEvents(GetEvents() | POLLOUT);
    } else {
        SetEvents(GetEvents() | POLLOUT);
    }
}

void SocketClient::CloseWhenDone()
{
    if (!IsOpen())
        return;
    flags_ |= kCloseWhenDone;
    if (OutputDrained()) {
        Shutdown();
        if (flags_ & kReadClosed)
            Close();
    }
}

void SocketClient::Shutdown()
{
    if (!IsOpen() || (flags_ & kWriteClosed))
        return;
    SetEvents(GetEvents() & ~POLLOUT);
    flags_ |= kWriteClosed;
    // Not connected: the peer has reset the connection, nothing is left to shut.
    if (::shutdown(socket_.GetFd(), SHUT_WR) < 0 && errno != ENOTCONN)
        throw ErrnoError("Socket: error shutting down socket");
    Notify([&](SocketServerListener* l) { l->ClientWriteClosed(this); });
}

void SocketClient::Close()
{
    if (IsOpen()) {
        // Listeners hear of it while the socket is still open; whatever they
        // or the closes throw, the client ends up closed and unregistered.
        std::exception_ptr error;
        try {
            Notify([&](SocketServerListener* l) { l->ClientClosed(this); });
        } catch (...) {
            error = std::current_exception();
        }
        Unregister();
        file_left_ = -1;
        file_offset_ = 0;
        try {
            file_.Close();
        } catch (...) {
            if (!error)
                error = std::current_exception();
        }
        try {
            socket_.Close();
        } catch (...) {
            if (!error)
                error = std::current_exception();
        }
        if (!IsBusy())
            ReleaseBuffers();
        server_->Uncount(this);
        server_->scheduler_.Remove(this);
        if (error)
            std::rethrow_exception(error);
    }
    Unregister();
}

void SocketClient::Abort()
{
    if (IsOpen()) {
        const linger reset{1, 0};
        ::setsockopt(socket_.GetFd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    Close();
}

size_t SocketClient::GetKernelOutput() const
{
    int queued = 0;
    if (!IsOpen() || ::ioctl(socket_.GetFd(), SIOCOUTQ, &queued) < 0 || queued < 0)
        return 0;
    return static_cast<size_t>(queued);
}

void SocketClient::ReleaseBuffers()
{
    sent_ = 0;
    if (Release(output_) | Release(sending_) | ReleaseInput())
        server_->ReleasedMemory();
}

// ---------------------------------------------------------------- kinds

SocketClientParseData::SocketClientParseData(SocketServer* server, int accepted_fd,
                                             const std::string& delimiter)
    : SocketClient(server, accepted_fd), parser_(delimiter)
{
}

SocketClientParseData::SocketClientParseData(SocketServer* server, const SocketAddress& address,
                                             int seconds, const std::string& delimiter)
    : SocketClient(server, address, seconds), parser_(delimiter)
{
}

void SocketClientParseData::GotData(const std::string& bytes)
{
    const size_t before = parser_.Unfinished();
    try {
        parser_.Append(bytes);
    } catch (const DelimParser::Overflow& e) {
        // Only this connection ends, once the records completed before the
        // overlong one had their turns.
        PrintException("SocketClient::HandleRead(): ", e);
        RecountInput();
        CloseAfterBacklog("Line too long: at most " + std::to_string(parser_.GetMaxRecord()) +
                          " bytes; the connection is closed");
        return;
    }
    RecountInput();
    const size_t unfinished = parser_.Unfinished();
    if (unfinished > 0) {
        // A new line began in these bytes: its time runs from now.
        if (before == 0 || unfinished != before + bytes.size())
            line_since_ = PollProcessor::Now();
        // A line still arriving past a bound shared with others is not this
        // connection's fault alone: the line is dropped, the connection goes on.
        const std::string why = InputOverBound();
        if (!why.empty())
            DropUnfinished(why);
        else
            GetServer()->WatchLines();
    }
    if (parser_.HasRecord())
        RecordsWaiting();
}

void SocketClientParseData::DropUnfinished(const std::string& why)
{
    if (parser_.Unfinished() == 0)
        return;
    parser_.DropUnfinished();
    RecountInput();
    GetServer()->ReleasedMemory();
    LineDropped(why);
}

void SocketClientParseData::RecountInput()
{
    // Records waiting their turn are handed on within a turn or two, unless
    // the client is held: then they may wait as long as it does not read.
    CountInput(IsInputHeld() ? parser_.Buffered() : parser_.Unfinished());
}

size_t SocketClientParseData::HandOnRecord()
{
    if (!parser_.NextRecord(record_))
        return 0;
    RecountInput();
    NotifyData([&](SocketServerListener* l) { l->GotRequest(this, record_); });
    const size_t length = record_.size();
    // A large record has been handled; the parser let go of its copy too.
    if (record_.capacity() > kKeepCapacity && Release(record_))
        GetServer()->ReleasedMemory();
    return length;
}

bool SocketClientParseData::ReleaseInput()
{
    bool large = parser_.Capacity() > kKeepCapacity;
    parser_.Clear();
    return Release(record_) || large;
}

SocketHTTPClient::SocketHTTPClient(SocketServer* server, int accepted_fd, int parser_type)
    : SocketClient(server, accepted_fd), parser_(new HTTPParser(this, parser_type))
{
}

SocketHTTPClient::SocketHTTPClient(SocketServer* server, const SocketAddress& address, int seconds,
                                   int parser_type)
    : SocketClient(server, address, seconds), parser_(new HTTPParser(this, parser_type))
{
}

void SocketHTTPClient::GotData(const std::string& bytes)
{
    NotifyData([&](SocketServerListener* l) { l->GotRequest(this, bytes); });
    if (!IsOpen())
        return;
    try {
        parser_->Parse(bytes);
    } catch (const HTTPParser::Error& e) {
        // The requests before the bad one are answered: their replies go out,
        // then the connection closes; nothing after it is read.
        PrintException("SocketClient::HandleRead(): ", e);
        StopReading();
    }
}

void SocketHTTPClient::GotEndOfData()
{
    parser_->Finish();
}

void SocketHTTPClient::RequestComplete(const std::string& url, const HTTPParser::HeaderMap& headers,
                                       const std::string& body)
{
    NotifyData([&](SocketServerListener* l) { l->GotHTTPRequest(this, url, headers, body); });
}

void SocketHTTPClient::ResponseComplete(const HTTPParser::HeaderMap& headers, const std::string& body)
{
    NotifyData([&](SocketServerListener* l) { l->GotHTTPResponse(this, headers, body); });
}

// ---------------------------------------------------------------- SocketServer

SocketServer::SocketServer(int family)
    : PollItem(POLLIN, false), http_(false), http_type_(0), port_(-1), family_(family), pause_(this),
      scheduler_(kTurnBudget, kClientShare), turn_(this), walking_(0), read_limit_(0), accept_failing_(false),
      no_delay_(false), lines_(this), refused_(std::cout), dropped_(std::cout),
      evicted_(std::cout)
{
    Init();
}

SocketServer::SocketServer(const std::string& delimiter, int family)
    : PollItem(POLLIN, false), delimiter_(delimiter), http_(false), http_type_(0), port_(-1),
      family_(family), pause_(this), scheduler_(kTurnBudget, kClientShare), turn_(this), walking_(0),
      read_limit_(0), accept_failing_(false), no_delay_(false), lines_(this), refused_(std::cout), dropped_(std::cout),
      evicted_(std::cout)
{
    Init();
}

SocketServer::SocketServer(int http_parser_type, int family)
    : PollItem(POLLIN, false), http_(true), http_type_(http_parser_type), port_(-1), family_(family),
      pause_(this), scheduler_(kTurnBudget, kClientShare), turn_(this), walking_(0), read_limit_(0),
      accept_failing_(false), no_delay_(false), lines_(this), refused_(std::cout), dropped_(std::cout),
      evicted_(std::cout)
{
    Init();
}

void SocketServer::Init()
{
    socket_.Create(family_, SOCK_STREAM);
    socket_.SetReuseAddress();
    // A listening socket is only ever readable: no write interest.
    Register();
}

SocketServer::~SocketServer()
{
    for (SocketClient* client : clients_) {
        try {
            client->Close();
        } catch (const std::exception& e) {
            PrintException("SocketServer::~SocketServer(): ", e);
        }
        delete client;
    }
    clients_.clear();
    Unregister();
    try {
        socket_.Close();
    } catch (const std::exception&) {
        // Nothing left to tell: the server is going away.
    }
}

void SocketServer::AddListener(SocketServerListener* listener)
{
    listeners_.push_back(listener);
}

void SocketServer::RemoveListener(SocketServerListener* listener)
{
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        if (*it == listener)
            it = listeners_.erase(it);
        else
            ++it;
    }
}

void SocketServer::Listen(int port)
{
    SocketAddress address(family_);
    address.SetPort(static_cast<uint16_t>(port));
    socket_.Bind(address);
    socket_.Listen(kBacklog);
    port_ = port;
}

// Only the cost depends on these two: a refusal leaves the server working.
void SocketServer::SetDeferAccept(int seconds)
{
    ::setsockopt(socket_.GetFd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds));
}

void SocketServer::SetCork(bool on)
{
    int value = on ? 1 : 0;
    ::setsockopt(socket_.GetFd(), IPPROTO_TCP, TCP_CORK, &value, sizeof(value));
}

void SocketServer::DeleteClosedClients()
{
    if (walking_ > 0)
        return;
    for (auto it = clients_.begin(); it != clients_.end();) {
        SocketClient* client = *it;
        if (!client->IsOpen() && !client->IsBusy()) {
            it = clients_.erase(it);
            scheduler_.Remove(client);
            delete client;
        } else {
            ++it;
        }
    }
}

SocketClient* SocketServer::MakeClient(int accepted_fd, const PeerAddress& peer)
{
    SocketClient* client;
    if (http_)
        client = new SocketHTTPClient(this, accepted_fd, http_type_);
    else if (!delimiter_.empty())
        client = new SocketClientParseData(this, accepted_fd, delimiter_);
    else
        client = new SocketClient(this, accepted_fd);
    Count(client, peer);
    return client;
}

void SocketServer::Count(SocketClient* client, const PeerAddress& peer)
{
    client->peer_ = peer;
    client->host_ = HostOf(peer);
    client->counted_ = true;
    ++connections_;
    client->share_ = &shares_[client->host_];
    ++client->share_->connections;
}

void SocketServer::Uncount(SocketClient* client)
{
    if (!client->counted_)
        return;
    client->CountInput(0);
    client->counted_ = false;
    --connections_;
    if (client->share_ && --client->share_->connections == 0)
        shares_.erase(client->host_);
    client->share_ = nullptr;
}

std::string SocketServer::ConnectionOverBound(const PeerAddress& peer)
{
    const std::string host = HostOf(peer);
    const auto share = shares_.find(host);
    const size_t held = share == shares_.end() ? 0 : share->second.connections;
    if (bounds_.connections_per_address > 0 && CountsPerAddress(peer) && held >= bounds_.connections_per_address)
        return "Too many connections: at most " + std::to_string(bounds_.connections_per_address) +
               " from one address";
    if (bounds_.connections == 0 || connections_ < bounds_.connections)
        return std::string();
    const std::string in_all = "Too many connections: at most " + std::to_string(bounds_.connections) + " in all";
    const GivingWay way =
        HostToGiveWay(shares_, host, 1, [](const AddressShare& share) { return share.connections; });
    if (!way.host)
        return in_all;
    // Its oldest connection gives way. (Closing it may end its share.)
    const std::string loser = *way.host;
    const std::string why = way.Why(in_all, "its oldest connection is closed");
    for (SocketClient* client : clients_) {
        if (client->IsOpen() && client->counted_ && client->host_ == loser) {
            evicted_.Report("SocketServer: closed a connection from " + client->peer_.ToString() + ": " + why);
            const std::string line = Refusal(why);
            if (client->OutputDrained())
                client->WriteNow(line);
            // A peer that has not read what it was sent before would keep
            // that in the kernel after an orderly close. Whatever a listener
            // throws, the connection accepted now is not lost.
            try {
                if (client->GetKernelOutput() > line.size())
                    client->Abort();
                else
                    client->Close();
            } catch (const std::exception& e) {
                PrintException("SocketServer::HandleRead(): ", e);
            }
            break;
        }
    }
    return connections_ < bounds_.connections ? std::string() : in_all;
}

bool SocketServer::DropLineOfHostHoldingMost(SocketClient* client)
{
    // The asker's line is already counted in its share: nothing more asked.
    const GivingWay way =
        HostToGiveWay(shares_, client->host_, 0, [](const AddressShare& share) { return share.input; });
    if (!way.host)
        return false;
    SocketClient* longest = nullptr;
    for (SocketClient* other : clients_) {
        if (other->IsOpen() && other->counted_ && other->host_ == *way.host &&
            other->UnfinishedInput() > (longest ? longest->UnfinishedInput() : 0))
            longest = other;
    }
    // What it holds waits for it to read its replies: nothing to drop.
    if (!longest)
        return false;
    longest->DropUnfinished(way.Why("Too much unfinished input: at most " + std::to_string(bounds_.input) +
                                        " bytes for all connections",
                                    "its longest line is dropped"));
    return true;
}

void SocketServer::WatchLines()
{
    if (!lines_.IsArmed())
        lines_.Start(1000);
}

void SocketServer::LineTimer::HandleTimeout()
{
    server_->DropStaleLines();
}

void SocketServer::DropStaleLines()
{
    const int now = PollProcessor::Now();
    bool unfinished = false;
    ++walking_;
    for (SocketClient* client : clients_) {
        // Only peers that connected to us: a peer we called is ours to trust.
        if (!client->IsOpen() || !client->counted_ || client->UnfinishedInput() == 0)
            continue;
        if (PollProcessor::ClockDiff(now, client->line_since_) >= line_timeout_ms_)
            client->DropUnfinished("Line unfinished for too long: at most " +
                                   std::to_string(line_timeout_ms_ / 1000) + " seconds; the line is dropped");
        else
            unfinished = true;
    }
    --walking_;
    if (unfinished)
        lines_.Start(1000);
}

std::string SocketServer::Refusal(const std::string& why) const
{
    return refusal_format_ ? refusal_format_(why) : why + "\n";
}

void SocketServer::Refuse(int fd, const PeerAddress& peer, const std::string& why)
{
    // Told in one write, now or never, and closed at once: a refused
    // connection holds no descriptor and waits on nothing of its peer.
    const std::string line = Refusal(why);
    ::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
    refused_.Report("SocketServer: refused a connection from " + peer.ToString() + ": " + why);
}

SocketClient* SocketServer::MakeClient(const SocketAddress& address, int seconds)
{
    if (http_)
        return new SocketHTTPClient(this, address, seconds, http_type_);
    if (!delimiter_.empty())
        return new SocketClientParseData(this, address, seconds, delimiter_);
    return new SocketClient(this, address, seconds);
}

void SocketServer::AddClient(SocketClient* client)
{
    clients_.push_back(client);
    ForEachListener([&](SocketServerListener* l) { l->NewClient(client); });
}

void SocketServer::AcceptFailed(int error)
{
    switch (error) {
    // The connection went away before we took it, or a spurious wake-up:
    // nothing to report (network errors are passed on by accept on Linux).
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
        return;
    default:
        // Out of descriptors or memory (or worse): say so once, and stop
        // accepting for a moment so the loop does not spin on the backlog.
        if (!accept_failing_)
            std::cout << "SocketServer: accept error: " << std::strerror(error)
                      << "; pausing new connections" << std::endl;
        accept_failing_ = true;
        SetEvents(0);
        pause_.Start(kAcceptPauseMs);
    }
}

void SocketServer::HandleRead()
{
    DeleteClosedClients();
    if (!socket_.IsOpen())
        return;
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    int fd = ::accept4(socket_.GetFd(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        AcceptFailed(errno);
        return;
    }
    accept_failing_ = false;
    const PeerAddress peer(reinterpret_cast<sockaddr*>(&address), length);
    const std::string why = ConnectionOverBound(peer);
    if (!why.empty()) {
        Refuse(fd, peer, why);
        return;
    }
    if (send_buffer_ > 0) {
        // Only what the kernel may hold depends on it: a refusal leaves the
        // connection usable.
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer_, sizeof(send_buffer_));
    }
    if (no_delay_) {
        // Only latency depends on it: a refusal leaves the connection usable.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    AddClient(MakeClient(fd, peer));
}

void SocketServer::AcceptPause::HandleTimeout()
{
    server_->SetEvents(POLLIN);
}

void SocketServer::ReleasedMemory()
{
    if (!trim_.IsArmed())
        trim_.Start(trim_.Wait());
}

int SocketServer::MemoryTrim::Wait() const
{
    if (!trimmed_)
        return 0;
    const int since = PollProcessor::ClockDiff(PollProcessor::Now(), last_);
    return since >= kTrimIntervalMs ? 0 : kTrimIntervalMs - std::max(since, 0);
}

void SocketServer::MemoryTrim::HandleTimeout()
{
    // Freed blocks otherwise stay with the process: the allocator keeps them
    // for reuse, and a large record in the middle of the heap pins its pages.
    // Trimming walks the whole heap, so not on every turn.
    malloc_trim(0);
    trimmed_ = true;
    last_ = PollProcessor::Now();
}

void SocketServer::ScheduleTurn(SocketClient* client)
{
    scheduler_.Add(client);
    if (!turn_.IsArmed())
        turn_.Start(0);
}

void SocketServer::TurnTimer::HandleTimeout()
{
    server_->TakeTurn();
}

void SocketServer::TakeTurn()
{
    // Clients closed during the turn stay until it is over; whatever a
    // record throws, the clients still waiting get the next turn.
    ++walking_;
    struct EndTurn {
        SocketServer& server;
        ~EndTurn()
        {
            --server.walking_;
            if (server.scheduler_.Waiting())
                server.turn_.Start(0);
        }
    } end_turn{*this};
    scheduler_.Turn();
}

void SocketServer::Connect(const SocketAddress& address, int seconds)
{
    DeleteClosedClients();
    AddClient(MakeClient(address, seconds));
}
