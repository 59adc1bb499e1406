#include "socketserver.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const int kMaxRead = 4096;
const int kBacklog = 1024;
// A send buffer below this is topped up from the file (and then the queue)
// before the write, so a reply header and a small file leave in one write.
const size_t kSendBatch = 64 * 1024;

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
    : PollItem(POLLIN, false), server_(server), sent_(0), flags_(0), file_left_(-1), busy_(0),
      outgoing_(false)
{
    socket_.Attach(accepted_fd);   // accepted non-blocking and close-on-exec
    // The file is read from the write handler, where its errors close this
    // connection; read ahead from the loop they would end the program.
    file_.Unregister();
    Register();
}

SocketClient::SocketClient(SocketServer* server, const SocketAddress& address, int seconds)
    : PollItem(POLLIN | POLLOUT, false), server_(server), sent_(0), flags_(0), file_left_(-1),
      busy_(0), outgoing_(true)
{
    socket_.Create(address.GetFamily(), SOCK_STREAM);
    socket_.SetNonBlocking();
    socket_.ConnectTimeout(address, seconds);
    file_.Unregister();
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

void SocketClient::HandleRead()
{
    RunHandler("SocketClient::HandleRead(): ", [&] {
        read_buffer_.resize(kMaxRead);
        ssize_t n = ::recv(socket_.GetFd(), &read_buffer_[0], kMaxRead, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            if (PeerLeft(errno)) {
                Close();
                return;
            }
            throw ErrnoError("Socket: error in Recv");
        }
        if (n > 0) {
            read_buffer_.resize(static_cast<size_t>(n));
            GotData(read_buffer_);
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
    return sent_ == sending_.size() && output_.empty() && !file_.IsOpen() && file_left_ <= 0;
}

void SocketClient::FillSendBuffer()
{
    size_t left = sending_.size() - sent_;
    if (!file_.IsOpen() && file_left_ > 0) {
        // The file ended before the length promised: what was read goes
        // out, then the connection closes so the peer sees it cut short.
        if (left == 0)
            throw std::runtime_error("SocketClient: file ended " + std::to_string(file_left_) +
                                     " bytes before its length");
        return;
    }
    if (left >= kSendBatch)
        return;
    if (left == 0 && !file_.IsOpen()) {
        // A large queue moves over without a copy.
        sending_.clear();
        sent_ = 0;
        sending_.swap(output_);
        return;
    }
    sending_.erase(0, sent_);
    sent_ = 0;
    while (file_.IsOpen() && sending_.size() < kSendBatch) {
        int n = file_.TakeData(chunk_);
        if (n <= 0) {
            file_.Close();
            break;
        }
        size_t take = static_cast<size_t>(n);
        if (file_left_ >= 0 && take > static_cast<uint64_t>(file_left_))
            take = static_cast<size_t>(file_left_);
        sending_.append(chunk_, 0, take);
        if (file_left_ >= 0) {
            file_left_ -= static_cast<int64_t>(take);
            if (file_left_ == 0)
                file_.Close();
        }
    }
    if (file_.IsOpen() || file_left_ > 0)
        return;
    file_left_ = -1;
    if (!output_.empty() && sending_.size() + output_.size() <= kSendBatch) {
        sending_.append(output_);
        output_.clear();
    }
}

void SocketClient::HandleWrite()
{
    RunHandler("SocketClient::HandleWrite(): ", [&] {
        FillSendBuffer();
        if (sent_ < sending_.size()) {
            ssize_t n = ::send(socket_.GetFd(), sending_.data() + sent_, sending_.size() - sent_,
                               MSG_NOSIGNAL);
            if (n < 0) {
                if (PeerLeft(errno)) {
                    Close();
                    return;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    throw ErrnoError("Socket: error in Send");
            } else {
                sent_ += static_cast<size_t>(n);
                if (sent_ == sending_.size()) {
                    sending_.clear();
                    sent_ = 0;
                }
            }
        }
        if (OutputDrained()) {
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
    if (!IsOpen())
        return;
    // A reset by the peer that no read or write has reported yet is the peer
    // leaving, not a fault of this connection.
    if (!PeerLeft(PendingError()))
        std::cout << line << std::endl;
    Close();
}

void SocketClient::GotData(const std::string& bytes)
{
    NotifyData([&](SocketServerListener* l) { l->GotRequest(this, bytes); });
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
    // A failure is met again by the write handler, which deals with it there.
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void SocketClient::SendFile(const std::string& path, int64_t length)
{
    if (RefusesOutput())
        return;
    if (file_.IsOpen() || file_left_ > 0)
        throw std::logic_error("SocketClient: a file is already being sent");
    file_.Open(path);   // a failure leaves the queue and the buffers as they were
    StartFile(length);
}

void SocketClient::SendFile(int fd, int64_t length)
{
    if (RefusesOutput()) {
        ::close(fd);
        return;
    }
    if (file_.IsOpen() || file_left_ > 0) {
        ::close(fd);
        throw std::logic_error("SocketClient: a file is already being sent");
    }
    file_.Attach(fd);
    StartFile(length);
}

void SocketClient::StartFile(int64_t length)
{
    file_left_ = length;
    if (length == 0) {
        file_.Close();
        file_left_ = -1;
    }
    // What was queued before the call goes out ahead of the file.
    if (sent_ == sending_.size()) {
        sending_.clear();
        sent_ = 0;
        sending_.swap(output_);
    } else {
        sending_.append(output_);
        output_.clear();
    }
    SetEvents(GetEvents() | POLLOUT);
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
        if (error)
            std::rethrow_exception(error);
    }
    Unregister();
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
    // An overlong record throws DelimParser::Overflow: the records completed
    // before it are still handed on, then the read handler reports the error
    // and closes only this connection.
    try {
        parser_.Append(bytes);
    } catch (const DelimParser::Overflow&) {
        HandOnRecords();
        throw;
    }
    HandOnRecords();
}

void SocketClientParseData::HandOnRecords()
{
    while (IsOpen() && parser_.NextRecord(record_))
        NotifyData([&](SocketServerListener* l) { l->GotRequest(this, record_); });
    // A large record has been handled; the parser let go of its copy too.
    if (record_.capacity() > kKeepCapacity && Release(record_))
        GetServer()->ReleasedMemory();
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
      accept_failing_(false), no_delay_(false)
{
    Init();
}

SocketServer::SocketServer(const std::string& delimiter, int family)
    : PollItem(POLLIN, false), delimiter_(delimiter), http_(false), http_type_(0), port_(-1),
      family_(family), pause_(this), accept_failing_(false), no_delay_(false)
{
    Init();
}

SocketServer::SocketServer(int http_parser_type, int family)
    : PollItem(POLLIN, false), http_(true), http_type_(http_parser_type), port_(-1), family_(family),
      pause_(this), accept_failing_(false), no_delay_(false)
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

void SocketServer::DeleteClosedClients()
{
    for (auto it = clients_.begin(); it != clients_.end();) {
        SocketClient* client = *it;
        if (!client->IsOpen() && !client->IsBusy()) {
            it = clients_.erase(it);
            delete client;
        } else {
            ++it;
        }
    }
}

SocketClient* SocketServer::MakeClient(int accepted_fd)
{
    if (http_)
        return new SocketHTTPClient(this, accepted_fd, http_type_);
    if (!delimiter_.empty())
        return new SocketClientParseData(this, accepted_fd, delimiter_);
    return new SocketClient(this, accepted_fd);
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
    int fd = ::accept4(socket_.GetFd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        AcceptFailed(errno);
        return;
    }
    accept_failing_ = false;
    if (no_delay_) {
        // Only latency depends on it: a refusal leaves the connection usable.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    AddClient(MakeClient(fd));
}

void SocketServer::AcceptPause::HandleTimeout()
{
    server_->SetEvents(POLLIN);
}

void SocketServer::ReleasedMemory()
{
    if (!trim_.IsArmed())
        trim_.Start(0);
}

void SocketServer::MemoryTrim::HandleTimeout()
{
    // Freed blocks otherwise stay with the process: the allocator keeps them
    // for reuse, and a large record in the middle of the heap pins its pages.
    malloc_trim(0);
}

void SocketServer::Connect(const SocketAddress& address, int seconds)
{
    DeleteClosedClients();
    AddClient(MakeClient(address, seconds));
}
